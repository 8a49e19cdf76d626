// Each responder alone: a bare HTTP server hands every exchange to one responder, over a real
// cache and fetcher whose upstream is a transport answering from bytes held in the test.
#include "gateway_test_support.h"

#include "base/spawn.h"

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::test;

namespace {

// Answers at once from `bytes`: a 206 with its total for a range, or (ignoring ranges) the whole
// body with 200; `status` other than 0 answers that status instead; a range comes `shortBy`
// bytes short of what it asked. Records the ranges asked.
class HeldTransport final : public UpstreamTransport {
public:
    QCoro::Task<UpstreamResponse> fetchBefore(QUrl, int64_t, std::optional<int64_t> start, std::optional<int64_t> end,
                                              int64_t) override
    {
        asked.emplace_back(start, end);
        if (status != 0)
            co_return UpstreamResponse{status, "refused", std::nullopt};
        if (ignoreRanges || !start)
            co_return UpstreamResponse{200, bytes, std::nullopt};
        const int64_t to = std::min<int64_t>(end.value_or(bytes.size()), bytes.size()) - shortBy;
        co_return UpstreamResponse{206, bytes.mid(*start, to - *start),
                                   totalKnown ? std::optional<int64_t>(bytes.size()) : std::nullopt};
    }
    QString name() const override { return QStringLiteral("held"); }
    bool usingFallback() const override { return false; }

    QByteArray bytes;
    bool ignoreRanges = false;
    bool totalKnown = true;
    int status = 0;
    int64_t shortBy = 0;
    std::vector<std::pair<std::optional<int64_t>, std::optional<int64_t>>> asked;
};

// What a request handler does around a responder: a failure before any answer becomes the
// upstream's status (else 502), and the exchange is finished.
struct Rig {
    std::shared_ptr<GatewayEventLog> log = std::make_shared<GatewayEventLog>();
    std::shared_ptr<GatewayContext> context = std::make_shared<GatewayContext>(sinkInto(log), systemClock());
    std::shared_ptr<GatewayCache> cache = std::make_shared<GatewayCache>(context);
    std::shared_ptr<UpstreamFetcher> fetcher = std::make_shared<UpstreamFetcher>(context);
    std::shared_ptr<HeldTransport> transport = std::make_shared<HeldTransport>();
    std::shared_ptr<GatewaySource> source;
    const QUrl target{QStringLiteral("http://up.example/media/file.bin")};
    std::function<QCoro::Task<void>(std::shared_ptr<net::HttpExchange>)> serve;
    net::HttpServer server;

    explicit Rig(int64_t blockSize, const net::HttpLimits &limits = {})
        : server([this](std::shared_ptr<net::HttpExchange> exchange) { spawn(handle(this, exchange)); }, limits)
    {
        GatewaySourceOptions options;
        options.id = QStringLiteral("s");
        options.transport = transport;
        options.blockSize = blockSize;
        source = std::make_shared<GatewaySource>(std::move(options), systemClock());
        server.listen();
    }

    static QCoro::Task<void> handle(Rig *rig, std::shared_ptr<net::HttpExchange> exchange)
    {
        std::optional<int> failed;
        try {
            const auto served = rig->serve(exchange);
            co_await served;
        } catch (const UpstreamException &error) {
            failed = error.status.value_or(502);
        } catch (const std::exception &) {
            failed = 502;
        }
        if (failed)
            exchange->respond(*failed, {}, {});
        exchange->finish();
    }

    QUrl url(const QString &query = QStringLiteral("client=extract")) const
    {
        QUrl address(QStringLiteral("http://127.0.0.1:%1/r").arg(server.port()));
        address.setQuery(query);
        return address;
    }
};

QByteArray counting(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i % 251);
    return bytes;
}

} // namespace

