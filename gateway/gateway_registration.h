// Registering a remote medium with the media gateway: one source per medium, fetched through the
// application's HTTP client, tuned by the runtime policy.
// Thread contract: UI thread only.
#pragma once

#include "base/http_client.h"
#include "gateway/media_gateway.h"

#include <memory>

namespace vx {

// The HTTP client every source's native transport fetches through, for as long as any holds it:
// a platform client is megabytes (its manager, its transport thread and that thread's memory),
// which one per source kept for the gateway's life.
std::shared_ptr<HttpClient> gatewayUpstreamClient();

// The source's options from the policy's "app" group: "gatewayBlockKiB" × 1024 bytes per block,
// "refusalPauseMs" as the pause after a refusal; the native transport that may reach `origin`'s
// own origin (scheme, host and port) even when it is a loopback or private address, over the
// shared upstream client.
GatewaySourceOptions gatewaySourceOptions(const QString &id, const QUrl &origin, const RuntimePolicy &policy,
                                          Clock &clock = systemClock());

// Registers the source and returns the gateway URL of `origin` with the kind ("media" or a
// playlist kind ending in ".m3u8"). The gateway must be listening.
QUrl registerGatewaySource(MediaGateway &gateway, GatewaySourceOptions options, const QUrl &origin,
                           const QString &kind);

} // namespace vx
