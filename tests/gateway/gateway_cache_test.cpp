// The block cache and whole resources, through a fake upstream on loopback.
#include "gateway_test_support.h"
#include "base/completer.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::test;

namespace {

// A GET that is started and left running, so that two can overlap or one can be watched while it
// waits. The reply belongs to the manager and goes with it, so the plain pointer is valid as long
// as this object.
struct Pending {
    std::unique_ptr<QNetworkAccessManager> manager = std::make_unique<QNetworkAccessManager>();
    QNetworkReply *reply = nullptr;

    explicit Pending(const QUrl &url)
    {
        // Requests go to loopback and must not be sent through a proxy set on the machine.
        manager->setProxy(QNetworkProxy::NoProxy);
        reply = manager->get(QNetworkRequest(url));
    }
    bool finished() const { return reply->isFinished(); }
    // Zero as long as no status has come, because an unset attribute converts to 0.
    int status() const { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }
};

} // namespace

// With a bound of 10, follows the byte count and the order of use through a replacement, an
// eviction and an entry larger than the bound.
TEST(GatewayCache, StoresReplaceAndEvictDownToTheBound)
{
    FakeClock clock;
    const auto cache = std::make_shared<GatewayCache>(std::make_shared<GatewayContext>(GatewayEvents(), clock));
    cache->setLimit(10);
    cache->put(QStringLiteral("a"), "123456");
    cache->put(QStringLiteral("a"), "1234");
    EXPECT_EQ(cache->cachedBytes(), 4) << "a replaced entry is not counted twice";
    cache->put(QStringLiteral("b"), "123456");
    // 4 + 6 is exactly the bound, which is still allowed, so nothing is evicted.
    EXPECT_EQ(cache->cachedBytes(), 10);
    cache->put(QStringLiteral("a"), "1234"); // used again: now the newest
    // 4 + 6 + 2 is 12, two over. The oldest is now b, since a was stored again, and dropping its 6
    // bytes leaves 6.
    cache->put(QStringLiteral("c"), "12");
    EXPECT_FALSE(cache->isCached(QStringLiteral("b")));
    EXPECT_TRUE(cache->isCached(QStringLiteral("a")));
    cache->put(QStringLiteral("huge"), QByteArray(30, 'x'));
    EXPECT_EQ(cache->cachedEntries(), 1) << "an oversized entry stays, alone";
    EXPECT_TRUE(cache->isCached(QStringLiteral("huge")));
    // The oversized entry is spared only while it is the newest; any later store makes it the one
    // to go.
    cache->put(QStringLiteral("next"), "1");
    EXPECT_FALSE(cache->isCached(QStringLiteral("huge")));
}

// A lowered bound holds at once, not only from the next store: a gateway told to keep less lets
// go of the least recently used entries now, and the newest one stays even when it alone is over.
TEST(GatewayCache, ALoweredBoundLetsTheOldestGoAtOnce)
{
    FakeClock clock;
    const auto cache = std::make_shared<GatewayCache>(std::make_shared<GatewayContext>(GatewayEvents(), clock));
    cache->setLimit(100);
    cache->put(QStringLiteral("a"), "1234");
    cache->put(QStringLiteral("b"), "1234");
    cache->put(QStringLiteral("c"), "1234");
    // A hit counts as a use and moves a behind c. The fetch given here would return nothing, so
    // getting 1234 also proves that it was not asked.
    const QByteArray used
        = runTask(cache->cached(QStringLiteral("a"), [](std::shared_ptr<FetchReaders>) -> QCoro::Task<QByteArray> { co_return QByteArray(); }));
    EXPECT_EQ(used, "1234");

    // The order is now b, c, a with 12 bytes in all. Dropping b brings it to 8, which fits.
    cache->setLimit(8);
    EXPECT_EQ(cache->cachedBytes(), 8);
    EXPECT_FALSE(cache->isCached(QStringLiteral("b"))) << "the least recently used goes first";
    EXPECT_TRUE(cache->isCached(QStringLiteral("c")));
    EXPECT_TRUE(cache->isCached(QStringLiteral("a")));

    // c goes, and a stays although its 4 bytes are over the bound of 1.
    cache->setLimit(1);
    EXPECT_EQ(cache->cachedEntries(), 1);
    EXPECT_TRUE(cache->isCached(QStringLiteral("a"))) << "the newest stays, alone";

    cache->setLimit(100);
    EXPECT_TRUE(cache->isCached(QStringLiteral("a"))) << "a raised bound lets nothing go";
}

