#include "src/app/app_start.h"

#include "base/spawn.h"
#include "engine/engine.h"
#include "engine/window_control.h"
#include "platform/system_proxy/system_proxy.h"
#include "src/app/app_root.h"
#include "src/app/error_hooks.h"
#include "src/ui/kit/desktop_window.h"

#include <QPointer>

namespace vx {

namespace {

QPointer<AppRoot> &rootSlot()
{
    static QPointer<AppRoot> root;
    return root;
}

QCoro::Task<void> setUpWindow()
{
    try {
        co_await initDesktopWindow();
    } catch (...) {
        // The window keeps whatever state it had; nothing of this reaches the user.
    }
}

} // namespace

int startApp(Engine *engine)
{
    rememberLaunchArguments(engine->entryArguments(), true);
    installErrorHooks();
    // The video player component needs nothing more than the C numeric locale the engine set.
    installSystemProxy();
    setDesktopWindowControl(engine->plugins().service<WindowControl>(QString::fromLatin1(kWindowManagerPlugin)));
    spawn(setUpWindow());
    AppHost host;
    host.messenger = &engine->appMessenger();
    host.window = desktopWindowControl();
    auto *root = new AppRoot(host);
    rootSlot() = root;
    engine->setRootView(root);
    return 0;
}

AppRoot *startedRoot()
{
    return rootSlot();
}

} // namespace vx
