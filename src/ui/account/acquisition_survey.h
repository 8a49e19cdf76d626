// The acquisition survey sheet: ten answers as chips (choosing one saves it), an optional detail
// and "what would you translate" note, and the buttons to skip, close or save. Shown after a
// translated viewing (trigger "after_cue") or from the account screen (trigger "account").
// Thread contract: UI thread only.
#pragma once

#include "src/messages/acquisition.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace vx {

// What the sheet closes with when it ends on its own.
inline constexpr char kSurveyThanks[] = "thanks";
inline constexpr char kSurveyClosed[] = "closed";
inline constexpr char kSurveySkipped[] = "skipped";

// What outlives the sheet: whether it settled (an answer chosen or skipped).
struct AcquisitionSurveyOutcome {
    bool settled = false;
};

class AcquisitionSurveySheet : public QWidget {
    Q_OBJECT
public:
    AcquisitionSurveySheet(std::shared_ptr<AcquisitionApi> api, std::optional<AcquisitionState> state,
                           AcquisitionTrack track, QString trigger,
                           std::shared_ptr<AcquisitionSurveyOutcome> outcome, QWidget *parent = nullptr);

    std::optional<QString> chosen() const { return _chosen; }
    bool busy() const { return _busy; }
    QString statusText() const;
    bool savedHere() const { return _savedHere; }

    void choose(const QString &id);
    void saveDetails();
    void skip();
    void closeSheet();

private:
    // Runs one request: busy while it runs; an AcquisitionRequestException becomes the error line
    // and a "failed" event. True on success.
    QCoro::Task<bool> run(QString action, std::function<QCoro::Task<void>()> request);
    static QCoro::Task<void> chooseTask(QPointer<AcquisitionSurveySheet> self, QString id);
    static QCoro::Task<void> saveDetailsTask(QPointer<AcquisitionSurveySheet> self);
    static QCoro::Task<void> skipTask(QPointer<AcquisitionSurveySheet> self);
    void refresh();
    void setError(const std::optional<QString> &code);

    std::shared_ptr<AcquisitionApi> _api;
    std::optional<AcquisitionState> _state;
    AcquisitionTrack _track;
    QString _trigger;
    std::shared_ptr<AcquisitionSurveyOutcome> _outcome;
    std::optional<QString> _chosen;
    bool _busy = false;
    bool _savedHere = false;
    std::optional<QString> _errorCode;
    std::map<QString, QPushButton *> _chips;
    QWidget *_fields;
    QLabel *_detailLabel;
    QLineEdit *_detail;
    QLineEdit *_wanted;
    QLabel *_status;
    QPushButton *_skip;
    QPushButton *_close;
    QPushButton *_done;
    QPushButton *_save;
};

// False when `context` is gone or hidden; otherwise shows the sheet over its navigator and
// answers true once it has closed.
QCoro::Task<bool> showAcquisitionSurvey(QPointer<QWidget> context, std::shared_ptr<AcquisitionApi> api,
                                        std::optional<AcquisitionState> state, AcquisitionTrack track,
                                        QString trigger);

} // namespace vx