// An answer that shares an entry's very bytes costs no memory of its own; an equal copy does, and
// so do the bytes of an entry let go, evicted or replaced.
TEST(GatewayCache, KeepsOnlyTheBuffersOfItsEntries)
{
    FakeClock clock;
    const auto cache = std::make_shared<GatewayCache>(std::make_shared<GatewayContext>(GatewayEvents(), clock));
    cache->setLimit(8);
    // Each array has a buffer of its own, and storing it shares that buffer instead of copying it.
    // The test can thus ask about the very bytes an entry holds.
    const QByteArray a("aaaa");
    const QByteArray b("bbbb");
    const QByteArray c("cccc");
    cache->put(QStringLiteral("a"), a);
    cache->put(QStringLiteral("b"), b);
    EXPECT_TRUE(cache->keeps(a));
    EXPECT_TRUE(cache->keeps(b));
    // The content matches but the buffer is another, so the comparison has to be by address and
    // not by value.
    EXPECT_FALSE(cache->keeps(QByteArray("aaaa"))) << "an equal copy";
    EXPECT_FALSE(cache->keeps(QByteArray()));

    // A third block of 4 bytes is over the bound of 8, and a is the oldest.
    cache->put(QStringLiteral("c"), c);
    EXPECT_FALSE(cache->keeps(a)) << "evicted";
    // Two keys now hold the same buffer, so letting one of them go must not make the cache forget
    // it.
    cache->put(QStringLiteral("b"), c);
    EXPECT_FALSE(cache->keeps(b)) << "replaced";
    EXPECT_TRUE(cache->keeps(c)) << "still kept by the other key";
    // The key c goes as the older one; the buffer is still held under b.
    cache->setLimit(4);
    EXPECT_TRUE(cache->keeps(c)) << "the newest stays";
    // With room for one block only, this store drops b, the last key that held the buffer.
    cache->put(QStringLiteral("a"), a);
    EXPECT_FALSE(cache->keeps(c)) << "both keys let go";
}

