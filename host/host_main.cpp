#include "host/host_main.h"

#include "base/app_identity.h"
#include "engine/engine.h"
#include "host/engine_host_window.h"
#include "host/host_version.h"
#include "host/session_bus.h"
#include "platform/crash_log/crash_log.h"
#include "platform/single_instance/single_instance.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QIcon>

#include <dlfcn.h>

#include <csignal>
#include <memory>
#include <thread>

namespace vx {

namespace {

// The folder of the running executable; data/ sits next to it.
QString programDirectory(const char *argv0)
{
    const QString self = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    if (!self.isEmpty())
        return QFileInfo(self).absolutePath();
    return QFileInfo(QFile::decodeName(argv0 ? argv0 : "")).absolutePath();
}

// Opens the application library on a thread of its own while the UI thread makes the Qt
// application: with the player's codecs behind it, the library takes hundreds of milliseconds to
// map and relocate. The engine's own load then finds it open. Kept open until the host returns.
class LibraryPreload {
public:
    explicit LibraryPreload(const QString &path)
        : _thread(
            [this, file = QFile::encodeName(path)] { _handle = dlopen(file.constData(), RTLD_LAZY | RTLD_LOCAL); })
    {}
    ~LibraryPreload()
    {
        wait();
        if (_handle)
            dlclose(_handle);
    }
    void wait()
    {
        if (_thread.joinable())
            _thread.join();
    }

private:
    void *_handle = nullptr;
    std::thread _thread;
};

} // namespace

bool ForwardToRunningInstance(SingleInstance &instance, const LaunchArguments &arguments)
{
    if (instance.claim() != SingleInstance::Claim::running)
        return true;
    std::optional<InstanceConnection> window = instance.findMainWindow();
    if (!window)
        return true;
    const std::optional<quint32> result
        = instance.sendMessage(*window, kLaunchMessageTag, JoinLaunchArguments(arguments));
    return !(result && *result != 0);
}

int HostMain(int argc, char **argv)
{
    // A later start that gives up on us closes its socket while we may still be answering.
    std::signal(SIGPIPE, SIG_IGN);
    // Before anything looks up a standard folder: vxdev and the tests use the same name.
    applyApplicationIdentity();

    // Before the library's thread starts (nothing may read the environment while it changes), and
    // before the first widget, whose accessibility bridge looks for the bus on the UI thread.
    settleSessionBusAddress();

    const QString dataDir = programDirectory(argc > 0 ? argv[0] : nullptr) + QStringLiteral("/data");
    // A file named relatively is the one in the folder this start was made from, whether this start
    // runs the application or hands the file on: the library keeps it under a path that means the
    // same from any folder, so one file is one card.
    const LaunchArguments arguments = AbsoluteFileArguments(ReadLaunchArguments(argc, argv));

    // Lives until the process ends: the lock marks this instance for as long as it runs.
    SingleInstance instance;
    if (!ForwardToRunningInstance(instance, arguments))
        return 0;

    LibraryPreload preload(dataDir + QLatin1Char('/') + QLatin1String(kAppLibraryName));
    Engine engine(argc > 0 ? argv[0] : nullptr, dataDir, LaunchArgumentTexts(arguments));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kProductVersionText));
    // As early as the application-support folder is known: a crash from here on leaves a record
    // that the next start reports.
    installCrashLogWriter(defaultCrashRecordsPath(), QString::fromLatin1(kProductVersionText));
    QGuiApplication::setDesktopFileName(QString::fromLatin1(kDesktopFileName));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/veltrano/veltrano.png")));

    preload.wait();
    auto window = std::make_unique<EngineHostWindow>(engine, &instance);
    if (!window->OpenWindow(QString::fromLatin1(kProductName), QPoint(10, 10), QSize(1280, 800)))
        return 1;
    window->SetQuitWhenClosed(true);
    QApplication::exec();
    window.reset();
    return 0;
}

} // namespace vx
