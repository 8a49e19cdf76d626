#include "gateway/whole_responder.h"

#include "gateway/gateway_ranges.h"
#include "src/media/hls_playlist.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace vx {

int64_t wholeLimit(const QString &kind)
{
    if (kind.endsWith(QLatin1String(".m3u8")))
        return kHlsPlaylistLimit;
    if (kind == QLatin1String("key.bin"))
        return kWholeKeyLimit;
    return kWholeSegmentLimit;
}

WholeResponder::WholeResponder(std::shared_ptr<GatewayContext> context, std::shared_ptr<GatewayCache> cache,
                               std::shared_ptr<UpstreamFetcher> fetcher)
    : _context(std::move(context)), _cache(std::move(cache)), _fetcher(std::move(fetcher))
{}

bool WholeResponder::segmentInWindow(const Exchange &exchange, const GatewaySource &source, const QUrl &segment)
{
    if (isExtractRequest(exchange->request()))
        return true;
    const auto start = source.segmentStarts.constFind(segment.toString(QUrl::FullyEncoded));
    if (start == source.segmentStarts.cend() || !source.playhead)
        return true;
    // A NaN compares false, so it counts as lying past the window.
    return start.value() <= *source.playhead + kPlayheadWindowSeconds;
}

QCoro::Task<QByteArray> WholeResponder::whole(std::shared_ptr<GatewaySource> source, QUrl target, int64_t maxBytes,
                                              bool urgent, GatewayCache::Wanted wanted)
{
    auto self = shared_from_this();
    GatewayCache::Fetch fetch
        = [fetcher = _fetcher, source, target, maxBytes, urgent](std::shared_ptr<FetchReaders> readers) {
              return fetcher->fetchWhole(source, target, maxBytes, urgent, std::move(readers));
          };
    const auto cached = _cache->cached(GatewayCache::wholeKey(*source, target), std::move(fetch),
                                       maxBytes == kWholeSegmentLimit, std::move(wanted));
    co_return co_await cached;
}

QCoro::Task<void> WholeResponder::fetchQuietly(std::shared_ptr<WholeResponder> self,
                                               std::shared_ptr<GatewaySource> source, QUrl target, bool urgent,
                                               GatewayCache::Wanted wanted)
{
    try {
        // What follows a segment in a playlist is a segment.
        const auto fetched = self->whole(source, target, kWholeSegmentLimit, urgent, std::move(wanted));
        co_await fetched;
    } catch (...) {
        // A following segment fetched ahead fails nobody; a success still lands in the cache.
    }
}

void WholeResponder::fetchAhead(const Exchange &exchange, const std::shared_ptr<GatewaySource> &source,
                                const QUrl &target)
{
    const bool playback = !isExtractRequest(exchange->request());
    const QString asked = target.toString(QUrl::FullyEncoded);
    const double from = source->segmentStarts.value(asked, 0.0);
    const int64_t ask = playback ? source->notePlaybackAsk(asked) : 0;
    const double fetchMs = double(source->policy.duration(policy::app::gatewayTotalMs).count()) / 1000.0;
    std::vector<QString> path;
    QUrl next = target;
    for (int ahead = 0; ahead < 2; ++ahead) {
        const auto following = source->nextSegment.constFind(next.toString(QUrl::FullyEncoded));
        if (following == source->nextSegment.cend())
            break;
        next = QUrl(following.value());
        if (playback && !segmentInWindow(exchange, *source, next))
            break;
        // Kept for the player, not for this request, whose answer may be handed over long before
        // the player asks for the next: while its connection is open, or, once it closed after
        // taking its answer, until the segments before this one have played (NaN gives none).
        // A player that asked for another segment of the playlist meanwhile (a seek) has gone there.
        // The playlist's durations are the upstream's word: a huge one, or a sum of them that
        // overflowed, is bounded by how long the fetch itself may take, past which a grace keeps
        // nothing, before it becomes a whole number.
        const double playMs = (source->segmentStarts.value(following.value(), from) - from) * 1000.0;
        const int64_t graceMs = playMs > 0 ? int64_t(std::ceil(std::min(playMs, fetchMs))) : 0;
        path.push_back(following.value());
        const auto movedOn = [weak = std::weak_ptr<GatewaySource>(source), ask, asked, path] {
            const auto live = weak.lock();
            return !live || live->askedOffPath(ask, asked, path);
        };
        fetchQuietly(shared_from_this(), source, next, playback,
                     playerPresent(exchange, _context->clock, graceMs,
                                   playback ? std::function<bool()>(movedOn) : std::function<bool()>()));
    }
}