// A segment in flight gathers its body in memory all the same: the cache makes room for each one
// fetched at once, as large as the last that came, and counts the body itself once it lands, or
// nothing if it fails.
TEST(GatewayCache, SegmentsInFlightTakeTheRoomTheLastOneTook)
{
    FakeClock clock;
    const auto cache = std::make_shared<GatewayCache>(std::make_shared<GatewayContext>(GatewayEvents(), clock));
    // Room for four of the 4-byte entries used here.
    cache->setLimit(16);
    // One completer per fetch, in the order started: index 0 is first, 1 is key, and the segments
    // follow from 2. The coroutines hold copies, so the vector may grow while they wait.
    std::vector<Completer<QByteArray>> upstream;
    std::vector<QCoro::Task<QByteArray>> waiting;
    const auto start = [&](const QString &key, bool segment) {
        upstream.emplace_back();
        waiting.push_back(cache->cached(
            key,
            [answer = upstream.back()](std::shared_ptr<FetchReaders>) -> QCoro::Task<QByteArray> {
                // The capture is read before the coroutine first suspends. From then on it uses
                // only the future in its own frame and no longer depends on the lambda object.
                auto future = answer.future();
                co_return co_await future;
            },
            segment));
    };

    start(QStringLiteral("first"), true);
    EXPECT_EQ(cache->pendingBytes(), 0) << "no size known yet";
    // These 4 bytes become the size assumed for the segments that follow.
    upstream[0].complete("1111");
    ASSERT_TRUE(waitUntil([&] { return cache->isCached(QStringLiteral("first")); }));
    cache->put(QStringLiteral("a"), "aaaa");
    cache->put(QStringLiteral("b"), "bbbb");

    start(QStringLiteral("key"), false);
    EXPECT_EQ(cache->pendingBytes(), 0) << "not a segment";
    // One segment more than may be fetched at once. Room is made for three of 4 bytes, which is 12
    // of the 16, so 12 bytes of entries must shrink to 4: first and a go, and b stays.
    for (int i = 0; i < kSourceFetchLimit + 1; ++i)
        start(QStringLiteral("seg%1").arg(i), true);
    EXPECT_EQ(cache->pendingBytes(), kSourceFetchLimit * 4) << "only so many are fetched at once";
    EXPECT_FALSE(cache->isCached(QStringLiteral("a")));
    EXPECT_FALSE(cache->isCached(QStringLiteral("first")));
    EXPECT_TRUE(cache->isCached(QStringLiteral("b")));

    // Starts at 2 to fail just the segments and leave the key's fetch, index 1, waiting.
    for (size_t i = 2; i < upstream.size(); ++i)
        upstream[i].completeError(std::make_exception_ptr(std::runtime_error("gone")));
    // A failed segment gives back its room and stores nothing.
    ASSERT_TRUE(waitUntil([&] { return cache->pendingBytes() == 0; }));
    upstream[1].complete("key");
    ASSERT_TRUE(waitUntil([&] { return cache->isCached(QStringLiteral("key")); }));
    // 4 bytes of b and 3 of the key.
    EXPECT_EQ(cache->cachedBytes(), 7) << "b and the key";
}

// An entry let go, evicted or replaced, gives its buffer back for the next blocks fetched, unless
// a response still holds its bytes.
TEST(GatewayCache, EntriesLetGoGiveTheirBuffersBackUnlessStillHeld)
{
    constexpr qsizetype kMiB = 1 << 20;
    FakeClock clock;
    const auto pool = std::make_shared<BlockBuffers>(16 * kMiB, 60000, 0);
    const auto cache = std::make_shared<GatewayCache>(std::make_shared<GatewayContext>(GatewayEvents(), clock), pool);
    // Room for two of the 2 MiB blocks, so each third one pushes out the oldest.
    cache->setLimit(4 * kMiB);
    // Blocks as the transport gathers them, made before any is let go.
    QHash<char, QByteArray> blocks;
    for (const char fill : {'a', 'b', 'c', 'd', 'e', 'E'}) {
        // All six are taken up front. Taking one later could draw on a buffer that was just given
        // back and upset the ready count.
        blocks[fill] = pool->take(2 * kMiB);
        blocks[fill].fill(fill, 2 * kMiB);
    }
    // Taking the block out of the hash hands its only reference to the cache. A copy left behind
    // would keep the buffer shared, and it could not be given back.
    const auto put = [&](const char *key, char fill) { cache->put(QString::fromLatin1(key), blocks.take(fill)); };
    put("a", 'a');
    put("b", 'b');
    put("c", 'c');
    EXPECT_EQ(pool->readyCount(), 1) << "a, evicted";

    // This copy shares the buffer of b, as a response being sent would. The hit also makes b the
    // newest, which is why c goes next.
    const QByteArray beingSent
        = runTask(cache->cached(QStringLiteral("b"), [](std::shared_ptr<FetchReaders>) -> QCoro::Task<QByteArray> { co_return QByteArray(); }));
    put("d", 'd');
    EXPECT_EQ(pool->readyCount(), 2) << "c, evicted";
    // The order was b, d, so b is evicted, but its buffer is still held by beingSent and the ready
    // count stays at 2.
    put("e", 'e');
    EXPECT_EQ(pool->readyCount(), 2) << "b is still being sent";
    // The bytes are intact: the buffer was not handed out again under the response.
    EXPECT_TRUE(beingSent == QByteArray(2 * kMiB, 'b'));
    // Same key, another block: the old e is let go by the replacement, and d stays since the total
    // has not grown.
    put("e", 'E');
    EXPECT_EQ(pool->readyCount(), 3) << "e, replaced";
}

