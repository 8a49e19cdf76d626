// The export of the running translation's captions: a choice of SRT or VTT, the button that
// asks the service for the file and saves it where the user says, and the result under it.
// Thread contract: UI thread only. An export outlives the controls: it re-checks after every wait
// that the controls, the session and the sign-in are still the ones it started with.
#pragma once

#include "base/change_notifier.h"
#include "base/clock.h"
#include "base/http_client.h"
#include "src/media/subtitle_export.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class QPushButton;

namespace vx {

class Analytics;
class AnalyticsAttempt;
class AppSettings;
class AuthService;
class TranslationSession;

// The running translation as an export reads it. The player hands in its session through
// translationExportSessions(); tests hand in their own. changed() whenever cues arrive.
class SubtitleExportSession : public ChangeNotifier {
    Q_OBJECT
public:
    virtual QString mediaId() const = 0;
    virtual std::optional<QString> srcLang() const = 0;
    virtual QString tgtLang() const = 0;
    // A subtitle track is translated (the session holds track material), not speech.
    virtual bool translatesTrack() const = 0;
    // Stays true once the first window produced a cue.
    virtual bool hasTranslatedCues() const = 0;
    virtual std::shared_ptr<AnalyticsAttempt> attempt() const = 0;
};

using SubtitleExportSessionGetter = std::function<std::shared_ptr<SubtitleExportSession>()>;

// A getter over the player's session: the same view object for as long as the player keeps the
// same session, so an export can tell a new session from its own.
SubtitleExportSessionGetter translationExportSessions(std::function<std::shared_ptr<TranslationSession>()> session,
                                                      std::function<std::shared_ptr<AnalyticsAttempt>()> attempt);

using SaveFileAction = std::function<QCoro::Task<std::optional<QUrl>>(QWidget *parent, QByteArray bytes,
                                                                      QString title, QString suggestedName)>;

// What the controls need of the application; the composition root fills it from its services
// (subtitleExportServices), tests fill it with fakes.
struct SubtitleExportServices {
    AppSettings *settings = nullptr;
    // The sign-in: the service's base address, the session token (none or empty: signed out)
    // and the counter that moves on every sign-in and sign-out.
    std::function<QUrl()> serviceBase;
    std::function<std::optional<QString>()> token;
    ValueNotifier<int64_t> *sessionCounter = nullptr;
    HttpHeaders clientHeaders;
    // Analytics.control("subtitle_export", format, attempt); nothing when empty.
    std::function<void(const QString &format, std::shared_ptr<AnalyticsAttempt> attempt)> reportStarted;
    // Analytics.subtitleExportFinished; nothing when empty.
    std::function<void(const QString &format, const QString &mode, const QString &result, bool offset,
                       const QString &source)>
        reportFinished;
    // The save dialog (FilePicker::saveFile when empty).
    SaveFileAction saveFile;
    // The HTTP client of one export (the platform client through the proxy rule when empty).
    std::function<std::shared_ptr<HttpClient>()> makeTransport;
    Clock *clock = nullptr; // the system clock when empty
};

SubtitleExportServices subtitleExportServices(AppSettings &settings, AuthService &auth, Analytics *analytics);

// How an export ended, as the controls keep it: said in the language of the moment, so a change of
// language names it again.
struct SubtitleExportNote {
    enum class Kind { exported, noSubtitles, failed };
    Kind kind = Kind::failed;
    QString path; // where the file went, when known
    friend bool operator==(const SubtitleExportNote &, const SubtitleExportNote &) = default;

    // "Exported · /path/to/file.srt", the path kept left to right inside a sentence of either
    // direction.
    QString text() const;
};

class SubtitleExportControls : public QWidget {
    Q_OBJECT
public:
    SubtitleExportControls(SubtitleExportServices services, SubtitleExportSessionGetter session, QString source,
                           std::function<QString()> title, QWidget *parent = nullptr);
    ~SubtitleExportControls() override;

    // Reads the session again (the host calls it when the session it holds changed).
    void refresh();
    // The folder the save dialog opens in (the video's own, so the file lands beside it); the
    // dialog's own choice when empty.
    void setFolder(std::function<QString()> folder) { _folder = std::move(folder); }

    const QString &selectedFormat() const { return _selectedFormat; }
    void setSelectedFormat(const QString &format);
    bool exporting() const { return _exporting; }
    // The note as the line under the button says it now.
    std::optional<QString> message() const;
    QComboBox *formatBox() const { return _format; }
    QPushButton *exportButton() const { return _button; }
    QLabel *messageLabel() const { return _messageLabel; }

    // One export, as the button runs it; returns at once while one runs or nobody is signed in.
    QCoro::Task<void> exportNow();

private:
    void rebuild();
    void watch(const std::shared_ptr<SubtitleExportSession> &session);
    void restyle();

    SubtitleExportServices _services;
    SubtitleExportSessionGetter _session;
    QString _source;
    std::function<QString()> _title;
    std::function<QString()> _folder;

    QString _selectedFormat = QStringLiteral("srt");
    bool _exporting = false;
    std::optional<SubtitleExportNote> _note;
    // The session whose export left the note; under any other session the note says nothing.
    std::weak_ptr<SubtitleExportSession> _messageSession;

    std::weak_ptr<SubtitleExportSession> _watched;
    QMetaObject::Connection _watchConnection;
    QComboBox *_format;
    QPushButton *_button;
    QWidget *_ring;
    QLabel *_messageLabel;
};

} // namespace vx
