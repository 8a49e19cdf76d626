#include "gateway/ranged_responder.h"

#include "gateway/gateway_ranges.h"

#include <QUrlQuery>
#include <QVariant>

#include <algorithm>

namespace vx {

namespace {

std::optional<int64_t> sizeOf(const GatewaySource &source, const QUrl &target)
{
    const auto found = source.sizes.constFind(target.toString(QUrl::FullyEncoded));
    if (found == source.sizes.cend())
        return std::nullopt;
    return found.value();
}

// A size an upstream answer tells; `confirmed` when the answer brought the bytes up to it. A
// resource whose size changes under responses already announced would be served wrong: an
// answer that contradicts the size seen before is refused.
void learnSizeOf(GatewaySource &source, const QUrl &target, int64_t size, bool confirmed)
{
    const QString key = target.toString(QUrl::FullyEncoded);
    const auto known = source.sizes.constFind(key);
    if (known != source.sizes.cend() && known.value() != size)
        throw UpstreamException(QStringLiteral("upstream size changed"), 502);
    source.sizes.insert(key, size);
    if (confirmed)
        source.confirmedSizes.insert(key);
}

// A 206 from `start` whose body runs to its total.
bool reachesTotal(const UpstreamResponse &answer, int64_t start)
{
    return answer.total && start + answer.body.size() >= *answer.total;
}

// A 206 whose body is shorter than its total says the range holds: its total is not believed.
void checkBrought(const UpstreamResponse &answer, int64_t start, int64_t end)
{
    if (answer.total && answer.body.size() < std::min(end, *answer.total) - start)
        throw UpstreamException(QStringLiteral("upstream short block"));
}

UpstreamException statusFailure(int status)
{
    return UpstreamException(QStringLiteral("upstream ") + QString::number(status), status);
}

// The probe range of an extractor's bounded read that fits in one block.
std::optional<std::pair<int64_t, int64_t>> boundedProbe(const net::HttpRequest &request, const GatewaySource &source)
{
    if (!isExtractRequest(request))
        return std::nullopt;
    const auto range = boundedRange(request.header("range"));
    // Compared as a difference: a last byte near the 64-bit limit must not wrap into a small span.
    if (!range || range->end - range->start > source.blockSize)
        return std::nullopt;
    return std::pair{range->start, range->end};
}

QByteArray checkedBlock(const GatewaySource &source, const QUrl &target, int64_t index, QByteArray bytes)
{
    const auto size = sizeOf(source, target);
    const int64_t begin = index * source.blockSize;
    int64_t expected = source.blockSize;
    if (size)
        expected = std::clamp<int64_t>(*size - begin, 0, source.blockSize);
    // A block that is not exactly its length would put the bytes after it out of place under
    // a Content-Length that is already sent: fail instead, and cache nothing.
    if (expected == 0 || bytes.size() < expected)
        throw UpstreamException(QStringLiteral("upstream short block"));
    if (bytes.size() > expected)
        bytes.truncate(expected);
    return bytes;
}

bool blockInWindow(const net::HttpExchange &exchange, const GatewaySource &source, const QUrl &target, int64_t index)
{
    if (isExtractRequest(exchange.request()))
        return true;
    const auto size = sizeOf(source, target);
    if (!size || !source.duration || !source.playhead)
        return true;
    const int64_t begin = index * source.blockSize;
    if (begin >= *size - kTailReserveBytes)
        return true;
    // A NaN compares false and so counts as outside.
    return double(begin) <= (*source.playhead + kPlayheadWindowSeconds) / *source.duration * double(*size);
}

// Where the bytes [start, end) lie in an answer to exactly that range: at its start in a 206 from
// `start`, or at `start` in a 200 that is the whole resource.
int64_t exactOffset(const UpstreamResponse &answer, int64_t start, int64_t end)
{
    if (answer.status == 206 && answer.body.size() >= end - start)
        return 0;
    if (answer.status == 200 && answer.body.size() >= end)
        return start;
    if (answer.status == 206 || answer.status == 200)
        throw UpstreamException(QStringLiteral("upstream short block"));
    throw statusFailure(answer.status);
}

} // namespace

struct RangedResponder::Serving {
    Exchange exchange;
    std::shared_ptr<GatewaySource> source;
    QUrl target;
    QString client;
    bool probe = false;
    int64_t size = 0;
    int64_t start = 0;
    int64_t end = 0;
    int status = 200;
    net::HeaderList headers;
    // The head goes out with the first bytes of the body: a range whose first block does not
    // come is answered with that failure, not with a head that promises bytes.
    bool headSent = false;
    // The generation of a full extractor read: a newer full read of the same client supersedes it.
    std::optional<int64_t> watch;
    bool urgent = true;
    int64_t last = 0;
    int64_t blocks = 0;
    int64_t began = 0;
    quint16 port = 0;
    QString rangeLabel;
    QVariant clientValue;