// Two requests for one resource cause a single upstream request, whether it succeeds or fails, and
// both clients get its outcome.
TEST(GatewayCache, ConcurrentRequestsShareOneFetchAndItsFailure)
{
    FakeUpstream upstream;
    upstream.setFile(QStringLiteral("seg0.ts"), QByteArray(5000, 's'));
    FakeUpstream::Behaviour slow;
    // The delay keeps the first fetch in flight long enough for the second request to join it.
    slow.delayMs = 300;
    upstream.setBehaviour(QStringLiteral("seg0.ts"), slow);
    FakeUpstream::Behaviour failing;
    failing.delayMs = 300;
    // Only the first request meets the 404; the next one gets the file set below, as the end of
    // the test relies on.
    failing.statuses = {404};
    upstream.setBehaviour(QStringLiteral("gone.ts"), failing);
    upstream.setFile(QStringLiteral("gone.ts"), "back again");

    GatewayHarness harness;
    const auto source = harness.addSource(QStringLiteral("s"), upstream.url(QStringLiteral("seg0.ts")));
    const QUrl url = harness.urlOf(source, upstream.url(QStringLiteral("seg0.ts")), QStringLiteral("seg.ts"));
    Pending a(url), b(url);
    ASSERT_TRUE(waitUntil([&] { return a.finished() && b.finished(); }));
    EXPECT_EQ(a.reply->readAll().size(), 5000);
    EXPECT_EQ(b.reply->readAll().size(), 5000);
    EXPECT_EQ(upstream.requests(QStringLiteral("seg0.ts")), 1);
    // Joining a fetch in flight is not counted as a hit. The request after it, served from the
    // stored copy, is.
    EXPECT_EQ(harness.gateway->stats().cacheHits, 0);
    EXPECT_EQ(fetchUrl(url).body.size(), 5000);
    EXPECT_EQ(harness.gateway->stats().cacheHits, 1);

    const QUrl gone = harness.urlOf(source, upstream.url(QStringLiteral("gone.ts")), QStringLiteral("seg.ts"));
    Pending c(gone), d(gone);
    ASSERT_TRUE(waitUntil([&] { return c.finished() && d.finished(); }));
    EXPECT_EQ(c.status(), 404);
    EXPECT_EQ(d.status(), 404);
    EXPECT_EQ(upstream.requests(QStringLiteral("gone.ts")), 1);
    EXPECT_EQ(harness.log->last(QStringLiteral("gateway_upstream_error")).value("status").toInt(), 404);
    EXPECT_EQ(fetchUrl(gone).body, "back again") << "a failure leaves nothing cached";
    EXPECT_EQ(upstream.requests(QStringLiteral("gone.ts")), 2);
}

