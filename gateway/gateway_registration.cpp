#include "gateway/gateway_registration.h"

#include "base/network_error_client.h"
#include "base/qt_http_client.h"
#include "gateway/native_transport.h"

namespace vx {

GatewaySourceOptions gatewaySourceOptions(const QString &id, const QUrl &origin, const RuntimePolicy &policy,
                                          Clock &clock)
{
    GatewaySourceOptions options;
    options.id = id;
    options.policy = policy;
    options.transport = std::make_shared<NativeTransport>(
        std::make_shared<NetworkErrorClient>(std::make_shared<QtHttpClient>()), origin, clock);
    options.blockSize = policy.count(policy::kApp, "gatewayBlockKiB") * 1024;
    options.refusalPause = std::chrono::milliseconds(policy.count(policy::kApp, "refusalPauseMs"));
    return options;
}

QUrl registerGatewaySource(MediaGateway &gateway, GatewaySourceOptions options, const QUrl &origin, const QString &kind)
{
    const auto source = gateway.addSource(std::move(options));
    return gateway.localUrl(source, origin, kind);
}

} // namespace vx
