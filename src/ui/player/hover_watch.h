// Watches the pointer over the video area: the area and everything in it. Watched from the
// application, because the widgets over the picture do not all track the mouse, and a move over
// one that does not is never delivered to it.
// Thread contract: UI thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace vx {

class HoverWatch final : public QObject {
public:
    // `moved`: the pointer moved over the area without a button held; `back`: the mouse's back
    // button was pressed over it (the press is taken).
    HoverWatch(QWidget *area, std::function<void()> moved, std::function<void()> back, QObject *parent);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<QWidget> _area;
    std::function<void()> _moved;
    std::function<void()> _back;
};

} // namespace vx
