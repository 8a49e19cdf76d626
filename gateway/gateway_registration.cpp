/*
 * Prepares a remote medium for the gateway: gatewaySourceOptions draws the tuning from the policy
 * and builds a transport over one shared HTTP client, and registerGatewaySource trades the options
 * for a local URL.
 */
#include "gateway/gateway_registration.h"

#include "base/network_error_client.h"
#include "base/qt_http_client.h"
#include "gateway/native_transport.h"

namespace vx {

std::shared_ptr<HttpClient> gatewayUpstreamClient()
{
    // A weak reference, so this function doesn't keep the client alive: once its last holder is
    // gone, lock() fails and the next call builds a new one.
    static std::weak_ptr<HttpClient> current;
    if (auto client = current.lock())
        return client;
    auto client = std::make_shared<NetworkErrorClient>(std::make_shared<QtHttpClient>());
    current = client;
    return client;
}

GatewaySourceOptions gatewaySourceOptions(const QString &id, const QUrl &origin, const RuntimePolicy &policy,
                                          Clock &clock)
{
    GatewaySourceOptions options;
    options.id = id;
    options.policy = policy;
    options.transport = std::make_shared<NativeTransport>(gatewayUpstreamClient(), origin, clock);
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
