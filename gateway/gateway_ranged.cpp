// Ranged media: fixed blocks through the cache, streamed to the client's connection one block
// at a time, with runs of the blocks ahead fetched in the background.
#include "gateway/media_gateway.h"

#include "base/spawn.h"

#include <QRegularExpression>
#include <QUrlQuery>

#include <algorithm>
#include <cmath>

namespace vx {

namespace {

// Empty both when the parameter is missing and when it has no value; _serveRanged tells the two
// apart with hasQueryItem where it reports the client.
QString clientOf(const net::HttpRequest &request)
{
    return QUrlQuery(QString::fromUtf8(request.query)).queryItemValue(QStringLiteral("client"), QUrl::FullyDecoded);
}

// Nothing until some upstream answer has told the size. The key is the fully encoded address, the
// same one learnSize stores under.
std::optional<int64_t> sizeOf(const GatewaySource &source, const QUrl &target)
{
    const auto found = source.sizes.constFind(target.toString(QUrl::FullyEncoded));
    if (found == source.sizes.cend())
        return std::nullopt;
    return found.value();
}

// A size an upstream answer tells. A resource whose size changes under responses already
// announced would be served wrong: an answer that contradicts the size seen before is refused.
void learnSize(GatewaySource &source, const QUrl &target, int64_t size)
{
    const QString key = target.toString(QUrl::FullyEncoded);
    const auto known = source.sizes.constFind(key);
    if (known != source.sizes.cend() && known.value() != size)
        throw UpstreamException(QStringLiteral("upstream size changed"), 502);
    source.sizes.insert(key, size);
}

// A 206 whose body is shorter than its total says the range holds: its total is not believed.
void checkBrought(const UpstreamResponse &answer, int64_t start, int64_t end)
{
    // The range may reach past the resource, so only the part inside the total is required: 800 to
    // 1200 of a total of 1000 needs 200 bytes. An answer without a total passes unchecked.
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
    // The end is exclusive, so a span of exactly one block still counts. Other clients never get a
    // probe range and learn the size through block 0.
    if (clientOf(request) != QLatin1String("extract"))
        return std::nullopt;
    const auto range = boundedRange(request.header("range"));
    // Compared as a difference: a last byte near the 64-bit limit must not wrap into a small span.
    if (!range || range->end - range->start > source.blockSize)
        return std::nullopt;
    return std::pair{range->start, range->end};
}

} // namespace

// Cuts bytes to the exact length of block index, or throws. With blocks of 1000 in a resource of
// 2500, block 2 must bring 500 bytes and block 3 is refused, as nothing of it exists. While the
// size is unknown only a full block passes, so callers learn the size first wherever the answer
// tells it.
QByteArray MediaGateway::checkedBlock(const GatewaySource &source, const QUrl &target, int64_t index,
                                      QByteArray bytes) const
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

// The last block keeps whatever is left: a body of 2500 with blocks of 1000 is stored as 1000,
// 1000 and 500. An empty body stores nothing.
void MediaGateway::storeWholeAsBlocks(const GatewaySource &source, const QUrl &target, const QByteArray &body)
{
    for (int64_t i = 0; i * source.blockSize < body.size(); ++i)
        _put(blockKey(source, target, i), body.mid(i * source.blockSize, source.blockSize));
}

// Whether a block may be fetched yet for this client. An extractor is never held back, and neither
// is anyone while the size, duration or playhead is unknown, since the position cannot be
// estimated then.
bool MediaGateway::blockInWindow(const Exchange &exchange, const GatewaySource &source, const QUrl &target,
                                 int64_t index) const
{
    if (clientOf(exchange->request()) == QLatin1String("extract"))
        return true;
    const auto size = sizeOf(source, target);
    if (!size || !source.duration || !source.playhead)
        return true;
    const int64_t begin = index * source.blockSize;
    // Blocks that begin within the reserve at the end pass wherever the playhead is; a resource no
    // longer than the reserve therefore passes whole.
    if (begin >= *size - kTailReserveBytes)
        return true;
    // A NaN compares false and so counts as outside.
    return double(begin) <= (*source.playhead + kPlayheadWindowSeconds) / *source.duration * double(*size);
}

QCoro::Task<QByteArray> MediaGateway::_block(std::shared_ptr<GatewaySource> source, QUrl target, int64_t index,
                                             bool urgent)
{
    auto self = shared_from_this();
    // The function owns the gateway and the source through shared pointers, so both last as long
    // as _cached keeps it.
    std::function<QCoro::Task<QByteArray>()> fetch
        = [self, source, target, index, urgent] { return fetchBlock(self, source, target, index, urgent); };
    const auto cached = _cached(blockKey(*source, target, index), std::move(fetch));
    co_return co_await cached;
}

// Fetches one block by itself. Everything arrives by value and lives in the coroutine's frame, so
// resuming after an await does not depend on the lambda in _block that started it.
QCoro::Task<QByteArray> MediaGateway::fetchBlock(std::shared_ptr<MediaGateway> self,
                                                 std::shared_ptr<GatewaySource> source, QUrl target, int64_t index,
                                                 bool urgent)
{
    const auto acquired = source->acquire(self->stats, urgent);
    co_await acquired;
    LimiterPlace place(source);
    const int64_t start = index * source->blockSize;
    int64_t end = start + source->blockSize;
    // The last block is asked for only up to the known size: block 2 of a 2500 byte resource with
    // blocks of 1000 becomes 2000 to 2500.
    if (const auto size = sizeOf(*source, target))
        end = std::min(end, *size);
    // A 200 for the range brings the whole resource: taken only when it is no longer than a block.
    const auto fetched = self->_upstream(source, target, source->blockSize, start, end);
    const UpstreamResponse answer = co_await fetched;
    if (answer.status == 200) {
        // The whole resource: every block of it is cached, and this one is cut from the body
        // itself, since the cache may already have let it go again.
        learnSize(*source, target, answer.body.size());
        self->storeWholeAsBlocks(*source, target, answer.body);
        co_return self->checkedBlock(*source, target, index, answer.body.mid(start, source->blockSize));
    }
    if (answer.status == 206) {
        // The size is learned before checkedBlock runs, because a short last block is accepted
        // only against a known size. With no total here and no size from before, the answer is
        // refused, as its block could not be placed in the resource.
        if (answer.total) {
            checkBrought(answer, start, end);
            learnSize(*source, target, *answer.total);
        } else if (!sizeOf(*source, target)) {
            throw UpstreamException(QStringLiteral("upstream size unknown"), 502);
        }
        co_return self->checkedBlock(*source, target, index, answer.body);
    }
    throw statusFailure(answer.status);
}

// Asks upstream for exactly the extractor's range, so that one request both answers the client and
// learns the size. True means the exchange has been answered; false means the caller must still
// serve it, either from a size learned out of a 200 or, when a 206 told no total, after fetching
// block 0. Other statuses throw.
QCoro::Task<bool> MediaGateway::_serveSizeProbe(Exchange exchange, std::shared_ptr<GatewaySource> source, QUrl target,
                                                std::pair<int64_t, int64_t> range)
{
    auto self = shared_from_this();
    const auto acquired = source->acquire(stats, true);
    co_await acquired;
    UpstreamResponse answer;
    {
        LimiterPlace place(source);
        const auto fetched = _upstream(source, target, source->blockSize, range.first, range.second);
        answer = co_await fetched;
    }
    if (answer.status == 200) {
        learnSize(*source, target, answer.body.size());
        storeWholeAsBlocks(*source, target, answer.body);
        co_return false;
    }
    if (answer.status != 206)
        throw statusFailure(answer.status);
    if (!answer.total)
        co_return false;
    // Checked before the size is learned, so a total that the body contradicts is never recorded.
    checkBrought(answer, range.first, range.second);
    learnSize(*source, target, *answer.total);
    QByteArray body = answer.body;
    if (body.size() > range.second - range.first)
        body.truncate(range.second - range.first);
    net::HeaderList headers{{"Accept-Ranges", "bytes"}};
    // The range is built from what came, not from what was asked: 0 to 100 of a 40 byte resource
    // gives bytes 0-39/40. An empty body gets no header, since its last byte would lie before its
    // first.
    if (!body.isEmpty()) {
        headers.emplace_back("Content-Range",
                             "bytes " + QByteArray::number(range.first) + '-'
                                 + QByteArray::number(range.first + body.size() - 1) + '/'
                                 + QByteArray::number(*answer.total));
    }
    exchange->respond(206, headers, body);
    if (exchange->request().method == "GET")
        source->diagnostics.servedBytes += body.size();
    co_return true;
}

// Claims consecutive blocks from first on and fetches them with one upstream request. It stops at
// the first block that is cached or in flight: asked for 4 blocks from 4 with block 6 cached, it
// claims 4 and 5 and returns 2. Zero means the first block was already there.
int64_t MediaGateway::_fetchRun(std::shared_ptr<GatewaySource> source, QUrl target, int64_t first, int64_t count,
                                bool urgent)
{
    std::vector<Completer<QByteArray>> blocks;
    for (int64_t i = first; i < first + count; ++i) {
        const QString key = blockKey(*source, target, i);
        if (_blockIndex.contains(key) || _inFlight.contains(key))
            break;
        Completer<QByteArray> pending;
        // Registered before the fetch starts, so a later run over the same blocks stops here
        // instead of asking upstream twice.
        _inFlight.insert(key, pending.future());
        blocks.push_back(pending);
    }
    if (blocks.empty())
        return 0;
    // Counted before the vector is moved away. The task below is not awaited, so runFetch reports
    // its failures through the blocks' completers and not to this caller.
    const auto taken = int64_t(blocks.size());
    runFetch(shared_from_this(), source, target, first, std::move(blocks), urgent);
    return taken;
}

// Fetches a claimed run as one range, then cuts, stores and completes it block by block. Every
// completer must be settled and every key taken out of _inFlight on each path, or waiters would
// hang and the blocks could not be claimed again.
QCoro::Task<void> MediaGateway::runFetch(std::shared_ptr<MediaGateway> self, std::shared_ptr<GatewaySource> source,
                                         QUrl target, int64_t first, std::vector<Completer<QByteArray>> blocks,
                                         bool urgent)
{
    try {
        const auto acquired = source->acquire(self->stats, urgent);
        co_await acquired;
        LimiterPlace place(source);
        const int64_t start = first * source->blockSize;
        int64_t end = start + source->blockSize * int64_t(blocks.size());
        if (const auto size = sizeOf(*source, target))
            end = std::min(end, *size);
        // The size limit never drops below one block, even when the range does: a final run of 500
        // bytes still allows a full block, so a small resource sent whole as a 200 can be taken.
        const auto fetched = self->_upstream(source, target, std::max(end - start, source->blockSize), start, end);
        const UpstreamResponse answer = co_await fetched;
        QByteArray data;
        if (answer.status == 200) {
            learnSize(*source, target, answer.body.size());
            // From here on data begins at the run's start whichever status came. A start past the
            // body leaves it empty, and the blocks then fail in checkedBlock.
            data = answer.body.mid(std::min<int64_t>(start, answer.body.size()));
        } else if (answer.status == 206) {
            // Unlike fetchBlock, a missing total is no failure here; if no size is known either,
            // checkedBlock lets only full blocks through.
            if (answer.total) {
                checkBrought(answer, start, end);
                learnSize(*source, target, *answer.total);
            }
            data = answer.body;
        } else {
            throw statusFailure(answer.status);
        }
        for (size_t k = 0; k < blocks.size(); ++k) {
            const int64_t index = first + int64_t(k);
            const QString key = blockKey(*source, target, index);
            const int64_t from = std::min<int64_t>(int64_t(k) * source->blockSize, data.size());
            // Caught for each block, so a short one fails only its own waiters. If 2500 bytes come
            // for three blocks of 1000 and no size is known, the first two are stored and the
            // third fails.
            try {
                const QByteArray block = self->checkedBlock(*source, target, index, data.mid(from, source->blockSize));
                self->_put(key, block);
                blocks[k].complete(block);
            } catch (...) {
                blocks[k].completeError(std::current_exception());
            }
        }
    } catch (...) {
        // A failure before the cutting, such as a refused status or a changed size, concerns the
        // whole run, so every block gets the same error.
        for (auto &block : blocks)
            block.completeError(std::current_exception());
    }
    for (int64_t i = first; i < first + int64_t(blocks.size()); ++i)
        self->_inFlight.remove(blockKey(*source, target, i));
}

// Serves one range in stages: learn the size if it is unknown, settle the span and headers, then
// send the body either from one direct upstream read or block by block through the cache. Until
// the head is sent, an upstream failure is thrown to the caller; after that it can only end the
// connection.
QCoro::Task<void> MediaGateway::_serveRanged(Exchange exchange, std::shared_ptr<GatewaySource> source, QUrl target)
{
    auto self = shared_from_this();
    const net::HttpRequest &request = exchange->request();
    const QString client = clientOf(request);
    const bool extract = client == QLatin1String("extract");
    const auto probeRange = boundedProbe(request, *source);

    if (!sizeOf(*source, target)) {
        if (probeRange) {
            const auto probed = _serveSizeProbe(exchange, source, target, *probeRange);
            if (co_await probed)
                co_return;
        }
        // Asked again because a probe that returned false may still have learned the size from a
        // 200; only otherwise is block 0 fetched for it.
        if (!sizeOf(*source, target)) {
            const auto first = _block(source, target, 0);
            co_await first;
        }
    }
    const auto known = sizeOf(*source, target);
    if (!known)
        throw UpstreamException(QStringLiteral("upstream size unknown"), 502);
    const int64_t size = *known;

    net::HeaderList headers{{"Accept-Ranges", "bytes"}};
    const std::optional<ServedSpan> span = answerRange(*exchange, size, headers);
    if (!span)
        co_return;
    const int64_t start = span->start;
    const int64_t end = span->end;
    const int status = span->status;
    // The length is announced without a body, and nothing is fetched beyond what learning the size
    // took.
    if (request.method == "HEAD") {
        exchange->beginStream(status, headers, end - start);
        exchange->finish();
        co_return;
    }
    // The connection ends with this response: the client learns a stopped response from the
    // closed connection, and no half-read body is left in a kept-alive one.
    exchange->closeAfterResponse();
    // The head goes out with the first bytes of the body: a range whose first block does not
    // come is answered with that failure, not with a head that promises bytes.
    bool headSent = false;
    const auto sendHead = [&] {
        if (headSent)
            return;
        headSent = true;
        exchange->beginStream(status, headers, end - start);
    };

    // Only an extractor's read that runs to the end of the resource takes a generation. A newer
    // read of that kind by the same client changes it, and this one then stops at its next check;
    // probes and reads that end earlier neither take a generation nor are stopped by one.
    std::optional<int64_t> watch;
    if (extract && !probeRange && end == size)
        watch = source->bump(client);
    const auto gone = [exchange] { return !exchange->alive(); };
    const auto superseded = [source, watch, client] { return watch && source->generation(client) != *watch; };

    const int64_t began = _clock.monotonicMs();
    int64_t blocks = 0;
    const quint16 port = exchange->peerPort();
    const QString rangeLabel = QString::number(start) + QLatin1Char('-') + QString::number(end);
    const QVariant clientValue = QUrlQuery(QString::fromUtf8(request.query)).hasQueryItem(QStringLiteral("client"))
        ? QVariant(client)
        : QVariant();
    emitEvent(QStringLiteral("gateway_serve_start"),
              {{QStringLiteral("source"), source->id},
               {QStringLiteral("client"), clientValue},
               {QStringLiteral("range"), rangeLabel},
               {QStringLiteral("port"), int(port)}});
    // Sent for completed and abandoned responses. The error paths below do not call it; once the
    // head is out they emit their own events.
    const auto report = [&](bool abandoned) {
        emitEvent(QStringLiteral("gateway_serve"),
                  {{QStringLiteral("source"), source->id},
                   {QStringLiteral("client"), clientValue},
                   {QStringLiteral("port"), int(port)},
                   {QStringLiteral("range"), rangeLabel},
                   {QStringLiteral("blocks"), qint64(blocks)},
                   {QStringLiteral("abandoned"), abandoned},
                   {QStringLiteral("ms"), qint64(_clock.monotonicMs() - began)}});
    };
    // An extractor reading through to the end is the one case that is not urgent; the flag goes
    // down to the source's acquire.
    const bool urgent = !extract || end < size;
    const int64_t blockSize = source->blockSize;
    // The end is exclusive: 0 to 2500 with blocks of 1000 gives 2. For an empty resource the
    // division rounds -1 toward zero and gives 0.
    const int64_t last = (end - 1) / blockSize;

    std::exception_ptr failure;
    bool finished = false;
    try {
        const QString lastKey = blockKey(*source, target, last);
        // A small bounded range inside one block that is neither cached nor in flight is read
        // directly: 1200 to 1300 with blocks of 1000 costs 100 bytes instead of a whole block.
        // What comes is not cached. A range reaching the end takes the block path unless it is a
        // probe.
        if (status == 206 && start < end && (end < size || probeRange) && start / blockSize == last
            && !_blockIndex.contains(lastKey) && !_inFlight.contains(lastKey)) {
            const auto acquired = source->acquire(stats, true);
            co_await acquired;
            UpstreamResponse answer;
            {
                LimiterPlace place(source);
                const auto fetched = _upstream(source, target, source->blockSize, start, end);
                answer = co_await fetched;
            }
            QByteArray body;
            // A 206 body starts at the range and is trimmed to it; a 200 body starts at byte 0, so
            // it must reach the end of the range before the span is cut out.
            if (answer.status == 206 && answer.body.size() >= end - start)
                body = answer.body.left(end - start);
            else if (answer.status == 200 && answer.body.size() >= end)
                body = answer.body.mid(start, end - start);
            else if (answer.status == 206 || answer.status == 200)
                throw UpstreamException(QStringLiteral("upstream short block"));
            else
                throw statusFailure(answer.status);
            sendHead();
            const auto written = exchange->write(body);
            if (co_await written)
                source->diagnostics.servedBytes += body.size();
            blocks = 1;
            report(false);
            finished = true;
        } else {
            for (int64_t i = start / blockSize;; ++i) {
                if (i * blockSize >= end) {
                    sendHead(); // an empty resource has no block to wait for
                    report(false);
                    finished = true;
                    break;
                }
                if (gone() || superseded())
                    break;
                // Called before this block is awaited, so that the block can be part of a run. If
                // it lies outside the window no run claims it, and _block fetches it once the wait
                // below is over.
                prefetch(exchange, source, target, i, last, urgent);
                ++blocks;
                const auto waited = _waitForWindow(
                    exchange, source,
                    [this, exchange, source, target, i] { return blockInWindow(exchange, *source, target, i); },
                    [gone, superseded] { return gone() || superseded(); });
                co_await waited;
                // The wait also ends when the client has gone or was superseded, so both are
                // checked again before anything is fetched.
                if (gone() || superseded())
                    break;
                const auto fetched = _block(source, target, i, urgent);
                const QByteArray bytes = co_await fetched;
                // Trims the first and last blocks to the range: for 1200 to 2500 with blocks of
                // 1000, block 1 gives its bytes 200 to 1000 and block 2 gives 0 to 500.
                const int64_t from = std::max<int64_t>(start - i * blockSize, 0);
                const int64_t to = std::min<int64_t>(end - i * blockSize, bytes.size());
                sendHead();
                if (to > from) {
                    const auto written = exchange->write(bytes.mid(from, to - from));
                    if (co_await written)
                        source->diagnostics.servedBytes += to - from;
                }
            }
        }
    } catch (const UpstreamException &error) {
        // Before the head the request handler answers with the upstream's status.
        if (!headSent)
            throw;
        ++source->diagnostics.gatewayErrors;
        emitEvent(QStringLiteral("gateway_upstream_error"),
                  {{QStringLiteral("error"), firstLine(error.message)},
                   {QStringLiteral("status"), error.status ? QVariant(*error.status) : QVariant()}});
        // The head is out: closing the connection leaves the client a body shorter than announced.
        exchange->finish();
        // This handler has to stand before the one for std::exception, which would otherwise catch
        // logic errors too. They are kept for after the try, where the connection is dropped and
        // the error rethrown even if the head is out.
        co_return;
    } catch (const std::logic_error &) {
        failure = std::current_exception();
    } catch (const std::exception &error) {
        if (!headSent)
            throw;
        ++source->diagnostics.gatewayErrors;
        emitEvent(QStringLiteral("gateway_error"),
                  {{QStringLiteral("error"), firstLine(QString::fromUtf8(error.what()))}});
        exchange->finish();
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        exchange->drop();
        std::rethrow_exception(failure);
    }
    // Reached unfinished only when the loop stopped because the client had gone or a newer read
    // took over; failures have left the method before this.
    if (!finished) {
        ++stats.abandonedResponses;
        report(true);
    }
    // The connection always ends here; a graceful close lets queued bytes reach a client that
    // is still there.
    exchange->finish();
}

// Keeps about three runs in flight or cached from the block being served, and is called again for
// each block so the horizon moves along. With index 10 and runs of 4 the horizon is block 21.
void MediaGateway::prefetch(const Exchange &exchange, const std::shared_ptr<GatewaySource> &source, const QUrl &target,
                            int64_t index, int64_t last, bool urgent)
{
    const int64_t cap = kRunCapBytes / source->blockSize;
    const int64_t run = source->runBlocks(source->policy.duration(policy::app::runLatencyMs), cap);
    const int64_t horizon = std::min(last, index + 3 * run - 1);
    const bool extract = clientOf(exchange->request()) == QLatin1String("extract");
    for (int64_t d = index; d <= horizon;) {
        // Only the first block of each run is tested, so the rest of a run may reach past the
        // window. The first block outside ends the look ahead.
        if (!extract && !blockInWindow(exchange, *source, target, d))
            break;
        // A run is bounded by the last block, not by the horizon: if block 10 is cached, runs
        // start at 11, 15 and 19, and the last one reaches 22. Zero taken means the block is
        // already there, so the loop steps over it.
        const int64_t took = _fetchRun(source, target, d, std::min(run, last - d + 1), urgent);
        d += took > 0 ? took : 1;
    }
}

} // namespace vx