// A player's request for a segment too far ahead of the playhead is held back until the playhead
// comes near enough.
TEST(GatewayCache, PlaybackWaitsForThePlayheadWindow)
{
    FakeUpstream upstream;
    upstream.setFile(QStringLiteral("late.ts"), "late segment");
    upstream.setFile(QStringLiteral("left.ts"), "left behind");
    GatewayHarness harness;
    const QUrl late = upstream.url(QStringLiteral("late.ts"));
    const QUrl left = upstream.url(QStringLiteral("left.ts"));
    const auto source = harness.addSource(QStringLiteral("s"), late);
    // The key is the fully encoded URL of the segment, and the value is its start on the timeline
    // of the playhead.
    source->segmentStarts.insert(late.toString(QUrl::FullyEncoded), 80);
    source->segmentStarts.insert(left.toString(QUrl::FullyEncoded), 80);
    source->playhead = 0;

    EXPECT_EQ(fetchUrl(harness.urlOf(source, late, QStringLiteral("seg.ts"), QStringLiteral("client=extract"))).body,
              "late segment")
        << "the extractor never waits";
    EXPECT_EQ(harness.gateway->stats().throttledRequests, 0);

    Pending waiting(harness.urlOf(source, late, QStringLiteral("seg.ts"), QStringLiteral("client=player")));
    ASSERT_TRUE(waitUntil([&] { return harness.gateway->stats().throttledRequests == 1; }));
    // The segment at 80 was held back with the playhead at 0. At 5 it is 75 ahead, and that is
    // near enough.
    source->playhead = 5;
    ASSERT_TRUE(waitUntil([&] { return waiting.finished(); }));
    EXPECT_EQ(waiting.reply->readAll(), "late segment");
    // The wait looks at the playhead again and again, but the count goes up only when it begins.
    EXPECT_EQ(harness.gateway->stats().throttledRequests, 1) << "counted once per request";

    // A waiting request whose client went away stops waiting and fetches nothing.
    source->playhead = 0;
    {
        // This URL names no client, and its request is held back like the player's.
        RawClient client(harness.urlOf(source, left, QStringLiteral("seg.ts")));
        ASSERT_TRUE(waitUntil([&] { return harness.gateway->stats().throttledRequests == 2; }));
        client.close();
    }
    // Give the poll time to see the closed connection before the window opens.
    const QDeadlineTimer settle(1500);
    // The result is not needed: the call only keeps the event loop turning until the 1500 ms have
    // passed.
    waitUntil([&] { return settle.hasExpired(); });
    // 80 is now only 70 ahead, so the playhead no longer holds the request back. What stops the
    // fetch is that the client has gone.
    source->playhead = 10;
    const QDeadlineTimer after(1500);
    waitUntil([&] { return after.hasExpired(); });
    EXPECT_EQ(upstream.requests(QStringLiteral("left.ts")), 0);
}

// A ranged read by the extractor goes upstream as that same range. When the upstream sends the
// whole file instead, the range is cut from it and the whole is kept.
TEST(GatewayCache, BoundedExtractReadsProbeUpstream)
{
    FakeUpstream upstream;
    QByteArray segment(1000, '\0');
    // The pattern repeats only after 251 bytes, so a slice of 100 bytes taken from a slightly
    // wrong offset would not compare equal.
    for (int i = 0; i < segment.size(); ++i)
        segment[i] = char(i % 251);
    upstream.setFile(QStringLiteral("p.ts"), segment);
    upstream.setFile(QStringLiteral("whole.ts"), segment);
    FakeUpstream::Behaviour ignoring;
    ignoring.ranges = FakeUpstream::Ranges::ignored;
    upstream.setBehaviour(QStringLiteral("whole.ts"), ignoring);
    GatewayHarness harness;
    const auto source = harness.addSource(QStringLiteral("s"), upstream.url(QStringLiteral("p.ts")));

    const Fetched probed = fetchUrl(
        harness.urlOf(source, upstream.url(QStringLiteral("p.ts")), QStringLiteral("seg.ts"), "client=extract"),
        "bytes=100-199");
    EXPECT_EQ(probed.status, 206);
    EXPECT_EQ(probed.headers.value("content-range"), "bytes 100-199/1000");
    // Both ends of a byte range are included, so 100-199 is 100 bytes starting at offset 100.
    EXPECT_EQ(probed.body, segment.mid(100, 100));
    EXPECT_EQ(upstream.rangesAsked(QStringLiteral("p.ts")), QList<QByteArray>{"bytes=100-199"});

    const QUrl whole
        = harness.urlOf(source, upstream.url(QStringLiteral("whole.ts")), QStringLiteral("seg.ts"), "client=extract");
    const Fetched cut = fetchUrl(whole, "bytes=100-199");
    EXPECT_EQ(cut.status, 206);
    EXPECT_EQ(cut.body, segment.mid(100, 100));
    // Another range of the same file is cut from the stored copy, so the upstream still sees one
    // request.
    EXPECT_EQ(fetchUrl(whole, "bytes=0-9").body, segment.left(10));
    EXPECT_EQ(upstream.requests(QStringLiteral("whole.ts")), 1) << "the whole copy was cached";
}

