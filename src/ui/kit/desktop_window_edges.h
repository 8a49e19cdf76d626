// Resizing the frameless window from its edges and corners: a few pixels along each edge grab
// the mouse, show the matching cursor and hand the drag to the window manager; where there is
// none to take it (a bare X server), the window follows the mouse itself, as the title bar's
// move does.
// Thread contract: UI thread only.
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>

#include <optional>

class QWidget;
class QWindow;

namespace vx {

// How far inside the window an edge can be grabbed, in logical pixels.
inline constexpr int kResizeGrabMargin = 6;

// The edges a point of a window of `size` lies on, within `margin` of them; corners have two.
Qt::Edges windowEdgesAt(QPoint position, QSize size, int margin = kResizeGrabMargin);
// The cursor that shows a resize from `edges`; the arrow for none.
Qt::CursorShape resizeCursorFor(Qt::Edges edges);
// `start` with `edges` moved by `delta`, never smaller than `minimum`: the opposite edges stay put.
QRect resizedGeometry(const QRect &start, Qt::Edges edges, QPoint delta, QSize minimum);

// Watches the top-level window of `widget` (from when it is first shown) and resizes it
// through the desktop window control.
class DesktopWindowEdges : public QObject {
    Q_OBJECT
public:
    explicit DesktopWindowEdges(QWidget *widget);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void attach();
    bool resizable() const;
    void showCursorFor(Qt::Edges edges);

    QPointer<QWidget> _widget;
    QPointer<QWindow> _window;
    bool _cursorShown = false;
    // Set while the window follows the mouse itself (the window manager refused the resize).
    struct Drag {
        Qt::Edges edges;
        QPoint from;
        QRect start;
    };
    std::optional<Drag> _drag;
};

} // namespace vx
