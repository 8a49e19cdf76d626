// The two sheets of whole-video translation in the player: the confirmation before a run starts,
// and the small menu of a run that pauses and resumes it. Both open as titled sheets of the
// navigator the screen stands in and are awaited without a nested event loop.
// Thread contract: UI thread only.
#pragma once

#include "src/translate/whole_video_menu.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace vx {

class WholeVideoPreparer;

inline constexpr char kWholeVideoStart[] = "start";

// The confirmation's body and buttons (public for tests and screenshots).
class WholeVideoConfirmSheet : public QWidget {
    Q_OBJECT
public:
    explicit WholeVideoConfirmSheet(QWidget *parent = nullptr);
    QWidget *startButton() const { return _start; }
    QWidget *cancelButton() const { return _cancel; }

private:
    QWidget *_start;
    QWidget *_cancel;
};

// The menu's text and rows, rebuilt whenever the preparer changes.
class WholeVideoMenuSheet : public QWidget {
    Q_OBJECT
public:
    WholeVideoMenuSheet(std::shared_ptr<WholeVideoPreparer> preparer, QString lead, QWidget *parent = nullptr);
    QString text() const;
    // The row of `action`, or null when the menu does not offer it now.
    QWidget *row(WholeVideoMenuAction action) const;

private:
    void rebuild();

    std::shared_ptr<WholeVideoPreparer> _preparer;
    QString _lead;
    QLabel *_text;
    QVBoxLayout *_rows;
    std::vector<std::pair<WholeVideoMenuAction, QWidget *>> _rowWidgets;
};

// "start" when the user chose to start, none when cancelled or dismissed, or when `context`
// stands in no navigator.
QCoro::Task<std::optional<QString>> showWholeVideoConfirm(QPointer<QWidget> context);
// The chosen action, or none when dismissed (or without a navigator).
QCoro::Task<std::optional<WholeVideoMenuAction>>
showWholeVideoMenu(QPointer<QWidget> context, std::shared_ptr<WholeVideoPreparer> preparer, QString lead);

} // namespace vx
