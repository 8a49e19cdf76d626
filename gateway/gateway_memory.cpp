#include "gateway/gateway_memory.h"

#include "gateway/whole_responder.h"

#include <QTimer>

#include <algorithm>
#include <tuple>

namespace vx {

int64_t heldAnswerRoom(const net::HttpLimits &limits)
{
    // One connection past the cap is held for a moment while the cap picks who gives way.
    return kWholeSegmentLimit + int64_t(limits.maxConnections + 1) * net::connectionBufferBound(limits);
}

GatewayMemory::GatewayMemory(std::shared_ptr<GatewayContext> context, std::shared_ptr<GatewayCache> cache, int64_t room)
    : _context(std::move(context)), _cache(std::move(cache)), _room(room), _limit(kGatewayCacheLimit + room)
{}

void GatewayMemory::attach(net::HttpServer *server)
{
    _server = server;
    if (!server)
        return;
    // Bytes an entry keeps cost nothing more for the peers that share them.
    server->setKeptElsewhere([weak = std::weak_ptr<GatewayCache>(_cache)](const QByteArray &bytes) {
        const auto cache = weak.lock();
        return cache && cache->keeps(bytes);
    });
}

void GatewayMemory::setLimit(int64_t bytes)
{
    _limit = bytes;
    holdWithin();
}

int64_t GatewayMemory::heldBytes() const
{
    const int64_t cached = _cache->cachedBytes() + _cache->pendingBytes();
    return _server ? cached + _server->heldBeyond() : cached;
}

void GatewayMemory::holdWithinSoon()
{
    if (_checkQueued)
        return;
    _checkQueued = true;
    QTimer::singleShot(0, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->_checkQueued = false;
            self->holdWithin();
        }
    });
}

void GatewayMemory::holdWithin()
{
    if (!_server)
        return;
    // The cache keeps its own bound, fetches in flight included; what is left of this one is the
    // answers' room.
    const int64_t cache = _cache->cachedBytes() + _cache->pendingBytes();
    _context->stats.closedForMemory += _server->holdWithin(std::max<int64_t>(_limit - cache, 0), &nextToClose);
}

std::optional<size_t> GatewayMemory::nextToClose(const std::vector<net::HeldAnswer> &answers)
{
    // Lower goes first: a tier, then a place within it.
    const auto order = [](const net::HeldAnswer &answer) {
        if (answer.peerRead == false)
            return std::tuple(0, answer.quietStamp);
        if (answer.givenAlone)
            return std::tuple(1, answer.quietStamp);
        // What is promised is a paused player's segment: among readers, the one that took bytes
        // most recently goes first, the one paused longest last.
        return std::tuple(2, ~answer.quietStamp);
    };
    const auto first = std::min_element(answers.begin(), answers.end(),
                                        [&](const auto &a, const auto &b) { return order(a) < order(b); });
    if (first == answers.end())
        return std::nullopt;
    return size_t(first - answers.begin());
}

} // namespace vx
