/*
 * Builds a channel whose handler asks the identity source anew on each resolve call and repacks
 * its pairs as channel values.
 */
#include "host/device_identity_channel.h"

#include "engine/host_channels.h"
#include "platform/device_id/device_id_source.h"

namespace vx {

std::unique_ptr<MethodChannel> DeviceIdentityChannel(BinaryMessenger &messenger, std::shared_ptr<DeviceIdSource> source)
{
    if (!source)
        source = std::make_shared<MachineIdSource>();
    auto channel = std::make_unique<MethodChannel>(messenger, QString::fromLatin1(kDeviceIdentityChannel));
    // Capturing the shared pointer by value keeps the source alive for later calls, after this
    // function has returned.
    channel->setMethodCallHandler([source](const MethodCall &call, MethodReply reply) {
        if (call.method != QLatin1String(kResolveMethod)) {
            reply.notImplemented();
            return;
        }
        ChannelMap map;
        // A source with no pairs still gets a success reply, carrying an empty map.
        for (const auto &[key, value] : source->resolve())
            map.emplace(ChannelValue(key), ChannelValue(value));
        reply.success(ChannelValue(std::move(map)));
    });
    return channel;
}

} // namespace vx
