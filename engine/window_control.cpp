/*
 * Drives a top-level widget's title, geometry and window states for the application. Maximised and
 * full-screen modes are tracked in the control's own flags, and each saves the window's geometry
 * on entry and restores it on leaving. Those flags also gate moving and resizing, so a drag cannot
 * disturb a window that fills the screen. The widget is held weakly, and calls after its
 * destruction do nothing or return an empty value.
 */
#include "engine/window_control.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

namespace vx {

namespace {

QScreen *screenOf(const QWidget &window)
{
    return window.screen() ? window.screen() : QGuiApplication::primaryScreen();
}

} // namespace

void bringWindowToFront(QWidget &window)
{
    // Clears only the minimised bit, so a window that was maximised or full screen comes back that
    // way.
    if (window.isMinimized())
        window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    window.activateWindow();
    // A modal dialog over it (a save dialog) stays in front and keeps the keys: a window manager
    // would keep it there, and without one the raise above covers it.
    if (QWidget *modal = QApplication::activeModalWidget(); modal && modal != &window && modal->isVisible()) {
        modal->raise();
        modal->activateWindow();
    }
}

// Without an explicit parent the window owns this control and deletes it along with itself; with
// another parent the control may outlive the window, and the weak pointer then turns null.
WidgetWindowControl::WidgetWindowControl(QWidget &window, QObject *parent)
    : WindowControl(parent ? parent : &window), _window(&window)
{}

void WidgetWindowControl::setTitle(const QString &title)
{
    if (_window)
        _window->setWindowTitle(title);
}

void WidgetWindowControl::setMinimumSize(QSize size)
{
    if (_window)
        _window->setMinimumSize(size);
}

void WidgetWindowControl::setSize(QSize size)
{
    if (_window)
        _window->resize(size);
}

void WidgetWindowControl::centre()
{
    if (!_window)
        return;
    QScreen *screen = screenOf(*_window);
    if (!screen)
        return;
    // The frame is centred, not just the client area, because move() places a top-level window by
    // its frame corner. An 800x600 frame in a 1920x1040 work area at the origin lands at (560,
    // 220).
    QRect frame = _window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    _window->move(frame.topLeft());
}

QSize WidgetWindowControl::primaryDisplaySize() const
{
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return {};
    const QSize available = screen->availableSize();
    return available.isValid() && !available.isEmpty() ? available : screen->size();
}

void WidgetWindowControl::setFullScreen(bool on)
{
    // A repeated "on" must stop here, or the full-screen rectangle would overwrite the saved
    // normal geometry.
    if (!_window || on == _fullScreen)
        return;
    QScreen *screen = screenOf(*_window);
    _fullScreen = on;
    if (on) {
        _normalGeometry = _window->geometry();
        if (screen)
            _window->setGeometry(screen->geometry());
        _window->setWindowState(_window->windowState() | Qt::WindowFullScreen);
    } else {
        // The state is cleared before the geometry is set, so the saved rectangle is the last one
        // applied.
        _window->setWindowState(_window->windowState() & ~Qt::WindowFullScreen);
        if (_normalGeometry.isValid())
            _window->setGeometry(_normalGeometry);
    }
    _window->show();
}

bool WidgetWindowControl::isFullScreen() const
{
    // Our own record: moving or resizing a window may clear Qt's state flag while the window
    // still covers the screen.
    return _fullScreen;
}

void WidgetWindowControl::focus()
{
    if (_window)
        bringWindowToFront(*_window);
}

void WidgetWindowControl::setFrameless(bool on)
{
    if (!_window)
        return;
    // Read before the flag changes, since a shown window reports itself hidden afterwards; a
    // window that was hidden stays hidden.
    const bool visible = _window->isVisible();
    _window->setWindowFlag(Qt::FramelessWindowHint, on);
    if (visible)
        _window->show(); // changing the flags hides a shown window
}

bool WidgetWindowControl::startSystemMove()
{
    // The native window handle is null until the window has been created; false then sends the
    // caller to its moveBy fallback.
    if (!_window || !_window->windowHandle())
        return false;
    return _window->windowHandle()->startSystemMove();
}

void WidgetWindowControl::moveBy(QPoint delta)
{
    if (_window && !isMaximized() && !isFullScreen())
        _window->move(_window->pos() + delta);
}

bool WidgetWindowControl::startSystemResize(Qt::Edges edges)
{
    if (!_window || !_window->windowHandle() || isMaximized() || isFullScreen())
        return false;
    return _window->windowHandle()->startSystemResize(edges);
}

void WidgetWindowControl::setGeometry(const QRect &geometry)
{
    if (!_window || isMaximized() || isFullScreen())
        return;
    // Only the size is raised to the minimum; the top-left corner stays as asked. With a minimum
    // of 800x600, a request for 500x700 becomes 800x700.
    const QSize minimum = _window->minimumSize();
    QRect placed = geometry;
    placed.setSize(geometry.size().expandedTo(minimum));
    _window->setGeometry(placed);
}

QSize WidgetWindowControl::minimumSize() const
{
    return _window ? _window->minimumSize() : QSize();
}

void WidgetWindowControl::minimize()
{
    if (_window)
        _window->setWindowState((_window->windowState() & ~Qt::WindowActive) | Qt::WindowMinimized);
}

void WidgetWindowControl::toggleMaximized()
{
    // In full screen the current geometry is the screen's, and saving it here would lose the
    // normal one.
    if (!_window || _fullScreen)
        return;
    QScreen *screen = screenOf(*_window);
    if (_maximized) {
        _maximized = false;
        _window->setWindowState(_window->windowState() & ~Qt::WindowMaximized);
        if (_beforeMaximized.isValid())
            _window->setGeometry(_beforeMaximized);
    } else {
        _maximized = true;
        // Must be saved before the window is enlarged below, as the next toggle returns to this
        // rectangle.
        _beforeMaximized = _window->geometry();
        // Without a window manager nobody else fills the work area.
        if (screen)
            _window->setGeometry(screen->availableGeometry());
        _window->setWindowState(_window->windowState() | Qt::WindowMaximized);
    }
}

bool WidgetWindowControl::isMaximized() const
{
    return _maximized;
}

void WidgetWindowControl::close()
{
    if (_window)
        _window->close();
}

QRect WidgetWindowControl::geometry() const
{
    return _window ? _window->geometry() : QRect();
}

} // namespace vx
