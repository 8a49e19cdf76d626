#include "src/app/app_start.h"

#include "base/spawn.h"
#include "base/work_before_exit.h"
#include "engine/engine.h"
#include "engine/window_control.h"
#include "platform/system_proxy/system_proxy.h"
#include "src/app/app_root.h"
#include "src/app/error_hooks.h"
#include "src/ui/kit/desktop_window.h"

#include <QCoreApplication>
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

// Run as the application object goes, after the window and every player in it: a core still
// being destroyed finishes first, within a bound, so one that hangs cannot hold the exit.
void awaitPlayerCoresAtExit()
{
    awaitWorkBeforeExit(kPlayerCoresExitWait);
}

} // namespace

int startApp(Engine *engine)
{
    static const bool exitWaitAdded = [] {
        qAddPostRoutine(&awaitPlayerCoresAtExit);
        return true;
    }();
    Q_UNUSED(exitWaitAdded);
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
