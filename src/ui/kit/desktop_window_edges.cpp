/*
 * Turns mouse events on a top-level window into resizes. Free functions work out which edges a
 * point lies on, which cursor fits them and what rectangle a drag gives, and the event filter
 * feeds them. The filter first watches the widget, to learn when its native window exists, and
 * then that window for the mouse. A press on an edge is offered to the system's resize; if that is
 * refused, a stored drag begins, which later moves follow and a button release ends.
 */
#include "src/ui/kit/desktop_window_edges.h"

#include "engine/window_control.h"
#include "src/ui/kit/desktop_window.h"

#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

namespace vx {

Qt::Edges windowEdgesAt(QPoint position, QSize size, int margin)
{
    Qt::Edges edges;
    // Without this a point outside would pass the tests below: x = -1 is also less than the
    // margin.
    if (position.x() < 0 || position.y() < 0 || position.x() >= size.width() || position.y() >= size.height())
        return edges;
    // Left is tried before right, so opposite edges are never both set, even in a window narrower
    // than two margins. With width 100 and margin 6, x from 0 to 5 is left and from 94 to 99 is
    // right.
    if (position.x() < margin)
        edges |= Qt::LeftEdge;
    else if (position.x() >= size.width() - margin)
        edges |= Qt::RightEdge;
    if (position.y() < margin)
        edges |= Qt::TopEdge;
    else if (position.y() >= size.height() - margin)
        edges |= Qt::BottomEdge;
    return edges;
}

Qt::CursorShape resizeCursorFor(Qt::Edges edges)
{
    const bool left = edges & Qt::LeftEdge;
    const bool right = edges & Qt::RightEdge;
    const bool top = edges & Qt::TopEdge;
    const bool bottom = edges & Qt::BottomEdge;
    if ((left && top) || (right && bottom))
        return Qt::SizeFDiagCursor;
    if ((right && top) || (left && bottom))
        return Qt::SizeBDiagCursor;
    if (left || right)
        return Qt::SizeHorCursor;
    if (top || bottom)
        return Qt::SizeVerCursor;
    return Qt::ArrowCursor;
}

QRect resizedGeometry(const QRect &start, Qt::Edges edges, QPoint delta, QSize minimum)
{
    QRect rect = start;
    const int minWidth = std::max(1, minimum.width());
    const int minHeight = std::max(1, minimum.height());
    // QRect::right() is left + width - 1, hence the ones here and below. From left 100 and width
    // 400 (right 499) with a minimum width of 300, the left edge stops at 499 + 1 - 300 = 200,
    // which leaves exactly 300.
    if (edges & Qt::LeftEdge)
        rect.setLeft(std::min(start.left() + delta.x(), start.right() + 1 - minWidth));
    if (edges & Qt::RightEdge)
        rect.setRight(std::max(start.right() + delta.x(), start.left() + minWidth - 1));
    if (edges & Qt::TopEdge)
        rect.setTop(std::min(start.top() + delta.y(), start.bottom() + 1 - minHeight));
    if (edges & Qt::BottomEdge)
        rect.setBottom(std::max(start.bottom() + delta.y(), start.top() + minHeight - 1));
    return rect;
}

DesktopWindowEdges::DesktopWindowEdges(QWidget *widget) : QObject(widget), _widget(widget)
{
    widget->installEventFilter(this);
    attach();
}

void DesktopWindowEdges::attach()
{
    // _window is a QPointer: once the native window is destroyed it reads null, and the next Show
    // or WinIdChange attaches to the new one.
    if (_window || !_widget)
        return;
    QWindow *window = _widget->window()->windowHandle();
    if (!window)
        return;
    _window = window;
    // The window sees every mouse event before the widget under the mouse does, so the edges
    // work over the video and every other child alike.
    window->installEventFilter(this);
}

bool DesktopWindowEdges::resizable() const
{
    WindowControl *control = desktopWindowControl();
    return control && !control->isMaximized() && !control->isFullScreen() && !desktopFullscreen().value();
}

void DesktopWindowEdges::showCursorFor(Qt::Edges edges)
{
    if (!_window)
        return;
    if (edges) {
        _window->setCursor(resizeCursorFor(edges));
        // Records that the cursor was set here, so moving off the edges does not unset one that
        // was not.
        _cursorShown = true;
    } else if (_cursorShown) {
        _window->unsetCursor();
        _cursorShown = false;
    }
}

bool DesktopWindowEdges::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _widget) {
        if (event->type() == QEvent::Show || event->type() == QEvent::WinIdChange)
            attach();
        return false;
    }
    if (watched != _window)
        return false;
    switch (event->type()) {
    case QEvent::MouseMove: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        // Each step is computed from the geometry and mouse position at the press, not from the
        // last step. A pointer that overshoots the minimum size and comes back therefore meets the
        // edge where it left it.
        if (_drag) {
            const QPoint now = mouse->globalPosition().toPoint();
            if (WindowControl *control = desktopWindowControl())
                control->setGeometry(resizedGeometry(_drag->start, _drag->edges, now - _drag->from,
                                                     control->minimumSize()));
            return true;
        }
        if (mouse->buttons() == Qt::NoButton)
            showCursorFor(resizable() ? windowEdgesAt(mouse->position().toPoint(), _window->size()) : Qt::Edges());
        return false;
    }
    case QEvent::MouseButtonPress: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton || !resizable())
            return false;
        const Qt::Edges edges = windowEdgesAt(mouse->position().toPoint(), _window->size());
        if (!edges)
            return false;
        // Not null: resizable() has just returned true, which needs a control.
        WindowControl *control = desktopWindowControl();
        if (!control->startSystemResize(edges))
            _drag = Drag{edges, mouse->globalPosition().toPoint(), control->geometry()};
        return true;
    }
    case QEvent::MouseButtonRelease:
        if (_drag) {
            _drag.reset();
            return true;
        }
        return false;
    case QEvent::Leave:
        // No more moves come once the pointer is outside, so the resize cursor is taken back here.
        showCursorFor({});
        return false;
    default:
        return false;
    }
}

} // namespace vx
