#include "host/desktop_shortcut_channel.h"

#include "engine/host_channels.h"

namespace vx {

std::unique_ptr<MethodChannel> DesktopShortcutChannel(BinaryMessenger &messenger)
{
    auto channel = std::make_unique<MethodChannel>(messenger, QString::fromLatin1(kDesktopShortcutChannel));
    // The desktop launcher is not wired in yet: "not implemented" reads as "no shortcut
    // service" on the application's side.
    channel->setMethodCallHandler([](const MethodCall &, MethodReply reply) { reply.notImplemented(); });
    return channel;
}

} // namespace vx
