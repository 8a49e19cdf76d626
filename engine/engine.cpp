#include "engine/engine.h"

#include <QApplication>
#include <QLibrary>

#include <clocale>
#include <utility>

namespace vx {

namespace {

Engine::EventErrorHandler &eventErrorHandler()
{
    static Engine::EventErrorHandler handler;
    return handler;
}

// Qt cannot carry an exception through its event loop: without this catch, one thrown by a
// slot or an event handler ends the process.
class EngineApplication final : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject *receiver, QEvent *event) override
    {
        try {
            return QApplication::notify(receiver, event);
        } catch (...) {
            Engine::reportEventError(std::current_exception());
            return false;
        }
    }
};

} // namespace

Engine::EventErrorHandler Engine::setEventErrorHandler(EventErrorHandler handler)
{
    return std::exchange(eventErrorHandler(), std::move(handler));
}

void Engine::reportEventError(std::exception_ptr error) noexcept
{
    try {
        if (const EventErrorHandler &handler = eventErrorHandler()) {
            handler(error);
            return;
        }
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        qWarning("uncaught exception in an event handler: %s", e.what());
    } catch (...) {
        qWarning("uncaught exception in an event handler");
    }
}

Engine::Engine(const char *programPath, QString dataDir, QStringList entryArguments)
    : _programPath(programPath ? programPath : "veltrano_app")
    , _dataDir(std::move(dataDir))
    , _entryArguments(std::move(entryArguments))
{
    _argv[0] = _programPath.data();
    _ownedApplication = std::make_unique<EngineApplication>(_argc, _argv);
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
