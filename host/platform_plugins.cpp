#include "host/platform_plugins.h"

#include "engine/engine.h"
#include "engine/window_control.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>

namespace vx {

namespace {

class HostWindowControl final : public WindowControl {
public:
    explicit HostWindowControl(QWidget &window) : WindowControl(&window), _window(&window) {}

    void setTitle(const QString &title) override
    {
        if (_window)
            _window->setWindowTitle(title);
    }

    void setMinimumSize(QSize size) override
    {
        if (_window)
            _window->setMinimumSize(size);
    }

    void setSize(QSize size) override
    {
        if (_window)
            _window->resize(size);
    }

    void centre() override
    {
        if (!_window)
            return;
        QScreen *screen = _window->screen() ? _window->screen() : QGuiApplication::primaryScreen();
        if (!screen)
            return;
        QRect frame = _window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        _window->move(frame.topLeft());
    }

    QSize primaryDisplaySize() const override
    {
        QScreen *screen = QGuiApplication::primaryScreen();
        if (!screen)
            return {};
        const QSize available = screen->availableSize();
        return available.isValid() && !available.isEmpty() ? available : screen->size();
    }

    void setFullScreen(bool on) override
    {
        if (!_window)
            return;
        const Qt::WindowStates state = _window->windowState();
        _window->setWindowState(on ? state | Qt::WindowFullScreen : state & ~Qt::WindowFullScreen);
        _window->show();
    }

    bool isFullScreen() const override { return _window && _window->isFullScreen(); }

    void focus() override
    {
        if (_window)
            BringWindowToFront(*_window);
    }

private:
    QPointer<QWidget> _window;
};

} // namespace

void BringWindowToFront(QWidget &window)
{
    if (window.isMinimized())
        window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    window.activateWindow();
}

void RegisterPlatformPlugins(Engine &engine, QWidget &window)
{
    // The other kinds of plug-in the application may look for (web views, secure storage,
    // brightness, sharing, …) have no implementation here; an absent plug-in is how the
    // application learns that.
    engine.plugins().registrarFor(QString::fromLatin1(kWindowManagerPlugin))
        .setService(new HostWindowControl(window));
}

} // namespace vx
