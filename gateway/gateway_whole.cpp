// The block cache, the playhead window and whole-resource serving.
#include "gateway/media_gateway.h"

#include "base/spawn.h"

#include <QRegularExpression>
#include <QUrlQuery>

#include <cmath>

namespace vx {

namespace {

// A request without a "client" item gives an empty string, which the callers treat as ordinary
// playback.
QString clientOf(const net::HttpRequest &request)
{
    return QUrlQuery(QString::fromUtf8(request.query)).queryItemValue(QStringLiteral("client"), QUrl::FullyDecoded);
}

bool isExtract(const net::HttpRequest &request)
{
    return clientOf(request) == QLatin1String("extract");
}

} // namespace

// Answers from the cache, from a fetch already under way for the same key, or by starting one.
// `fetch` is called in the last case alone, so concurrent askers of one key cost a single upstream
// fetch.
QCoro::Task<QByteArray> MediaGateway::_cached(QString key, std::function<QCoro::Task<QByteArray>()> fetch)
{
    auto self = shared_from_this();
    if (const auto hit = _blockIndex.constFind(key); hit != _blockIndex.cend()) {
        // Moves the entry to the back as the most recently used. Splicing keeps list iterators
        // valid, so `_blockIndex` needs no update.
        _blocks.splice(_blocks.end(), _blocks, hit.value());
        ++stats.cacheHits;
        // A copy: co_return would move the cached bytes out of the cache.
        QByteArray bytes = hit.value()->second;
        co_return bytes;
    }
    if (const auto pending = _inFlight.constFind(key); pending != _inFlight.cend()) {
        const CompleterFuture<QByteArray> shared = pending.value();
        co_return co_await CompleterFuture<QByteArray>(shared);
    }
    Completer<QByteArray> done;
    // Registered before the fetch is spawned, so that anyone asking from then on joins it instead
    // of starting a second one.
    _inFlight.insert(key, done.future());
    // Whoever asked first does not own the fetch: every waiter gets the same outcome.
    spawn(cacheFetch(self, key, std::move(fetch), done));
    const auto future = done.future();
    co_return co_await CompleterFuture<QByteArray>(future);
}

QCoro::Task<void> MediaGateway::cacheFetch(std::shared_ptr<MediaGateway> self, QString key,
                                           std::function<QCoro::Task<QByteArray>()> fetch, Completer<QByteArray> done)
{
    try {
        auto fetching = fetch();
        QByteArray bytes = co_await std::move(fetching);
        // Cached before the key leaves `_inFlight`, so no moment exists in which a finished block
        // is found in neither place.
        self->_put(key, bytes);
        done.complete(bytes);
    } catch (...) {
        // A failure goes to all waiters but is not cached: once the key is removed below, the next
        // ask tries again.
        done.completeError(std::current_exception());
    }
    self->_inFlight.remove(key);
}

void MediaGateway::_put(const QString &key, const QByteArray &bytes)
{
    // A replaced entry's size must be taken off first, or `_blockBytes` would count the key twice
    // and evict too early.
    if (const auto old = _blockIndex.constFind(key); old != _blockIndex.cend()) {
        _blockBytes -= old.value()->second.size();
        _blocks.erase(old.value());
        _blockIndex.erase(old);
    }
    _blocks.emplace_back(key, bytes);
    _blockIndex.insert(key, std::prev(_blocks.end()));
    _blockBytes += bytes.size();
    // Evicts from the least recently used end but keeps the newest entry even if it alone exceeds
    // the limit. With a limit of 100 and blocks of 60 and 30, adding 50 makes 140; dropping the 60
    // leaves 80.
    while (_blockBytes > cacheLimit && _blocks.size() > 1) {
        _blockBytes -= _blocks.front().second.size();
        _blockIndex.remove(_blocks.front().first);
        _blocks.pop_front();
    }
}

QCoro::Task<void> MediaGateway::_waitForWindow(Exchange exchange, std::shared_ptr<GatewaySource> source,
                                               std::function<bool()> inWindow, std::function<bool()> giveUp)
{
    auto self = shared_from_this();
    if (isExtract(exchange->request()))
        co_return;
    const auto microseconds = source->policy.duration(policy::app::gatewayPollMs).count();
    // Rounds up to whole milliseconds: 1500 µs becomes 2 ms. The floor of 1 keeps a zero setting
    // from polling without a pause.
    const int64_t pollMs = std::max<int64_t>(1, (microseconds + 999) / 1000);
    bool counted = false;
    while (!inWindow()) {
        if (giveUp())
            co_return;
        if (!counted) {
            // A request counts as throttled once, however many polls it waits through.
            counted = true;
            ++stats.throttledRequests;
        }
        co_await _clock.sleep(pollMs);
    }
}

bool MediaGateway::segmentInWindow(const Exchange &exchange, const GatewaySource &source, const QUrl &segment) const
{
    if (isExtract(exchange->request()))
        return true;
    const auto start = source.segmentStarts.constFind(segment.toString(QUrl::FullyEncoded));
    // Without a known start or playhead there is nothing to measure against, so the segment is let
    // through rather than held back forever.
    if (start == source.segmentStarts.cend() || !source.playhead)
        return true;
    // A NaN compares false, so it counts as lying past the window.
    return start.value() <= *source.playhead + kPlayheadWindowSeconds;
}

// When the key is already being fetched, this call joins that fetch, and its own `maxBytes` and
// `urgent` have no effect.
QCoro::Task<QByteArray> MediaGateway::_fetchWhole(std::shared_ptr<GatewaySource> source, QUrl target, int64_t maxBytes,
                                                  bool urgent)
{
    auto self = shared_from_this();
    std::function<QCoro::Task<QByteArray>()> fetch = [self, source, target, maxBytes, urgent] {
        return self->fetchWholeUpstream(self, source, target, maxBytes, urgent);
    };
    const auto cached = _cached(wholeKey(*source, target), std::move(fetch));
    co_return co_await cached;
}

QCoro::Task<QByteArray> MediaGateway::fetchWholeUpstream(std::shared_ptr<MediaGateway> self,
                                                         std::shared_ptr<GatewaySource> source, QUrl target,
                                                         int64_t maxBytes, bool urgent)
{
    // No readers are named, so this fetch is not dropped from the queue when clients leave; its
    // bytes still serve the cache.
    const auto acquired = source->acquire(self->stats, urgent);
    co_await acquired;
    // Created after the wait has succeeded, so a failed acquire releases nothing. From here on the
    // place is given back on every way out, including a throw.
    LimiterPlace place(source);
    const auto fetched = self->_upstream(source, target, maxBytes);
    UpstreamResponse answer = co_await fetched;
    if (answer.status != 200 && answer.status != 206)
        throw UpstreamException(QStringLiteral("upstream ") + QString::number(answer.status), answer.status);
    co_return answer.body;
}

QCoro::Task<void> MediaGateway::fetchQuietly(std::shared_ptr<MediaGateway> self, std::shared_ptr<GatewaySource> source,
                                             QUrl target, bool urgent)
{
    try {
        // What follows a segment in a playlist is a segment.
        const auto fetched = self->_fetchWhole(source, target, kWholeSegmentLimit, urgent);
        co_await fetched;
    } catch (...) {
        // A following segment fetched ahead fails nobody; a success still lands in the cache.
    }
}

// Returns the body bytes to count as served: zero after a 416, and for methods other than GET,
// such as HEAD, whose length is not counted.
int64_t MediaGateway::_writeRange(const Exchange &exchange, const QByteArray &bytes, int64_t size)
{
    net::HeaderList headers{{"Accept-Ranges", "bytes"}};
    const std::optional<ServedSpan> span = answerRange(*exchange, size, headers);
    if (!span)
        return 0;
    const int64_t start = span->start;
    const int64_t end = span->end;
    const int status = span->status;
    exchange->respond(status, headers, bytes.mid(start, end - start));
    return exchange->request().method == "GET" ? end - start : 0;
}

// Playback waits for its window, then starts fetching ahead and serves the resource through the
// cache. An extract request skips the wait, and one with a bounded range first tries to fetch just
// those bytes.
QCoro::Task<void> MediaGateway::_serveWhole(Exchange exchange, std::shared_ptr<GatewaySource> source, QUrl target,
                                            int64_t maxBytes)
{
    auto self = shared_from_this();
    const bool playback = !isExtract(exchange->request());
    // A client that went away stops the wait: nobody is left to answer.
    const auto waited = _waitForWindow(
        exchange, source, [this, exchange, source, target] { return segmentInWindow(exchange, *source, target); },
        [exchange] { return !exchange->alive(); });
    co_await waited;
    if (!exchange->alive())
        co_return;

    static const QRegularExpression boundedPattern(QStringLiteral("^bytes=[0-9]+-[0-9]+$"));
    const bool bounded
        = !playback && boundedPattern.match(QString::fromLatin1(exchange->request().header("range"))).hasMatch();
    if (bounded) {
        const auto probed = _serveProbe(exchange, source, target, maxBytes);
        // False means that nothing has been written yet, so the whole-resource path below can
        // still answer.
        if (co_await probed)
            co_return;
    } else {
        QUrl next = target;
        // Follows up to two successors. Playback stops at the first one past the window; an
        // extract has no such stop, but its fetches ahead are not urgent.
        for (int ahead = 0; ahead < 2; ++ahead) {
            const auto following = source->nextSegment.constFind(next.toString(QUrl::FullyEncoded));
            if (following == source->nextSegment.cend())
                break;
            next = QUrl(following.value());
            if (playback && !segmentInWindow(exchange, *source, next))
                break;
            // Not awaited: the fetch runs on by itself, and fetchQuietly swallows its failure so
            // that this request is unaffected.
            fetchQuietly(self, source, next, playback);
        }
    }
    // An extract without a bounded range waits behind urgent fetches, so it yields free places to
    // playback.
    const auto fetched = _fetchWhole(source, target, maxBytes, playback || bounded);
    const QByteArray bytes = co_await fetched;
    source->diagnostics.servedBytes += _writeRange(exchange, bytes, bytes.size());
}

// Fetches just the asked bytes of a resource that is not cached. Returns true once it has
// responded and false when the caller must serve the whole; an upstream refusal is thrown.
QCoro::Task<bool> MediaGateway::_serveProbe(Exchange exchange, std::shared_ptr<GatewaySource> source, QUrl target,
                                            int64_t maxBytes)
{
    auto self = shared_from_this();
    const QString key = wholeKey(*source, target);
    // If the whole is here or on its way, cutting the range from it saves an upstream request.
    if (_blockIndex.contains(key) || _inFlight.contains(key))
        co_return false;
    const auto range = boundedRange(exchange->request().header("range"));
    if (!range)
        co_return false;
    const int64_t start = range->start;
    const int64_t end = range->end;
    const auto acquired = source->acquire(stats, true);
    co_await acquired;
    UpstreamResponse answer;
    {
        LimiterPlace place(source);
        // A 200 is the whole resource, which is then cached: it is held to the kind's limit.
        const auto fetched = _upstream(source, target, maxBytes, start, end);
        answer = co_await fetched;
    }
    // The upstream ignored the range and sent everything, so the body is cached under the whole
    // key and the client's range is cut from it here.
    if (answer.status == 200) {
        _put(key, answer.body);
        source->diagnostics.servedBytes += _writeRange(exchange, answer.body, answer.body.size());
        co_return true;
    }
    if (answer.status != 206)
        throw UpstreamException(QStringLiteral("upstream ") + QString::number(answer.status), answer.status);
    QByteArray body = answer.body;
    // Bytes beyond the asked range are dropped. A shorter body is kept, and the header below
    // describes what actually came.
    if (body.size() > end - start)
        body.truncate(end - start);
    net::HeaderList headers{{"Accept-Ranges", "bytes"}};
    // An empty body has no last byte to name, so it gets no Content-Range. Otherwise 50 bytes from
    // 100 of a 1000-byte resource read "bytes 100-149/1000", with "*" for an unknown total.
    if (!body.isEmpty()) {
        headers.emplace_back("Content-Range",
                             "bytes " + QByteArray::number(start) + '-' + QByteArray::number(start + body.size() - 1)
                                 + '/' + (answer.total ? QByteArray::number(*answer.total) : "*"));
    }
    exchange->respond(206, headers, body);
    if (exchange->request().method == "GET")
        source->diagnostics.servedBytes += body.size();
    co_return true;
}

} // namespace vx
