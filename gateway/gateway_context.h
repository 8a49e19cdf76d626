// What the media gateway's parts share: the event sink, the clock and the counters, and the
// small rules of a request that every responder reads (who is asking, the playhead window).
// Thread contract: UI thread only. The gateway and each of its parts hold the context through a
// shared_ptr, so a fetch that runs on after its request has ended still has somewhere to count.
#pragma once

#include "base/clock.h"
#include "gateway/gateway_source.h"
#include "gateway/gateway_types.h"
#include "net/http_server.h"

#include <QString>

#include <functional>
#include <memory>

namespace vx {

// Playback requests wait until the playhead is this close.
inline constexpr double kPlayheadWindowSeconds = 75.0;

class GatewayContext {
public:
    GatewayContext(GatewayEvents events, Clock &clock);

    Clock &clock;
    GatewayStats stats;

    // An event sink that fails is reported and never stops serving.
    void emitEvent(const QString &name, const MetricProps &props) const;

    // Told whenever the gateway may hold more memory than before (a cache entry stored or let go),
    // so that its bound is looked at again once this turn of the event loop is over.
    std::function<void()> heldMore;
    void noteHeldMore() const
    {
        if (heldMore)
            heldMore();
    }
    // Told when an answer was just handed to a connection: the bound is looked at before anything
    // else is served, so the answers of one turn never pile up past it.
    std::function<void()> heldNow;
    void chargeHeld() const
    {
        if (heldNow)
            heldNow();
    }

private:
    GatewayEvents _events;
};

// The "client" the request names in its query ("player", "extract" or empty).
QString gatewayClientOf(const net::HttpRequest &request);
// The extractor reads ahead of the playhead and never waits for its window.
bool isExtractRequest(const net::HttpRequest &request);
// Whether the exchange's client is still there, asked later; holds the exchange weakly.
std::function<bool()> clientPresent(const std::shared_ptr<net::HttpExchange> &exchange);
// Whether the player the exchange's request came from is still there, asked later: while its
// connection is open, and, once it closed with the answer handed over whole, for `graceMs` more
// (a player that opens a connection per segment asks for the next one meanwhile), unless
// `movedOn` tells that it asked elsewhere since. A client that closed before it had its answer has
// left.
std::function<bool()> playerPresent(const std::shared_ptr<net::HttpExchange> &exchange, Clock &clock,
                                    int64_t graceMs, std::function<bool()> movedOn = {});
// The readers of a fetch the exchange's client waits for alone.
std::shared_ptr<FetchReaders> readersOf(const std::shared_ptr<net::HttpExchange> &exchange);

// Waits, polling at the source's poll interval, until `inWindow` holds or `giveUp` does; an
// extractor's request returns at once. The first wait of a request is counted as throttled.
QCoro::Task<void> waitForWindow(std::shared_ptr<GatewayContext> context, std::shared_ptr<net::HttpExchange> exchange,
                                std::shared_ptr<GatewaySource> source, std::function<bool()> inWindow,
                                std::function<bool()> giveUp);

} // namespace vx
