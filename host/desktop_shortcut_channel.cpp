#include "host/desktop_shortcut_channel.h"

#include "engine/host_channels.h"
#include "platform/desktop_link/desktop_link.h"

namespace vx {

std::unique_ptr<MethodChannel> DesktopShortcutChannel(BinaryMessenger &messenger)
{
    auto channel = std::make_unique<MethodChannel>(messenger, QString::fromLatin1(kDesktopShortcutChannel));
    channel->setMethodCallHandler([](const MethodCall &call, MethodReply reply) {
        // The desktop folder is looked up on every call: the user may have made or moved it
        // since the program started.
        const DesktopLink link;
        if (call.method == QLatin1String(kShortcutExistsMethod))
            reply.success(ChannelValue(link.exists()));
        else if (call.method == QLatin1String(kShortcutCreateMethod))
            reply.success(ChannelValue(link.create()));
        else
            reply.notImplemented();
    });
    return channel;
}

} // namespace vx