// The blocks a run brings are cut from one answer; each must hold exactly its own bytes, the
// short last block included, whichever way the upstream answers.
TEST(RangedResponder, EachCachedBlockHoldsExactlyItsBytes)
{
    struct Case {
        const char *name;
        bool ignoreRanges;
        QByteArray range;
    };
    const Case cases[] = {
        {"ranges honoured, whole read", false, {}},
        {"ranges honoured, read from inside block 1", false, "bytes=1500-"},
        {"whole body for every range", true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(1000);
        const auto responder = std::make_shared<RangedResponder>(rig.context, rig.cache, rig.fetcher);
        rig.serve = [&](auto exchange) { return responder->serve(exchange, rig.source, rig.target); };
        rig.transport->bytes = counting(3500);
        rig.transport->ignoreRanges = c.ignoreRanges;
        rig.source->sizes.insert(rig.target.toString(QUrl::FullyEncoded), 3500);

        const Fetched got = fetchUrl(rig.url(), c.range);
        const int64_t from = c.range.isEmpty() ? 0 : 1500;
        EXPECT_TRUE(got.body == rig.transport->bytes.mid(from)) << got.body.size();
        for (int64_t i = from / 1000; i < 4; ++i) {
            const QString key = GatewayCache::blockKey(*rig.source, rig.target, i);
            ASSERT_TRUE(rig.cache->isCached(key)) << i;
            const auto block = runTask(rig.cache->cached(key, [](std::shared_ptr<FetchReaders>) -> QCoro::Task<QByteArray> { co_return {}; }));
            EXPECT_TRUE(block == rig.transport->bytes.mid(i * 1000, 1000)) << "block " << i;
        }
    }
}

// Before the head the failure goes back to the handler with the upstream's status; after it,
// the responder closes the response short and counts the error itself.
TEST(RangedResponder, AFailureIsTheHandlersBeforeTheHeadAndEndsTheBodyAfterIt)
{
    Rig rig(1000);
    const auto responder = std::make_shared<RangedResponder>(rig.context, rig.cache, rig.fetcher);
    rig.serve = [&](auto exchange) { return responder->serve(exchange, rig.source, rig.target); };
    rig.transport->bytes = counting(3000);
    rig.transport->status = 404;
    EXPECT_EQ(fetchUrl(rig.url()).status, 404);
    EXPECT_EQ(rig.source->diagnostics.gatewayErrors, 0) << "the handler counts what it answers";

    // Block 0 is cached and the size known; the blocks after it come back short.
    rig.transport->status = 0;
    rig.source->sizes.insert(rig.target.toString(QUrl::FullyEncoded), 3000);
    rig.cache->put(GatewayCache::blockKey(*rig.source, rig.target, 0), rig.transport->bytes.left(1000));
    rig.transport->shortBy = 100;
    RawClient client(rig.url());
    ASSERT_TRUE(waitUntil([&] { return client.ended; }));
    EXPECT_TRUE(client.received.startsWith("HTTP/1.1 200"));
    EXPECT_TRUE(client.received.contains("Content-Length: 3000"));
    EXPECT_TRUE(client.received.endsWith(counting(1000))) << "the body stops after the block that came";
    EXPECT_EQ(rig.source->diagnostics.gatewayErrors, 1);
    EXPECT_EQ(rig.log->last(QStringLiteral("gateway_upstream_error")).value("error").toString(),
              QStringLiteral("upstream short block"));
    EXPECT_FALSE(rig.cache->isCached(GatewayCache::blockKey(*rig.source, rig.target, 1)));
}

// An extractor's bounded read of a resource not yet cached is one exact request; a partial
// answer is served and never stands in the cache for the whole, a whole one is cached.
TEST(WholeResponder, ABoundedReadCachesOnlyAWholeAnswer)
{
    Rig rig(1000);
    const auto responder = std::make_shared<WholeResponder>(rig.context, rig.cache, rig.fetcher);
    rig.serve = [&](auto exchange) { return responder->serve(exchange, rig.source, rig.target, kWholeSegmentLimit); };
    rig.transport->bytes = counting(800);
    rig.transport->totalKnown = false;
    const QString whole = GatewayCache::wholeKey(*rig.source, rig.target);

    const Fetched part = fetchUrl(rig.url(), "bytes=100-199");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.headers.value("content-range"), "bytes 100-199/*");
    EXPECT_TRUE(part.body == rig.transport->bytes.mid(100, 100));
    EXPECT_FALSE(rig.cache->isCached(whole));

    rig.transport->ignoreRanges = true;
    const Fetched cut = fetchUrl(rig.url(), "bytes=700-");
    EXPECT_EQ(cut.headers.value("content-range"), "bytes 700-799/800");
    EXPECT_TRUE(cut.body == rig.transport->bytes.mid(700));
    EXPECT_TRUE(rig.cache->isCached(whole));
    const size_t asked = rig.transport->asked.size();
    EXPECT_TRUE(fetchUrl(rig.url(), "bytes=0-9").body == rig.transport->bytes.left(10));
    EXPECT_EQ(rig.transport->asked.size(), asked) << "served from the cache";
}

