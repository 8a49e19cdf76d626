#include "gateway/gateway_memory.h"

#include "gateway/whole_responder.h"

#include <QScopedValueRollback>
#include <QTimer>

#include <algorithm>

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
    if (_holding) {
        // A peer closed here woke a response that handed out more: looked at once this is over.
        holdWithinSoon();
        return;
    }
    const QScopedValueRollback holding(_holding, true);
    // The cache keeps its own bound, fetches in flight included; what is left of this one is the
    // answers' room, and what the cache holds past its bound is not taken out of it.
    const int64_t cache = std::min(_cache->cachedBytes() + _cache->pendingBytes(), _cache->limit());
    _context->stats.closedForMemory += _server->holdWithin(std::max<int64_t>(limit() - cache, 0), &nextToClose);
}

std::optional<size_t> GatewayMemory::nextToClose(const std::vector<net::HeldAnswer> &answers)
{
    // What a peer gave back for what it keeps: over the last look while it reads, else all it read.
    const auto gaveBack = [](const net::HeldAnswer &answer) {
        if (answer.readingNow)
            return answer.recentRead;
        return answer.peerRead.value_or(answer.kernelTook);
    };
    const auto before = [&](const net::HeldAnswer &a, const net::HeldAnswer &b) {
        if (a.readingNow != b.readingNow)
            return !a.readingNow;
        // gave(a) / held(a) < gave(b) / held(b), without dividing.
        const __int128 left = __int128(gaveBack(a)) * std::max<qint64>(b.held, 1);
        const __int128 right = __int128(gaveBack(b)) * std::max<qint64>(a.held, 1);
        if (left != right)
            return left < right;
        if (a.held != b.held)
            return a.held > b.held;
        return a.askedStamp < b.askedStamp;
    };
    const auto first = std::min_element(answers.begin(), answers.end(), before);
    if (first == answers.end())
        return std::nullopt;
    return size_t(first - answers.begin());
}

} // namespace vx
