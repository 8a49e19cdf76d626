#include "host/review_channel.h"

#include "engine/host_channels.h"

namespace vx {

std::unique_ptr<MethodChannel> ReviewChannel(BinaryMessenger &messenger, QWidget *window)
{
    Q_UNUSED(window);
    auto channel = std::make_unique<MethodChannel>(messenger, QString::fromLatin1(kReviewChannel));
    // No store is wired in yet: "not implemented" until it is.
    channel->setMethodCallHandler([](const MethodCall &, MethodReply reply) { reply.notImplemented(); });
    return channel;
}

} // namespace vx