int64_t WholeResponder::writeRange(const Exchange &exchange, const QByteArray &bytes)
{
    net::HeaderList headers{{"Accept-Ranges", "bytes"}};
    const std::optional<ServedSpan> span = answerRange(*exchange, bytes.size(), headers);
    if (!span)
        return 0;
    // A part of the answer is sent from the bytes themselves: a range of an answer the cache keeps
    // costs nothing of its own.
    exchange->respondFrom(span->status, headers, bytes, qsizetype(span->start), qsizetype(span->end - span->start));
    return exchange->request().method == "GET" ? span->end - span->start : 0;
}

QCoro::Task<void> WholeResponder::serve(Exchange exchange, std::shared_ptr<GatewaySource> source, QUrl target,
                                        int64_t maxBytes)
{
    auto self = shared_from_this();
    const bool playback = !isExtractRequest(exchange->request());
    // A client that went away stops the wait: nobody is left to answer.
    const auto waited = waitForWindow(
        _context, exchange, source, [exchange, source, target] { return segmentInWindow(exchange, *source, target); },
        [exchange] { return !exchange->alive(); });
    co_await waited;
    if (!exchange->alive())
        co_return;

    static const QRegularExpression boundedPattern(QStringLiteral("^bytes=[0-9]+-[0-9]+$"));
    const bool bounded
        = !playback && boundedPattern.match(QString::fromLatin1(exchange->request().header("range"))).hasMatch();
    if (bounded) {
        const auto probed = serveProbe(exchange, source, target, maxBytes);
        if (co_await probed)
            co_return;
    } else {
        fetchAhead(exchange, source, target);
    }
    const auto fetched = whole(source, target, maxBytes, playback || bounded, clientPresent(exchange));
    const QByteArray bytes = co_await fetched;
    source->diagnostics.servedBytes += writeRange(exchange, bytes);
    // The answer may have left the cache already.
    _context->chargeHeld();
}

QCoro::Task<bool> WholeResponder::serveProbe(Exchange exchange, std::shared_ptr<GatewaySource> source, QUrl target,
                                             int64_t maxBytes)
{
    auto self = shared_from_this();
    const QString key = GatewayCache::wholeKey(*source, target);
    if (_cache->isCached(key) || _cache->isPending(key))
        co_return false;
    const auto range = boundedRange(exchange->request().header("range"));
    if (!range)
        co_return false;
    const int64_t start = range->start;
    const int64_t end = range->end;
    // A 200 is the whole resource, which is then cached: it is held to the kind's limit.
    const auto fetched = _fetcher->fetchInPlace(source, target, maxBytes, start, end, true, readersOf(exchange));
    const UpstreamResponse answer = co_await fetched;
    if (answer.status == 200) {
        _cache->put(key, answer.body);
        source->diagnostics.servedBytes += writeRange(exchange, answer.body);
        _context->chargeHeld();
        co_return true;
    }
    if (answer.status != 206)
        throw UpstreamException(QStringLiteral("upstream ") + QString::number(answer.status), answer.status);
    // The part asked for is sent from the answer itself, not from a copy cut to it.
    const int64_t length = std::min<int64_t>(answer.body.size(), end - start);
    net::HeaderList headers{{"Accept-Ranges", "bytes"}};
    if (length > 0) {
        headers.emplace_back("Content-Range",
                             "bytes " + QByteArray::number(start) + '-' + QByteArray::number(start + length - 1) + '/'
                                 + (answer.total ? QByteArray::number(*answer.total) : "*"));
    }
    exchange->respondFrom(206, headers, answer.body, 0, qsizetype(length));
    _context->chargeHeld();
    if (exchange->request().method == "GET")
        source->diagnostics.servedBytes += length;
    co_return true;
}

} // namespace vx
