// What the media gateway holds in memory beside its cache's own bound: the answers its
// connections keep after the cache let them go, and their sockets' buffers; the bound over all of
// it; and which peer gives way first when the bound is passed.
// Thread contract: UI thread only. The gateway holds it; a check it queued for later finds it
// through a weak_ptr.
#pragma once

#include "gateway/gateway_cache.h"
#include "gateway/gateway_context.h"
#include "net/http_server.h"

#include <QPointer>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vx {

// Room beyond the cache's bound for what the connections of a listener with these limits keep:
// one whole segment of the largest size a gateway accepts, so that one player paused inside any
// segment keeps it beside readers whose answers the cache keeps, and what every connection
// buffers of its own beside it.
int64_t heldAnswerRoom(const net::HttpLimits &limits);

class GatewayMemory : public std::enable_shared_from_this<GatewayMemory> {
public:
    // `room`: how far past the cache's bound the gateway may hold (heldAnswerRoom of its listener).
    GatewayMemory(std::shared_ptr<GatewayContext> context, std::shared_ptr<GatewayCache> cache, int64_t room);

    // The listener whose connections are held within the bound from now on.
    void attach(net::HttpServer *server);

    int64_t room() const { return _room; }
    // The bound: the cache's own and the room beyond it, unless set otherwise.
    int64_t limit() const { return _limit; }
    // A lowered bound holds at once.
    void setLimit(int64_t bytes);
    // What the gateway holds against that bound: the cache with the room it made for fetches in
    // flight, and what its connections keep beyond the cache (each answer once, however many peers
    // share it, and the sockets' buffers).
    int64_t heldBytes() const;

    // Looks at the bound once this turn of the event loop is over: what made the gateway hold more
    // may be in the middle of serving.
    void holdWithinSoon();
    // Past the bound, closes peers keeping answers the cache let go, one at a time in the order of
    // nextToClose, until it holds again; counted in closedForMemory. What the cache holds past its
    // own bound (one entry larger than it, the room made for segments in flight) is the cache's:
    // the answers keep at least the bound less the cache's.
    void holdWithin();

    // Who goes first among connections keeping an answer alone: what holds memory for the least
    // it gave back. Peers whose program is not reading now (stopped, never read, or the kernel
    // cannot tell) go before any that is, by what they read against what they keep, least first:
    // a peer that read a head or a byte and stopped is about as bad as one that never read, and a
    // player paused after reading part of its segment goes after them. Where the kernel cannot
    // tell, what the peer's kernel acknowledged beyond the largest receive buffer stands for what
    // its program read: a stalled peer's full buffer buys it nothing. Among peers reading now,
    // the one that read least over the last look against what it keeps goes first. Ties: the one
    // keeping more, then the one that asked for its answer first. None for an empty list.
    static std::optional<size_t> nextToClose(const std::vector<net::HeldAnswer> &answers);

private:
    std::shared_ptr<GatewayContext> _context;
    std::shared_ptr<GatewayCache> _cache;
    QPointer<net::HttpServer> _server;
    int64_t _room;
    int64_t _limit;
    bool _checkQueued = false;
    bool _holding = false;
};

} // namespace vx
