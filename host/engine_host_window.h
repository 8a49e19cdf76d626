// The host's only top-level window: it holds the application's root view, answers the native
// channels, turns dropped files and forwarded launches into calls on veltrano/file_drop, and
// listens for later starts once all of that is ready.
// Thread contract: UI thread only.
#pragma once

#include "engine/method_channel.h"

#include <QMainWindow>

#include <chrono>
#include <memory>

namespace vx {

class Engine;
class SingleInstance;

// The latest the window is shown after it was opened, whether or not the application showed it.
inline constexpr std::chrono::milliseconds kShowDeadline{250};

class EngineHostWindow : public QMainWindow {
    Q_OBJECT
public:
    // `instance` may be null (no single-instance marks, as in tests of the window alone).
    EngineHostWindow(Engine &engine, SingleInstance *instance);
    ~EngineHostWindow() override;

    // Places the window (logical pixels), starts the application in it and creates the
    // channels. False when the application cannot be started or shows no view.
    bool OpenWindow(const QString &title, QPoint origin, QSize size);
    void SetQuitWhenClosed(bool quit);
    bool ShowHostWindow();

    // A later start's message: 1 when taken, 0 for a tag this window does not know.
    quint32 HandleLaunchMessage(quint32 tag, const QByteArray &payload);

    MethodChannel *fileDropChannel() const { return _fileDropChannel.get(); }

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    bool OnWindowCreated();
    void OnWindowDestroyed();

    Engine &_engine;
    SingleInstance *_instance;
    std::unique_ptr<MethodChannel> _deviceIdentityChannel;
    std::unique_ptr<MethodChannel> _desktopShortcutChannel;
    std::unique_ptr<MethodChannel> _reviewChannel;
    std::unique_ptr<MethodChannel> _fileDropChannel;
};

} // namespace vx
