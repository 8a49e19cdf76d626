#include "engine/window_control.h"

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
    if (window.isMinimized())
        window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    window.activateWindow();
}

WidgetWindowControl::WidgetWindowControl(QWidget &window, QObject *parent)
    : WindowControl(parent ? parent : &window), _window(&window)
{
}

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
    if (!_window || on == isFullScreen())
        return;
    QScreen *screen = screenOf(*_window);
    if (on) {
        _normalGeometry = _window->geometry();
        _window->setWindowState(_window->windowState() | Qt::WindowFullScreen);
        if (screen)
            _window->setGeometry(screen->geometry());
    } else {
        _window->setWindowState(_window->windowState() & ~Qt::WindowFullScreen);
        if (_normalGeometry.isValid())
            _window->setGeometry(_normalGeometry);
    }
    _window->show();
}

bool WidgetWindowControl::isFullScreen() const
{
    return _window && (_window->windowState() & Qt::WindowFullScreen);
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
    const bool visible = _window->isVisible();
    _window->setWindowFlag(Qt::FramelessWindowHint, on);
    if (visible)
        _window->show(); // changing the flags hides a shown window
}

bool WidgetWindowControl::startSystemMove()
{
    if (!_window || !_window->windowHandle())
        return false;
    return _window->windowHandle()->startSystemMove();
}

void WidgetWindowControl::moveBy(QPoint delta)
{
    if (_window && !isMaximized() && !isFullScreen())
        _window->move(_window->pos() + delta);
}

void WidgetWindowControl::minimize()
{
    if (_window)
        _window->setWindowState((_window->windowState() & ~Qt::WindowActive) | Qt::WindowMinimized);
}

void WidgetWindowControl::toggleMaximized()
{
    if (!_window)
        return;
    QScreen *screen = screenOf(*_window);
    if (isMaximized()) {
        _window->setWindowState(_window->windowState() & ~Qt::WindowMaximized);
        if (_beforeMaximized.isValid())
            _window->setGeometry(_beforeMaximized);
    } else {
        _beforeMaximized = _window->geometry();
        _window->setWindowState(_window->windowState() | Qt::WindowMaximized);
        // Without a window manager nobody else fills the work area.
        if (screen)
            _window->setGeometry(screen->availableGeometry());
    }
}

bool WidgetWindowControl::isMaximized() const
{
    return _window && (_window->windowState() & Qt::WindowMaximized);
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
