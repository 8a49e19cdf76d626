// A control that disables itself while it works keeps the keyboard's place. Disabling the focused
// control makes the toolkit hand the focus to the next one, where Enter or Space then acts on
// something the user never chose (Settings' close button, the title bar's menu). Instead the focus
// waits on a stand-in over the control, which wears the control's ring and swallows Enter and
// Space, and goes back to the control, ring and all, once it works no more: also when a dialog
// the work opened took the window's keys for a while and the window, or the screen, moved its
// focus again as the dialog closed.
// Thread contract: UI thread only.
#pragma once

#include <QPointer>

class QWidget;

namespace vx {

class BusyFocusKeeper;

class BusyFocus {
public:
    // Made just before `control` disables itself. When the control (or a widget inside it) holds
    // its window's focus, the focus moves to the stand-in; otherwise nothing is kept.
    explicit BusyFocus(QWidget *control);
    // Releases, when that was not done already.
    ~BusyFocus();
    BusyFocus(const BusyFocus &) = delete;
    BusyFocus &operator=(const BusyFocus &) = delete;

    // Called once the control is enabled again. The focus goes back to it as soon as the events
    // already on their way have run (a dialog that just closed queues its own moves of the focus),
    // unless the user has moved it meanwhile (Tab, a click). A control still disabled or gone
    // hands the focus on as the toolkit would have.
    void release();

private:
    QPointer<BusyFocusKeeper> _keeper;
};

} // namespace vx
