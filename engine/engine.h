// The engine both deliverables link: the Qt application, the data folder, the arguments
// handed to the application's entry point, the root view slot, the two ends of the method
// channels and the plug-in registry. Thread contract: UI thread only.
#pragma once

#include "engine/binary_messenger.h"
#include "engine/engine_export.h"
#include "engine/plugin_registry.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <exception>
#include <functional>
#include <memory>

class QApplication;

namespace vx {

class Engine;

// The symbol the host resolves in data/libapp.so. It runs on the UI thread before the
// window is shown, must put a view into the root view slot and returns 0 on success.
inline constexpr const char *kAppEntrySymbol = "vx_app_main";
inline constexpr const char *kAppLibraryName = "libapp.so";
using AppEntry = int (*)(Engine *engine);

class VX_ENGINE_API Engine : public QObject {
    Q_OBJECT
public:
    // Creates the QApplication from the program path alone: the command line is the
    // application's data and is never read as Qt options.
    Engine(const char *programPath, QString dataDir, QStringList entryArguments);
    // Inside an application object that already exists (tests, tools).
    Engine(QString dataDir, QStringList entryArguments);
    ~Engine() override;

    QApplication *application() const;

    // An exception that escapes an event handler reaches this handler instead of ending the
    // process (only where the engine made the application object). Returns the previous one.
    using EventErrorHandler = std::function<void(std::exception_ptr)>;
    static EventErrorHandler setEventErrorHandler(EventErrorHandler handler);
    // Hands `error` to the handler; without one it is written to the warning log.
    static void reportEventError(std::exception_ptr error) noexcept;
    QString dataDir() const { return _dataDir; }
    QString appLibraryPath() const;
    QStringList entryArguments() const { return _entryArguments; }

    QWidget *rootView() const { return _rootView; }
    void setRootView(QWidget *view);

    // The host calls the application through hostMessenger(); the application calls the
    // host through appMessenger(). Each side installs its handlers on its own messenger.
    BinaryMessenger &hostMessenger() { return *_hostMessenger; }
    BinaryMessenger &appMessenger() { return *_appMessenger; }
    PluginRegistry &plugins() { return *_plugins; }

    // Loads <dataDir>/libapp.so (kept loaded for the life of the process) and runs its
    // entry point. False, with the reason in `error`, when loading fails, the entry point
    // reports a failure or leaves the root view slot empty.
    bool runApp(QString *error = nullptr);
    bool runApp(AppEntry entry, QString *error = nullptr);
    // An entry point that runApp() uses in place of the library (tests and tools).
    void setAppEntry(AppEntry entry) { _appEntry = entry; }

signals:
    void rootViewChanged(QWidget *view);

private:
    void init();

    int _argc = 1;
    char *_argv[2] = {nullptr, nullptr};
    QByteArray _programPath;
    std::unique_ptr<QApplication> _ownedApplication;
    QString _dataDir;
    QStringList _entryArguments;
    QPointer<QWidget> _rootView;
    AppEntry _appEntry = nullptr;
    std::unique_ptr<BinaryMessenger> _hostMessenger;
    std::unique_ptr<BinaryMessenger> _appMessenger;
    std::unique_ptr<PluginRegistry> _plugins;
};

} // namespace vx
