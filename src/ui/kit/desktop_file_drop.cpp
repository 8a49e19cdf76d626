/*
 * Turns host messages and this start's pending launch file into calls of one open callback, tagged
 * with how the file arrived. The constructor installs the channel handler first, then takes the
 * pending file and queues its opening on the event loop. Both paths trace the event before they
 * call the callback.
 */
#include "src/ui/kit/desktop_file_drop.h"

#include "base/spawn.h"
#include "engine/host_channels.h"
#include "engine/method_channel.h"
#include "src/ui/kit/desktop_window.h"

#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

namespace vx {

DesktopFileDrop::DesktopFileDrop(BinaryMessenger &messenger, OnOpen onOpen, QWidget *child, QWidget *parent)
    : QWidget(parent)
    , _channel(std::make_unique<MethodChannel>(messenger, QString::fromLatin1(kFileDropChannel)))
    , _onOpen(std::move(onOpen))
    , _child(child)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(child);

    QPointer<DesktopFileDrop> self(this);
    _channel->setMethodCallHandler([self](const MethodCall &call, MethodReply reply) {
        // Answered before anything else, so the host gets its reply even when the view is gone,
        // the method is unknown or no file is found.
        reply.success();
        if (!self)
            return;
        const auto texts = call.arguments.textList();
        if (call.method == QLatin1String(kLaunchMethod)) {
            if (texts)
                traceLaunchEvent(kLaunchMethod, *texts);
            // A later start always brings the window forward, file or not.
            spawn(focusDesktopWindow());
            // The file must exist to be opened here, while a dropped path is passed on unchecked.
            if (const auto path = forwardedLaunchFile(call.arguments, fileExists); path && self->_onOpen) {
                traceLaunchEvent("open", {*path});
                self->_onOpen(*path, QString::fromLatin1(kViaSystemOpen));
            }
        } else if (call.method == QLatin1String(kDropMethod)) {
            if (texts)
                traceLaunchEvent(kDropMethod, *texts);
            if (const auto path = droppedVideoPath(call.arguments); path && self->_onOpen)
                self->_onOpen(*path, QString::fromLatin1(kViaDrop));
        }
    });

    // From here on the window handles what later starts and drops hand it.
    traceLaunchEvent("start", launchArgumentsOfThisStart());
    // Taking the file empties the slot, so a view built later does not open it again. The zero
    // timer lets the constructor return before the callback runs.
    if (const std::optional<QString> pending = takePendingLaunchFile()) {
        QTimer::singleShot(0, this, [self, path = *pending] {
            if (self && self->_onOpen) {
                traceLaunchEvent("open", {path});
                self->_onOpen(path, QString::fromLatin1(kViaSystemOpen));
            }
        });
    }
}

DesktopFileDrop::~DesktopFileDrop()
{
    // The handler is taken off while the channel and the callback it uses are still alive; members
    // are destroyed only after this body.
    _channel->setMethodCallHandler(nullptr);
}

} // namespace vx