    void sendHead()
    {
        if (headSent)
            return;
        headSent = true;
        exchange->beginStream(status, headers, end - start);
    }
    bool stopped() const { return !exchange->alive() || (watch && source->generation(client) != *watch); }
};

RangedResponder::RangedResponder(std::shared_ptr<GatewayContext> context, std::shared_ptr<GatewayCache> cache,
                                 std::shared_ptr<UpstreamFetcher> fetcher)
    : _context(std::move(context)), _cache(std::move(cache)), _fetcher(std::move(fetcher))
{}

QCoro::Task<void> RangedResponder::serve(Exchange exchange, std::shared_ptr<GatewaySource> source, QUrl target)
{
    auto self = shared_from_this();
    const net::HttpRequest &request = exchange->request();
    const auto probeRange = boundedProbe(request, *source);
    try {
        const auto learned = learnSize(exchange, source, target, probeRange);
        if (co_await learned)
            co_return;
        const auto confirmed = confirmSize(exchange, source, target);
        co_await confirmed;
    } catch (const UpstreamAbandoned &) {
        // Its client went away before the head: as abandoned as one that left in the body.
        ++_context->stats.abandonedResponses;
        throw;
    }
    const auto known = sizeOf(*source, target);
    if (!known)
        throw UpstreamException(QStringLiteral("upstream size unknown"), 502);

    Serving serving;
    serving.exchange = exchange;
    serving.source = source;
    serving.target = target;
    serving.client = gatewayClientOf(request);
    serving.probe = probeRange.has_value();
    serving.size = *known;
    serving.headers = {{"Accept-Ranges", "bytes"}};
    const std::optional<ServedSpan> span = answerRange(*exchange, serving.size, serving.headers);
    if (!span)
        co_return;
    serving.start = span->start;
    serving.end = span->end;
    serving.status = span->status;
    if (request.method == "HEAD") {
        exchange->beginStream(serving.status, serving.headers, serving.end - serving.start);
        exchange->finish();
        co_return;
    }
    // The connection ends with this response: the client learns a stopped response from the
    // closed connection, and no half-read body is left in a kept-alive one.
    exchange->closeAfterResponse();
    announce(serving);
    const auto delivered = deliver(serving);
    co_await delivered;
}

// The size is learned before the head is made: an extractor's bounded probe may answer the
// request itself (true), else block 0 brings it.
QCoro::Task<bool> RangedResponder::learnSize(Exchange exchange, std::shared_ptr<GatewaySource> source, QUrl target,
                                             std::optional<std::pair<int64_t, int64_t>> probeRange)
{
    auto self = shared_from_this();
    if (sizeOf(*source, target))
        co_return false;
    if (probeRange) {
        const auto probed = serveSizeProbe(exchange, source, target, *probeRange);
        if (co_await probed)
            co_return true;
    }
    if (!sizeOf(*source, target)) {
        const auto first = block(source, target, 0, false, clientPresent(exchange));
        co_await first;
    }
    co_return false;
}

QCoro::Task<bool> RangedResponder::serveSizeProbe(Exchange exchange, std::shared_ptr<GatewaySource> source, QUrl target,
                                                  std::pair<int64_t, int64_t> range)
{
    auto self = shared_from_this();
    const auto fetched = _fetcher->fetchInPlace(source, target, source->blockSize, range.first, range.second, true,
                                                readersOf(exchange));
    const UpstreamResponse answer = co_await fetched;
    if (answer.status == 200) {
        learnSizeOf(*source, target, answer.body.size(), true);
        _cache->putBlocks(*source, target, answer.body);
        co_return false;
    }
    if (answer.status != 206)
        throw statusFailure(answer.status);
    if (!answer.total)
        co_return false;
    checkBrought(answer, range.first, range.second);
    learnSizeOf(*source, target, *answer.total, reachesTotal(answer, range.first));
    const auto confirmed = confirmSize(exchange, source, target);
    co_await confirmed;
    // The part asked for is sent from the answer itself, not from a copy cut to it.
    const int64_t length = std::min<int64_t>(answer.body.size(), range.second - range.first);
    net::HeaderList headers{{"Accept-Ranges", "bytes"}};
    if (length > 0) {
        headers.emplace_back("Content-Range",
                             "bytes " + QByteArray::number(range.first) + '-'
                                 + QByteArray::number(range.first + length - 1) + '/'
                                 + QByteArray::number(*answer.total));
    }
    exchange->respondFrom(206, headers, answer.body, 0, qsizetype(length));
    if (exchange->request().method == "GET")
        source->diagnostics.servedBytes += length;
    _context->chargeHeld();
    co_return true;
}

// The total an upstream claims is believed once a byte at its very end came: the last block, or
// that one byte asked for alone. A claim no answer backs (4 EiB for a file of 2 MiB) fails the
// request before any head, rather than promising a client bytes that will never come.
QCoro::Task<void> RangedResponder::confirmSize(Exchange exchange, std::shared_ptr<GatewaySource> source, QUrl target)
{
    auto self = shared_from_this();
    const QString key = target.toString(QUrl::FullyEncoded);
    const auto size = sizeOf(*source, target);
    if (!size || *size <= 0 || source->confirmedSizes.contains(key))
        co_return;
    // A cached block was held to the size when it landed.
    if (_cache->isCached(GatewayCache::blockKey(*source, target, (*size - 1) / source->blockSize))) {
        source->confirmedSizes.insert(key);
        co_return;
    }
    const auto fetched
        = _fetcher->fetchInPlace(source, target, source->blockSize, *size - 1, *size, true, readersOf(exchange));
    const UpstreamResponse answer = co_await fetched;
    bool brought = false;
    if (answer.status == 206) {
        if (answer.total)
            learnSizeOf(*source, target, *answer.total, false);
        brought = !answer.body.isEmpty();
    } else if (answer.status == 200) {
        brought = answer.body.size() == *size;
    } else if (answer.status != 416) {
        throw statusFailure(answer.status);
    }
    if (!brought)
        throw UpstreamException(QStringLiteral("upstream size unconfirmed"), 502);
    source->confirmedSizes.insert(key);
}

void RangedResponder::announce(Serving &s) const
{
    const bool extract = s.client == QLatin1String("extract");
    if (extract && !s.probe && s.end == s.size)
        s.watch = s.source->bump(s.client);
    s.urgent = !extract || s.end < s.size;
    s.last = (s.end - 1) / s.source->blockSize;
    s.began = _context->clock.monotonicMs();
    s.port = s.exchange->peerPort();
    s.rangeLabel = QString::number(s.start) + QLatin1Char('-') + QString::number(s.end);
    s.clientValue = QUrlQuery(QString::fromUtf8(s.exchange->request().query)).hasQueryItem(QStringLiteral("client"))
        ? QVariant(s.client)
        : QVariant();
    _context->emitEvent(QStringLiteral("gateway_serve_start"),
                        {{QStringLiteral("source"), s.source->id},
                         {QStringLiteral("client"), s.clientValue},
                         {QStringLiteral("range"), s.rangeLabel},
                         {QStringLiteral("port"), int(s.port)}});
}

void RangedResponder::report(const Serving &s, bool abandoned) const
{
    _context->emitEvent(QStringLiteral("gateway_serve"),
                        {{QStringLiteral("source"), s.source->id},
                         {QStringLiteral("client"), s.clientValue},
                         {QStringLiteral("port"), int(s.port)},
                         {QStringLiteral("range"), s.rangeLabel},
                         {QStringLiteral("blocks"), qint64(s.blocks)},
                         {QStringLiteral("abandoned"), abandoned},
                         {QStringLiteral("ms"), qint64(_context->clock.monotonicMs() - s.began)}});
}

QCoro::Task<void> RangedResponder::deliver(Serving &s)
{
    auto self = shared_from_this();
    std::exception_ptr failure;
    bool finished = false;
    try {
        if (isExactRead(s)) {
            const auto sent = serveExact(s);
            co_await sent;
            finished = true;
        } else {
            const auto streamed = streamBlocks(s);
            finished = co_await streamed;
        }
    } catch (const UpstreamAbandoned &) {
        // A block let go because its client had left: the response is abandoned, not failed.
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const Failure kind = endAfter(s, failure);
        if (kind == Failure::afterHead)
            co_return;
        // Before the head the request handler answers with the upstream's status.
        if (kind == Failure::program)
            s.exchange->drop();
        std::rethrow_exception(failure);
    }
    if (!finished) {
        ++_context->stats.abandonedResponses;
        report(s, true);
    }
    // The connection always ends here; a graceful close lets queued bytes reach a client that
    // is still there.
    s.exchange->finish();
}

RangedResponder::Failure RangedResponder::endAfter(Serving &s, std::exception_ptr failure) const
{
    try {
        std::rethrow_exception(failure);
    } catch (const UpstreamException &error) {
        if (!s.headSent)
            return Failure::beforeHead;
        ++s.source->diagnostics.gatewayErrors;
        _context->emitEvent(QStringLiteral("gateway_upstream_error"),
                            {{QStringLiteral("error"), firstLine(error.message)},
                             {QStringLiteral("status"), error.status ? QVariant(*error.status) : QVariant()}});
    } catch (const std::logic_error &) {
        return Failure::program;
    } catch (const std::exception &error) {
        if (!s.headSent)
            return Failure::beforeHead;
        ++s.source->diagnostics.gatewayErrors;
        _context->emitEvent(QStringLiteral("gateway_error"),
                            {{QStringLiteral("error"), firstLine(QString::fromUtf8(error.what()))}});
    } catch (...) {
        return Failure::program;
    }
    // The head is out: closing the connection leaves the client a body shorter than announced.
    s.exchange->finish();
    return Failure::afterHead;
}

// A range inside one block that is not cached (nor on its way), short of the resource's end or
// asked by a probe, is one exact upstream request rather than its whole block.
bool RangedResponder::isExactRead(const Serving &s) const
{
    const QString lastKey = GatewayCache::blockKey(*s.source, s.target, s.last);
    return s.status == 206 && s.start < s.end && (s.end < s.size || s.probe) && s.start / s.source->blockSize == s.last
        && !_cache->isCached(lastKey) && !_cache->isPending(lastKey);
}

QCoro::Task<void> RangedResponder::serveExact(Serving &s)
{
    auto self = shared_from_this();
    const auto fetched = _fetcher->fetchInPlace(s.source, s.target, s.source->blockSize, s.start, s.end, true,
                                                readersOf(s.exchange));
    const UpstreamResponse answer = co_await fetched;
    const int64_t from = exactOffset(answer, s.start, s.end);
    s.sendHead();
    const auto written = s.exchange->write(answer.body, qsizetype(from), qsizetype(s.end - s.start));
    _context->chargeHeld();
    if (co_await written)
        s.source->diagnostics.servedBytes += s.end - s.start;
    s.blocks = 1;
    report(s, false);
}

// True when every block was written; false when the client went away or was superseded.
QCoro::Task<bool> RangedResponder::streamBlocks(Serving &s)
{
    auto self = shared_from_this();
    const int64_t blockSize = s.source->blockSize;
    for (int64_t i = s.start / blockSize;; ++i) {
        if (i * blockSize >= s.end) {
            s.sendHead(); // an empty resource has no block to wait for
            report(s, false);
            co_return true;
        }
        if (s.stopped())
            co_return false;
        prefetch(s.exchange, s.source, s.target, i, s.last, s.urgent);
        ++s.blocks;
        const auto waited = waitForWindow(
            _context, s.exchange, s.source,
            [exchange = s.exchange, source = s.source, target = s.target, i] {
                return blockInWindow(*exchange, *source, target, i);
            },
            [&s] { return s.stopped(); });
        co_await waited;
        if (s.stopped())
            co_return false;
        const auto fetched = block(s.source, s.target, i, s.urgent, clientPresent(s.exchange));
        const QByteArray bytes = co_await fetched;
        const int64_t from = std::max<int64_t>(s.start - i * blockSize, 0);
        const int64_t to = std::min<int64_t>(s.end - i * blockSize, bytes.size());
        s.sendHead();
        if (to > from) {
            // Sent from the block itself: shared with the cache, it is counted once against the
            // memory bound, and as the answer's own once the cache lets it go.
            const auto written = s.exchange->write(bytes, qsizetype(from), qsizetype(to - from));
            _context->chargeHeld();
            if (co_await written)
                s.source->diagnostics.servedBytes += to - from;
        }
    }
}

QCoro::Task<QByteArray> RangedResponder::block(std::shared_ptr<GatewaySource> source, QUrl target, int64_t index,
                                               bool urgent, GatewayCache::Wanted wanted)
{
    auto self = shared_from_this();
    GatewayCache::Fetch fetch = [self, source, target, index, urgent](std::shared_ptr<FetchReaders> readers) {
        return fetchBlock(self, source, target, index, urgent, std::move(readers));
    };
    const auto cached
        = _cache->cached(GatewayCache::blockKey(*source, target, index), std::move(fetch), false, std::move(wanted));
    co_return co_await cached;
}

QCoro::Task<QByteArray> RangedResponder::fetchBlock(std::shared_ptr<RangedResponder> self,
                                                    std::shared_ptr<GatewaySource> source, QUrl target, int64_t index,
                                                    bool urgent, std::shared_ptr<FetchReaders> readers)
{
    const auto acquired = source->acquire(self->_context->stats, urgent, readers);
    co_await acquired;
    LimiterPlace place(source);
    const int64_t start = index * source->blockSize;
    int64_t end = start + source->blockSize;
    if (const auto size = sizeOf(*source, target))
        end = std::min(end, *size);
    // A 200 for the range brings the whole resource: taken only when it is no longer than a block.
    const auto fetched = self->_fetcher->fetch(source, target, source->blockSize, start, end, readers);
    const UpstreamResponse answer = co_await fetched;
    if (answer.status == 200) {
        // The whole resource: every block of it is cached, and this one is cut from the body
        // itself, since the cache may already have let it go again.
        learnSizeOf(*source, target, answer.body.size(), true);
        self->_cache->putBlocks(*source, target, answer.body);
        co_return checkedBlock(*source, target, index, answer.body.mid(start, source->blockSize));
    }
    if (answer.status == 206) {
        if (answer.total) {
            checkBrought(answer, start, end);
            learnSizeOf(*source, target, *answer.total, reachesTotal(answer, start));
        } else if (!sizeOf(*source, target)) {
            throw UpstreamException(QStringLiteral("upstream size unknown"), 502);
        }
        co_return checkedBlock(*source, target, index, answer.body);
    }
    throw statusFailure(answer.status);
}

int64_t RangedResponder::fetchRun(std::shared_ptr<GatewaySource> source, QUrl target, int64_t first, int64_t count,
                                  bool urgent, const std::shared_ptr<FetchReaders> &readers)
{
    std::vector<Completer<QByteArray>> blocks;
    for (int64_t i = first; i < first + count; ++i) {
        // A response that asks for one of the run's blocks joins the run's readers.
        auto claimed = _cache->claim(GatewayCache::blockKey(*source, target, i), readers);
        if (!claimed)
            break;
        blocks.push_back(*claimed);
    }
    if (blocks.empty())
        return 0;
    const auto taken = int64_t(blocks.size());
    runFetch(shared_from_this(), source, target, first, std::move(blocks), urgent, readers);
    return taken;
}

QCoro::Task<void> RangedResponder::runFetch(std::shared_ptr<RangedResponder> self,
                                            std::shared_ptr<GatewaySource> source, QUrl target, int64_t first,
                                            std::vector<Completer<QByteArray>> blocks, bool urgent,
                                            std::shared_ptr<FetchReaders> readers)
{
    try {
        const auto acquired = source->acquire(self->_context->stats, urgent, readers);
        co_await acquired;
        LimiterPlace place(source);
        const int64_t start = first * source->blockSize;
        int64_t end = start + source->blockSize * int64_t(blocks.size());
        if (const auto size = sizeOf(*source, target))
            end = std::min(end, *size);
        const auto fetched
            = self->_fetcher->fetch(source, target, std::max(end - start, source->blockSize), start, end, readers);
        const UpstreamResponse answer = co_await fetched;
        QByteArray data;
        if (answer.status == 200) {
            learnSizeOf(*source, target, answer.body.size(), true);
            data = answer.body.mid(std::min<int64_t>(start, answer.body.size()));
        } else if (answer.status == 206) {
            if (answer.total) {
                checkBrought(answer, start, end);
                learnSizeOf(*source, target, *answer.total, reachesTotal(answer, start));
            }
            data = answer.body;
        } else {
            throw statusFailure(answer.status);
        }
        for (size_t k = 0; k < blocks.size(); ++k) {
            const int64_t index = first + int64_t(k);
            const int64_t from = std::min<int64_t>(int64_t(k) * source->blockSize, data.size());
            try {
                const QByteArray block = checkedBlock(*source, target, index, data.mid(from, source->blockSize));
                self->_cache->put(GatewayCache::blockKey(*source, target, index), block);
                blocks[k].complete(block);
            } catch (...) {
                blocks[k].completeError(std::current_exception());
            }
        }
    } catch (...) {
        for (auto &block : blocks)
            block.completeError(std::current_exception());
    }
    for (int64_t i = first; i < first + int64_t(blocks.size()); ++i)
        self->_cache->settle(GatewayCache::blockKey(*source, target, i));
}

void RangedResponder::prefetch(const Exchange &exchange, const std::shared_ptr<GatewaySource> &source,
                               const QUrl &target, int64_t index, int64_t last, bool urgent)
{
    const int64_t cap = kRunCapBytes / source->blockSize;
    const int64_t run = source->runBlocks(source->policy.duration(policy::app::runLatencyMs), cap);
    const int64_t horizon = std::min(last, index + 3 * run - 1);
    const bool extract = isExtractRequest(exchange->request());
    for (int64_t d = index; d <= horizon;) {
        if (!extract && !blockInWindow(*exchange, *source, target, d))
            break;
        auto readers = std::make_shared<FetchReaders>();
        readers->add(clientPresent(exchange));
        const int64_t took = fetchRun(source, target, d, std::min(run, last - d + 1), urgent, readers);
        if (took == 0)
            _cache->keepAhead(GatewayCache::blockKey(*source, target, d), clientPresent(exchange));
        d += took > 0 ? took : 1;
    }
}

} // namespace vx
