#include "host/device_identity_channel.h"

#include "engine/host_channels.h"

namespace vx {

std::unique_ptr<MethodChannel> DeviceIdentityChannel(BinaryMessenger &messenger)
{
    auto channel = std::make_unique<MethodChannel>(messenger, QString::fromLatin1(kDeviceIdentityChannel));
    // No identity source is wired in yet: every call is "not implemented", which the
    // application already treats as a host without the service.
    channel->setMethodCallHandler([](const MethodCall &, MethodReply reply) { reply.notImplemented(); });
    return channel;
}

} // namespace vx