// A player paused inside a whole segment for far longer than a head may take, with the segment
// far larger than the socket buffers, gets all of it when it reads on.
TEST(WholeResponder, APlayerPausedInsideASegmentGetsAllOfItWhenItReadsOn)
{
    net::HttpLimits limits;
    limits.headTimeoutMs = 200;
    limits.idleTimeoutMs = 600'000;
    limits.writeHighWater = 64 * 1024;
    Rig rig(1 << 20, limits);
    const auto responder = std::make_shared<WholeResponder>(rig.context, rig.cache, rig.fetcher);
    rig.serve = [&](auto exchange) { return responder->serve(exchange, rig.source, rig.target, kWholeSegmentLimit); };
    rig.transport->bytes = counting(24 * 1024 * 1024);

    QTcpSocket player;
    player.setReadBufferSize(64 * 1024);
    player.connectToHost(QHostAddress::LocalHost, rig.server.port());
    ASSERT_TRUE(waitUntil([&] { return player.state() == QAbstractSocket::ConnectedState; }));
    player.write("GET /r HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray received;
    ASSERT_TRUE(waitUntil([&] {
        received += player.read(4096);
        return received.contains("\r\n\r\n");
    }));
    // Paused: nothing more is read for ten head time-outs.
    waitUntil([] { return false; }, std::chrono::milliseconds(10 * limits.headTimeoutMs));
    ASSERT_EQ(player.state(), QAbstractSocket::ConnectedState);

    player.setReadBufferSize(0);
    const qsizetype headEnd = received.indexOf("\r\n\r\n") + 4;
    const qsizetype total = headEnd + rig.transport->bytes.size();
    ASSERT_TRUE(waitUntil([&] {
        received += player.readAll();
        return received.size() >= total || player.state() != QAbstractSocket::ConnectedState;
    }));
    received += player.readAll();
    EXPECT_TRUE(received.startsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(received.size(), total);
    EXPECT_TRUE(received.mid(headEnd) == rig.transport->bytes);
    EXPECT_EQ(player.state(), QAbstractSocket::ConnectedState) << "kept alive for the next segment";
}

// The rewritten playlist leads through the gateway's own addresses with the kind of each entry
// and only the query that concerns what follows; the segment timeline is learned on the way.
TEST(PlaylistResponder, RewritesThroughTheGatewayAndLearnsTheTimeline)
{
    Rig rig(1000);
    std::vector<std::pair<QString, QString>> mapped; // kind, query
    const auto responder = std::make_shared<PlaylistResponder>(
        rig.context, rig.cache, rig.fetcher,
        [&](const std::shared_ptr<GatewaySource> &, const QUrl &target, const QString &kind, const QString &query) {
            mapped.emplace_back(kind, query);
            return QUrl(QStringLiteral("http://gw/") + target.path().mid(1));
        });
    const QUrl playlist(QStringLiteral("http://up.example/hls/index.m3u8"));
    rig.serve = [&](auto exchange) { return responder->serve(exchange, rig.source, playlist); };
    rig.transport->bytes = "\n#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\"\n"
                           "#EXTINF:6.0,\na.ts\n#EXTINF:4.5,\nb.m4s\n#EXT-X-ENDLIST\n";
    rig.transport->ignoreRanges = true;

    const Fetched got = fetchUrl(rig.url(QStringLiteral("client=extract&variant=highest&subtitles=1")));
    EXPECT_EQ(got.status, 200);
    EXPECT_TRUE(got.body.contains("\nhttp://gw/hls/a.ts\n")) << got.body.constData();
    EXPECT_TRUE(got.body.contains("\nhttp://gw/hls/b.m4s\n"));
    const std::vector<std::pair<QString, QString>> expected{
        {QStringLiteral("key.bin"), QStringLiteral("client=extract&variant=highest")},
        {QStringLiteral("seg.ts"), QStringLiteral("client=extract&variant=highest")},
        {QStringLiteral("seg.m4s"), QStringLiteral("client=extract&variant=highest")},
    };
    EXPECT_EQ(mapped, expected);
    EXPECT_EQ(rig.source->segmentStarts.value(QStringLiteral("http://up.example/hls/b.m4s")), 6.0);
    EXPECT_EQ(rig.source->nextSegment.value(QStringLiteral("http://up.example/hls/a.ts")),
              QStringLiteral("http://up.example/hls/b.m4s"));

    rig.transport->bytes = "<html>not found</html>";
    const QUrl other(QStringLiteral("http://up.example/hls/other.m3u8"));
    rig.serve = [&](auto exchange) { return responder->serve(exchange, rig.source, other); };
    EXPECT_EQ(fetchUrl(rig.url()).status, 502);
}
