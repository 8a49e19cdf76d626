#include "src/ui/player/hover_watch.h"

#include <QApplication>
#include <QMouseEvent>

namespace vx {

HoverWatch::HoverWatch(QWidget *area, std::function<void()> moved, std::function<void()> back, QObject *parent)
    : QObject(parent), _area(area), _moved(std::move(moved)), _back(std::move(back))
{
    qApp->installEventFilter(this);
}

bool HoverWatch::eventFilter(QObject *watched, QEvent *event)
{
    const bool move = event->type() == QEvent::MouseMove;
    const bool press = event->type() == QEvent::MouseButtonPress;
    if ((!move && !press) || !watched->isWidgetType() || !_area)
        return false;
    auto *widget = static_cast<QWidget *>(watched);
    if (widget != _area && !_area->isAncestorOf(widget))
        return false;
    const auto *mouse = static_cast<QMouseEvent *>(event);
    if (move) {
        if (mouse->buttons() == Qt::NoButton)
            _moved();
        return false;
    }
    // The mouse's back button goes back from anywhere over the video, the bar and its buttons
    // included (they would otherwise take the press and drop it).
    if (mouse->button() != Qt::BackButton)
        return false;
    _back();
    return true;
}

} // namespace vx