// The playlist has to be fetched through the gateway first, as that is where it learns the order
// and the start times of the segments.
TEST(GatewayCache, ServingASegmentFetchesTheNextTwo)
{
    FakeUpstream upstream;
    QByteArray playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:6\n";
    for (int i = 0; i < 5; ++i) {
        playlist += "#EXTINF:6.0,\nseg" + QByteArray::number(i) + ".ts\n";
        upstream.setFile(QStringLiteral("seg%1.ts").arg(i), "segment " + QByteArray::number(i));
    }
    playlist += "#EXT-X-ENDLIST\n";
    upstream.setFile(QStringLiteral("index.m3u8"), playlist);
    GatewayHarness harness;
    const auto source = harness.addSource(QStringLiteral("s"), upstream.url(QStringLiteral("index.m3u8")));
    const Fetched rewritten
        = fetchUrl(harness.urlOf(source, upstream.url(QStringLiteral("index.m3u8")), QStringLiteral("index.m3u8")));
    ASSERT_EQ(rewritten.status, 200);
    const QList<QByteArray> lines = rewritten.body.split('\n');
    const QUrl first(QString::fromUtf8(lines.at(3)));
    EXPECT_EQ(fetchUrl(first).body, "segment 0");
    // The fetches ahead run after the answer to the client, so the test has to wait for the second
    // of them.
    ASSERT_TRUE(waitUntil([&] { return upstream.requests(QStringLiteral("seg2.ts")) == 1; }));
    EXPECT_EQ(upstream.requests(QStringLiteral("seg1.ts")), 1);
    EXPECT_EQ(upstream.requests(QStringLiteral("seg3.ts")), 0);
    // Two segments of 6 seconds come before seg2.ts, so it starts at 12.
    EXPECT_EQ(source->segmentStarts.value(upstream.url(QStringLiteral("seg2.ts")).toString()), 12);
}

// Both files are one byte over the limit for keys, so the only thing that tells them apart is the
// kind they are asked for as.
TEST(GatewayCache, WholeResourcesAreHeldToTheLimitOfTheirKind)
{
    FakeUpstream upstream;
    upstream.setFile(QStringLiteral("big.key"), QByteArray(kWholeKeyLimit + 1, 'k'));
    upstream.setFile(QStringLiteral("seg.ts"), QByteArray(kWholeKeyLimit + 1, 's'));
    GatewayHarness harness;
    const auto source = harness.addSource(QStringLiteral("s"), upstream.url(QStringLiteral("seg.ts")));
    // The kind is the name at the end of the gateway's URL and is given apart from the upstream
    // path: big.key is asked for as key.bin.
    const auto serve = [&](const QString &path, const QString &kind) {
        return fetchUrl(harness.urlOf(source, upstream.url(path), kind)).status;
    };
    // The upstream itself answered well; the 502 is the gateway's own, and the log names the size
    // as the reason.
    EXPECT_EQ(serve(QStringLiteral("big.key"), QStringLiteral("key.bin")), 502);
    EXPECT_EQ(harness.log->last(QStringLiteral("gateway_upstream_error")).value("error").toString(),
              QStringLiteral("upstream answer too large"));
    EXPECT_EQ(serve(QStringLiteral("seg.ts"), QStringLiteral("seg.ts")), 200) << "a segment may be larger";
}
