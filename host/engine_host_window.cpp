#include "host/engine_host_window.h"

#include "engine/engine.h"
#include "engine/host_channels.h"
#include "engine/message_codec.h"
#include "host/desktop_shortcut_channel.h"
#include "host/device_identity_channel.h"
#include "host/launch_arguments.h"
#include "host/platform_plugins.h"
#include "host/review_channel.h"
#include "platform/single_instance/single_instance.h"

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QTimer>
#include <QUrl>

namespace vx {

namespace {

// Local files only; a path that is not valid Unicode keeps its place as "".
QStringList droppedPaths(const QMimeData *mime)
{
    QStringList paths;
    if (!mime || !mime->hasUrls())
        return paths;
    for (const QUrl &url : mime->urls()) {
        if (!url.isLocalFile())
            continue;
        const QString path = url.toLocalFile();
        if (path.isEmpty())
            continue;
        paths.append(path.isValidUtf16() ? path : QString());
    }
    return paths;
}

} // namespace

EngineHostWindow::EngineHostWindow(Engine &engine, SingleInstance *instance) : _engine(engine), _instance(instance)
{}

EngineHostWindow::~EngineHostWindow()
{
    OnWindowDestroyed();
    // The root view (the application's) goes with the window after this.
}

bool EngineHostWindow::OpenWindow(const QString &title, QPoint origin, QSize size)
{
    // Logical pixels: Qt scales to the display, so nothing is multiplied here.
    setWindowTitle(title);
    resize(size);
    move(origin);
    return OnWindowCreated();
}

bool EngineHostWindow::OnWindowCreated()
{
    // Plug-ins and channels exist before the application's entry point runs: it runs to
    // completion at once and may look for them right away.
    RegisterPlatformPlugins(_engine, *this);
    _deviceIdentityChannel = DeviceIdentityChannel(_engine.hostMessenger());
    _desktopShortcutChannel = DesktopShortcutChannel(_engine.hostMessenger());
    _reviewChannel = ReviewChannel(_engine.hostMessenger(), this);
    _fileDropChannel = std::make_unique<MethodChannel>(_engine.hostMessenger(), QString::fromLatin1(kFileDropChannel));

    QString error;
    if (!_engine.runApp(&error)) {
        qWarning("veltrano_app: cannot start the application: %s", qUtf8Printable(error));
        return false;
    }
    setCentralWidget(_engine.rootView());
    connect(&_engine, &Engine::rootViewChanged, this, [this](QWidget *view) {
        if (view && view != centralWidget())
            setCentralWidget(view);
    });
    setAcceptDrops(true);

    // From here on a later start can find this window.
    if (_instance) {
        _instance->listen([this](quint32 tag, const QByteArray &payload) { return HandleLaunchMessage(tag, payload); });
    }

    // The application shows the window itself once it has content for it, so that the first
    // picture is that content rather than a progress page painted only to be replaced; a start
    // that waits on something slow (a keyring prompt) shows its progress from this deadline on.
    QTimer::singleShot(kShowDeadline, this, [this] {
        if (!isVisible())
            ShowHostWindow();
    });
    return true;
}

void EngineHostWindow::OnWindowDestroyed()
{
    // Later starts stop finding this window before its channels go.
    if (_instance)
        _instance->stopListening();
    _deviceIdentityChannel.reset();
    _desktopShortcutChannel.reset();
    _reviewChannel.reset();
    _fileDropChannel.reset();
}

void EngineHostWindow::SetQuitWhenClosed(bool quit)
{
    setAttribute(Qt::WA_QuitOnClose, quit);
}

bool EngineHostWindow::ShowHostWindow()
{
    show();
    return isVisible();
}

quint32 EngineHostWindow::HandleLaunchMessage(quint32 tag, const QByteArray &payload)
{
    if (tag != kLaunchMessageTag)
        return 0;
    BringWindowToFront(*this);
    if (_fileDropChannel) {
        // Text where the argument is UTF-8; a file name that is not goes as its bytes, which the
        // channel carries unchanged (its text must be well-formed UTF-8).
        ChannelList arguments;
        for (const QByteArray &argument : SplitLaunchPayload(payload)) {
            if (isWellFormedUtf8(argument))
                arguments.push_back(ChannelValue(fromWellFormedUtf8(argument)));
            else
                arguments.push_back(ChannelValue(argument));
        }
        _fileDropChannel->invokeMethodWithoutReply(QString::fromLatin1(kLaunchMethod), ChannelValue(arguments));
    }
    return 1;
}

void EngineHostWindow::dragEnterEvent(QDragEnterEvent *event)
{
    if (!droppedPaths(event->mimeData()).isEmpty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void EngineHostWindow::dragMoveEvent(QDragMoveEvent *event)
{
    if (!droppedPaths(event->mimeData()).isEmpty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void EngineHostWindow::dropEvent(QDropEvent *event)
{
    const QStringList paths = droppedPaths(event->mimeData());
    if (paths.isEmpty()) {
        event->ignore();
        return;
    }
    if (_fileDropChannel)
        _fileDropChannel->invokeMethodWithoutReply(QString::fromLatin1(kDropMethod), ChannelValue(paths));
    event->acceptProposedAction();
}

} // namespace vx
