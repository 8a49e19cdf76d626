#include "host/platform_plugins.h"

#include "engine/engine.h"
#include "engine/window_control.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>

namespace vx {

void BringWindowToFront(QWidget &window)
{
    bringWindowToFront(window);
}

void RegisterPlatformPlugins(Engine &engine, QWidget &window)
{
    // The other kinds of plug-in the application may look for (web views, secure storage,
    // brightness, sharing, …) have no implementation here; an absent plug-in is how the
    // application learns that.
    engine.plugins().registrarFor(QString::fromLatin1(kWindowManagerPlugin))
        .setService(new WidgetWindowControl(window));
}

} // namespace vx
