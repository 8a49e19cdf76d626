// Escape for the page or dialog on top of its window, wherever the keys stand in that window.
// Thread contract: UI thread only.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>

class QWidget;

namespace vx {

// Escape pressed outside `owner` but in its window (on the window's own controls, or nowhere at
// all when the control that had the keys was rebuilt away) is looked at before it reaches the
// focused widget: while `owner` is shown and `onTop` says nothing stands over it, the key is
// claimed and `back` runs. The shortcut override only claims it, so no shortcut of the window
// acts on it. Inside `owner` the key travels up from the focused control as usual and ends in
// `owner`'s own key handling, unless a control on the way (a field reverting its edit) takes it;
// an open drop-down or menu, a keyboard grab and another window keep their keys. Made as a child
// of `owner`, it watches for as long as `owner` lives.
class StrayEscape final : public QObject {
public:
    StrayEscape(QWidget *owner, std::function<bool()> onTop, std::function<void()> back);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool takes(QObject *receiver) const;

    QPointer<QWidget> _owner;
    std::function<bool()> _onTop;
    std::function<void()> _back;
};

} // namespace vx
