#include "engine/engine.h"

#include <QApplication>
#include <QLibrary>

#include <clocale>

namespace vx {

Engine::Engine(const char *programPath, QString dataDir, QStringList entryArguments)
    : _programPath(programPath ? programPath : "veltrano_app")
    , _dataDir(std::move(dataDir))
    , _entryArguments(std::move(entryArguments))
{
    _argv[0] = _programPath.data();
    _ownedApplication = std::make_unique<QApplication>(_argc, _argv);
    init();
}

Engine::Engine(QString dataDir, QStringList entryArguments)
    : _dataDir(std::move(dataDir))
    , _entryArguments(std::move(entryArguments))
{
    init();
}

void Engine::init()
{
    // libmpv parses numbers with the C library; Qt may have switched LC_NUMERIC.
    std::setlocale(LC_NUMERIC, "C");
    _hostMessenger = std::make_unique<BinaryMessenger>();
    _appMessenger = std::make_unique<BinaryMessenger>();
    BinaryMessenger::link(*_hostMessenger, *_appMessenger);
    _plugins = std::make_unique<PluginRegistry>(*_hostMessenger);
}

Engine::~Engine()
{
    // Plug-ins and messengers hold handlers from the application library: drop them while
    // the application object still exists.
    _plugins.reset();
    _appMessenger.reset();
    _hostMessenger.reset();
}

QApplication *Engine::application() const
{
    return qobject_cast<QApplication *>(QCoreApplication::instance());
}

QString Engine::appLibraryPath() const
{
    return _dataDir + QLatin1Char('/') + QLatin1String(kAppLibraryName);
}

void Engine::setRootView(QWidget *view)
{
    _rootView = view;
    emit rootViewChanged(view);
}

bool Engine::runApp(QString *error)
{
    if (_appEntry)
        return runApp(_appEntry, error);
    // Never unloaded: the application's code stays referenced by its objects until exit.
    QLibrary library(appLibraryPath());
    if (!library.load()) {
        if (error)
            *error = library.errorString();
        return false;
    }
    auto entry = reinterpret_cast<AppEntry>(library.resolve(kAppEntrySymbol));
    if (!entry) {
        if (error)
            *error = library.errorString();
        return false;
    }
    return runApp(entry, error);
}

bool Engine::runApp(AppEntry entry, QString *error)
{
    if (const int rc = entry(this); rc != 0) {
        if (error)
            *error = QStringLiteral("the application's entry point returned %1").arg(rc);
        return false;
    }
    if (!_rootView) {
        if (error)
            *error = QStringLiteral("the application put no view in the root view slot");
        return false;
    }
    return true;
}

} // namespace vx
