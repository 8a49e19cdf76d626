#include "gateway/gateway_cache.h"

#include "base/spawn.h"

#include <algorithm>

namespace vx {

GatewayCache::GatewayCache(std::shared_ptr<GatewayContext> context, std::shared_ptr<BlockBuffers> buffers)
    : _context(std::move(context)), _buffers(std::move(buffers))
{}

QString GatewayCache::wholeKey(const GatewaySource &source, const QUrl &target)
{
    return source.id + QStringLiteral("|w|") + target.toString(QUrl::FullyEncoded);
}

QString GatewayCache::blockKey(const GatewaySource &source, const QUrl &target, int64_t index)
{
    return source.id + QStringLiteral("|b") + QString::number(index) + QLatin1Char('|')
        + target.toString(QUrl::FullyEncoded);
}

QCoro::Task<QByteArray> GatewayCache::cached(QString key, Fetch fetch, bool segment, Wanted wanted)
{
    auto self = shared_from_this();
    for (;;) {
        if (const auto hit = _index.constFind(key); hit != _index.cend()) {
            _entries.splice(_entries.end(), _entries, hit.value());
            ++_context->stats.cacheHits;
            // A copy: co_return would move the cached bytes out of the cache.
            QByteArray bytes = hit.value()->second;
            co_return bytes;
        }
        // A fetch is let go a while before its failure lands and its entry goes: a reader that
        // joined it in between, and is still there, must not inherit the leaving ones' fate.
        try {
            const auto waited = pendingOrStarted(key, fetch, segment, wanted);
            co_return co_await CompleterFuture<QByteArray>(waited);
        } catch (const UpstreamAbandoned &) {
            if (!wanted || !wanted())
                throw;
        }
    }
}

CompleterFuture<QByteArray> GatewayCache::pendingOrStarted(const QString &key, const Fetch &fetch, bool segment,
                                                           const Wanted &wanted)
{
    if (const auto pending = _inFlight.constFind(key); pending != _inFlight.cend()) {
        pending->readers->add(wanted);
        return pending->outcome;
    }
    Completer<QByteArray> done;
    auto readers = std::make_shared<FetchReaders>();
    readers->add(wanted);
    _inFlight.insert(key, InFlight{done.future(), readers});
    if (segment) {
        ++_segmentsInFlight;
        trim();
        _context->noteHeldMore();
    }
    // Whoever asked first does not own the fetch: every waiter gets the same outcome.
    spawn(land(shared_from_this(), key, fetch, std::move(readers), done, segment));
    return done.future();
}

QCoro::Task<void> GatewayCache::land(std::shared_ptr<GatewayCache> self, QString key, Fetch fetch,
                                     std::shared_ptr<FetchReaders> readers, Completer<QByteArray> done, bool segment)
{
    try {
        auto fetching = fetch(std::move(readers));
        QByteArray bytes = co_await std::move(fetching);
        // The body itself takes the room made for it.
        if (segment) {
            segment = false;
            --self->_segmentsInFlight;
            self->_segmentBytes = bytes.size();
        }
        self->put(key, bytes);
        done.complete(bytes);
    } catch (...) {
        if (segment)
            --self->_segmentsInFlight;
        done.completeError(std::current_exception());
    }
    self->_inFlight.remove(key);
}

void GatewayCache::put(const QString &key, const QByteArray &bytes)
{
    if (const auto old = _index.constFind(key); old != _index.cend()) {
        _bytes -= old.value()->second.size();
        forget(old.value()->second);
        QByteArray replaced = std::move(old.value()->second);
        _entries.erase(old.value());
        _index.erase(old);
        if (_buffers)
            _buffers->give(std::move(replaced));
    }
    _entries.emplace_back(key, bytes);
    _index.insert(key, std::prev(_entries.end()));
    _bytes += bytes.size();
    if (!bytes.isEmpty())
        ++_kept[bytes.constData()];
    trim();
    // An entry let go may now be kept by an answer alone.
    _context->noteHeldMore();
}

int64_t GatewayCache::pendingBytes() const
{
    // The others wait for a place in their source's limiter, gathering nothing yet.
    return std::min(_segmentsInFlight, kSourceFetchLimit) * _segmentBytes;
}

void GatewayCache::forget(const QByteArray &bytes)
{
    const auto kept = _kept.find(bytes.constData());
    if (kept != _kept.end() && --kept.value() <= 0)
        _kept.erase(kept);
}

void GatewayCache::setLimit(int64_t bytes)
{
    _limit = bytes;
    trim();
    _context->noteHeldMore();
}

void GatewayCache::trim()
{
    while (_bytes + pendingBytes() > _limit && _entries.size() > 1) {
        _bytes -= _entries.front().second.size();
        _index.remove(_entries.front().first);
        forget(_entries.front().second);
        QByteArray evicted = std::move(_entries.front().second);
        _entries.pop_front();
        // Taken back only when no response still holds it.
        if (_buffers)
            _buffers->give(std::move(evicted));
    }
}

void GatewayCache::putBlocks(const GatewaySource &source, const QUrl &target, const QByteArray &body)
{
    for (int64_t i = 0; i * source.blockSize < body.size(); ++i)
        put(blockKey(source, target, i), body.mid(i * source.blockSize, source.blockSize));
}

void GatewayCache::keepAhead(const QString &key, const Wanted &wanted)
{
    if (const auto pending = _inFlight.constFind(key); pending != _inFlight.cend())
        pending->readers->add(wanted);
}

std::optional<Completer<QByteArray>> GatewayCache::claim(const QString &key, std::shared_ptr<FetchReaders> readers)
{
    if (_index.contains(key) || _inFlight.contains(key))
        return std::nullopt;
    Completer<QByteArray> pending;
    _inFlight.insert(key, InFlight{pending.future(), readers ? std::move(readers) : std::make_shared<FetchReaders>()});
    return pending;
}

} // namespace vx
