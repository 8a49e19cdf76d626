// Ranged media in 1 MiB blocks over the 10 MiB counting fixture.
#include "gateway_test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace vx;
using namespace vx::test;

namespace {

// Block n covers bytes n * 1048576 to (n + 1) * 1048576 - 1, so block 0 ends at 1048575 and block
// 9 at 10485759, the fixture's last byte. The 64-bit type keeps products such as 10 * kMiB in 64
// bits.
constexpr int64_t kMiB = 1 << 20;

// GoogleTest builds a new fixture for each test, so request counts, logs, cached blocks and
// learned sizes start afresh. Members are destroyed in reverse order: the harness, declared after
// the upstream, goes while the upstream it fetches from still exists.
class GatewayRanged : public ::testing::Test {
protected:
    void SetUp() override
    {
        VX_REQUIRE_FIXTURE("blob10m.bin");
        blob = blob10m();
        // The ranges and totals expected below are written out for exactly 10485760 bytes. A fatal
        // failure in SetUp keeps the test body from running on a file of another length.
        ASSERT_EQ(blob.size(), 10 * kMiB);
        upstream.setFile(QStringLiteral("blob"), blob);
        origin = upstream.url(QStringLiteral("blob"));
        source = harness.addSource(QStringLiteral("s"), origin, kMiB);
    }

    // The query tells the gateway which client is asking, "client=player" or "client=extract";
    // left empty, the request names none.
    QUrl url(const QString &query = {}) { return harness.urlOf(source, origin, QStringLiteral("media"), query); }

    QByteArray blob;
    FakeUpstream upstream;
    GatewayHarness harness;
    QUrl origin;
    std::shared_ptr<GatewaySource> source;
};

} // namespace

// The order matters: the whole read fills the cache, and the partial read after it must be
// answered without a new upstream request.
TEST_F(GatewayRanged, AWholeReadLearnsTheSizeAndStreamsEveryBlock)
{
    const Fetched whole = fetchUrl(url(QStringLiteral("client=player")));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.headers.value("content-length"), QByteArray::number(10 * kMiB));
    EXPECT_EQ(whole.headers.value("connection").toLower(), "close");
    EXPECT_TRUE(whole.body == blob);
    // The size is not known yet, so the first request asks for block 0 and the total is learned
    // from its answer.
    EXPECT_EQ(upstream.rangesAsked(QStringLiteral("blob")).first(), "bytes=0-1048575");
    EXPECT_EQ(source->diagnostics.servedBytes, 10 * kMiB);
    EXPECT_EQ(harness.log->last(QStringLiteral("gateway_serve")).value("blocks").toInt(), 10);
    EXPECT_FALSE(harness.log->last(QStringLiteral("gateway_serve")).value("abandoned").toBool());

    // Taken after the whole read, so any request the partial read caused would show as a
    // difference.
    const int before = upstream.totalRequests();
    // The range straddles the edge between blocks 0 and 1: bytes 1048570 to 1048575 are the last 6
    // of block 0 and 1048576 to 1048580 the first 5 of block 1, 11 in all.
    const Fetched part = fetchUrl(url(), "bytes=1048570-1048580");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.headers.value("content-range"), "bytes 1048570-1048580/10485760");
    EXPECT_TRUE(part.body == blob.mid(1048570, 11));
    EXPECT_EQ(upstream.totalRequests(), before) << "served from the cached blocks";

    // A HEAD for a range is answered like its GET but without the body: 19 - 10 + 1 gives the
    // length of 10.
    const Fetched head = fetchUrl(url(), "bytes=10-19", "HEAD");
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.headers.value("content-length"), "10");
    // The start lies beyond the last byte, 10485759, so no byte satisfies the range.
    EXPECT_EQ(fetchUrl(url(), "bytes=20000000-").status, 416);
}

TEST_F(GatewayRanged, AnExtractProbeOfUnknownSizeIsOneExactRequestAndTheLastByteBacksItsTotal)
{
    const Fetched probe = fetchUrl(url(QStringLiteral("client=extract")), "bytes=0-4095");
    EXPECT_EQ(probe.status, 206);
    EXPECT_EQ(probe.headers.value("content-range"), "bytes 0-4095/10485760");
    EXPECT_TRUE(probe.body == blob.left(4096));
    // The probe is passed on as it was asked, not widened to a block. Its answer claims 10485760
    // bytes, and the second request fetches byte 10485760 - 1 to prove that the claim holds.
    // Comparing whole lists fixes both the order and the count.
    EXPECT_EQ(upstream.rangesAsked(QStringLiteral("blob")),
              (QList<QByteArray>{"bytes=0-4095", "bytes=10485759-10485759"}));
    EXPECT_EQ(fetchUrl(url(), "bytes=0-9", "HEAD").headers.value("content-range"), "bytes 0-9/10485760");
    EXPECT_EQ(upstream.requests(QStringLiteral("blob")), 2) << "a total once backed is not asked again";

    // A file that fits one block backs its total with that block.
    upstream.setFile(QStringLiteral("small"), blob.left(5000));
    const QUrl small = harness.urlOf(source, upstream.url(QStringLiteral("small")), QStringLiteral("media"));
    // The 5000 bytes end well inside block 0, so its answer already contains byte 4999 and no
    // separate request for the last byte is needed.
    EXPECT_EQ(fetchUrl(small).headers.value("content-length"), "5000");
    EXPECT_EQ(upstream.requests(QStringLiteral("small")), 1);
}

TEST_F(GatewayRanged, NoTotalAndNoSizeIs502)
{
    // The upstream's answers carry no total and the source holds no size for this address, so the
    // gateway has no length it could announce.
    FakeUpstream::Behaviour star;
    star.ranges = FakeUpstream::Ranges::starTotal;
    upstream.setBehaviour(QStringLiteral("blob"), star);
    EXPECT_EQ(fetchUrl(url()).status, 502);
    EXPECT_EQ(harness.log->last(QStringLiteral("gateway_upstream_error")).value("error").toString(),
              QStringLiteral("upstream size unknown"));
}

TEST_F(GatewayRanged, AClientThatLeavesIsAbandonedAndNothingMoreIsFetched)
{
    // 75 s past the playhead of a 1000 s file is 0.75 MiB in: only block 0 (and the tail) is near.
    harness.gateway->sources().updatePlayhead(url(), 0, 1000);
    RawClient client(url(QStringLiteral("client=player")));
    // Waiting for the throttle first means the gateway has stopped fetching ahead; the request
    // count taken below would otherwise still be moving.
    ASSERT_TRUE(waitUntil([&] { return harness.gateway->stats().throttledRequests == 1; }));
    ASSERT_TRUE(waitUntil([&] { return client.received.size() >= kMiB; }));
    const int fetched = upstream.totalRequests();
    client.close();
    // The gateway notices the closed connection from the event loop, so the checks below must wait
    // until it has counted the response as abandoned.
    ASSERT_TRUE(waitUntil([&] { return harness.gateway->stats().abandonedResponses == 1; }));
    EXPECT_TRUE(harness.log->last(QStringLiteral("gateway_serve")).value("abandoned").toBool());
    EXPECT_EQ(upstream.totalRequests(), fetched);
    // Block 1 starts at 1 MiB, past the 0.75 MiB the playhead allows, so it must not have been
    // fetched either before or after the client left.
    EXPECT_FALSE(harness.gateway->cache().isCached(GatewayCache::blockKey(*source, origin, 1)));
}

TEST_F(GatewayRanged, ANewFullExtractReadSupersedesTheRunningOne)
{
    // Blocks 2 to 8 wait at the upstream until let go: a read that has had its first bytes is
    // then provably still running when it is superseded or released. The size check's last byte
    // still comes.
    FakeUpstream::Behaviour held;
    held.holdFrom = 2 * kMiB;
    held.holdTo = 9 * kMiB;
    const QString path = QStringLiteral("blob");
    upstream.setBehaviour(path, held);
    RawClient first(url(QStringLiteral("client=extract")));
    // More than 1 MiB received shows that the response is well into its body, and a held request
    // shows that it cannot finish yet.
    ASSERT_TRUE(waitUntil([&] { return first.received.size() > kMiB && upstream.held(path) > 0; }));
    RawClient second(url(QStringLiteral("client=extract")));
    // The second read must have started before the upstream lets go; otherwise the first could run
    // to its end with nothing to supersede it.
    ASSERT_TRUE(waitUntil([&] { return harness.log->count(QStringLiteral("gateway_serve_start")) == 2; }));
    upstream.letGo(path);
    ASSERT_TRUE(waitUntil([&] { return harness.gateway->stats().abandonedResponses == 1; }));
    // The count includes the response head, so a complete response would be larger than 10 MiB.
    EXPECT_LT(first.received.size(), 10 * kMiB);
    ASSERT_TRUE(waitUntil([&] { return second.ended; }));
    EXPECT_TRUE(second.received.startsWith("HTTP/1.1 200"));
    EXPECT_TRUE(second.received.endsWith(blob)) << "the new read gets every byte";

    // release() stops a running full read the same way. The lowered bound keeps two blocks of
    // the ten the reads above left, so this read waits at the upstream again.
    harness.gateway->cache().setLimit(2 * kMiB);
    // Set again so that the third read meets held blocks, whatever letting go did to the first
    // hold.
    upstream.setBehaviour(path, held);
    RawClient third(url(QStringLiteral("client=extract")));
    ASSERT_TRUE(waitUntil([&] { return third.received.size() > kMiB && upstream.held(path) > 0; }));
    // Called while the read still waits at the upstream, so it is the release that ends it and not
    // the end of the file.
    harness.gateway->release(url(QStringLiteral("client=extract")));
    upstream.letGo(path);
    // The count runs on from the superseded read above, so this one makes it 2.
    ASSERT_TRUE(waitUntil([&] { return harness.gateway->stats().abandonedResponses == 2; }));
    EXPECT_LT(third.received.size(), 10 * kMiB);
}

TEST_F(GatewayRanged, AShortUpstreamBlockFailsTheResponseAndIsNotCached)
{
    FakeUpstream::Behaviour shortBlocks;
    shortBlocks.shortBy = 100;
    upstream.setBehaviour(QStringLiteral("blob"), shortBlocks);
    // The size is entered as known and confirmed, under the fully encoded address that keys both
    // containers. The gateway then has no size to learn or check first, and the short block itself
    // is what fails the response.
    source->sizes.insert(origin.toString(QUrl::FullyEncoded), 10 * kMiB);
    source->confirmedSizes.insert(origin.toString(QUrl::FullyEncoded));
    RawClient client(url(QStringLiteral("client=player")));
    ASSERT_TRUE(waitUntil([&] { return client.ended; }));
    EXPECT_TRUE(client.received.startsWith("HTTP/1.1 502")) << "no head promised the block's bytes";
    EXPECT_FALSE(client.received.contains(blob.left(64))) << "no misplaced byte reached the client";
    EXPECT_EQ(harness.log->last(QStringLiteral("gateway_upstream_error")).value("error").toString(),
              QStringLiteral("upstream short block"));
    EXPECT_EQ(source->diagnostics.gatewayErrors, 1);
    EXPECT_FALSE(harness.gateway->cache().isCached(GatewayCache::blockKey(*source, origin, 0)));
}

TEST_F(GatewayRanged, AnUpstreamTotalIsBelievedOnlyWhileItAgrees)
{
    // A total that changes under responses already announced is refused; the first one stays.
    ASSERT_EQ(fetchUrl(url(QStringLiteral("client=extract")), "bytes=0-99").status, 206);
    // The file grows to 11534336 bytes, so the next answer names a total other than the 10485760
    // already announced.
    upstream.setFile(QStringLiteral("blob"), blob + QByteArray(kMiB, 'x'));
    // Byte 2097152 is the start of block 2. The small read above did not bring it, so the gateway
    // has to go back to the upstream and meets the new total.
    EXPECT_EQ(fetchUrl(url(QStringLiteral("client=player")), "bytes=2097152-").status, 502);
    EXPECT_EQ(harness.log->last(QStringLiteral("gateway_upstream_error")).value("error").toString(),
              QStringLiteral("upstream size changed"));
    EXPECT_EQ(source->sizes.value(origin.toString(QUrl::FullyEncoded)), 10 * kMiB);

    // A total smaller than the bytes the answer says it brings, on a file of its own: a block of
    // the case before may still be on its way and would teach the gateway that file's size.
    FakeUpstream::Behaviour lying;
    // The request is for bytes 0 to 99, and an answer bringing 100 bytes of a 50-byte file
    // contradicts itself.
    lying.claimedTotal = 50;
    upstream.setFile(QStringLiteral("tiny"), blob);
    upstream.setBehaviour(QStringLiteral("tiny"), lying);
    const QUrl tiny = upstream.url(QStringLiteral("tiny"));
    EXPECT_EQ(
        fetchUrl(harness.urlOf(source, tiny, QStringLiteral("media"), QStringLiteral("client=extract")), "bytes=0-99")
            .status,
        502);
    EXPECT_EQ(harness.log->last(QStringLiteral("gateway_upstream_error")).value("error").toString(),
              QStringLiteral("upstream range mismatch"));
}

TEST_F(GatewayRanged, ATotalThatNoByteBacksIsNeverAnnounced)
{
    // 4 EiB claimed for a file of 2 MiB: the byte at the claimed end is refused (416).
    upstream.setFile(QStringLiteral("huge"), blob.left(2 * kMiB));
    FakeUpstream::Behaviour lying;
    // The cast comes before the shift because 1 << 62 does not fit an int. The claim is
    // 4611686018427387904, which makes byte 4611686018427387903 the one that would have to back
    // it.
    lying.claimedTotal = int64_t(1) << 62;
    upstream.setBehaviour(QStringLiteral("huge"), lying);
    const QUrl huge = upstream.url(QStringLiteral("huge"));
    // One way of asking for the file; an empty range asks for all of it.
    struct Ask {
        const char *query;
        QByteArray range;
        QByteArray method;
    };
    // Each row would need the total in its answer. The suffix "bytes=-100" needs it even to find
    // its first byte, which a believed claim would put at 2^62 - 100.
    const Ask asks[] = {{"client=player", {}, "HEAD"},
                        {"client=player", {}, "GET"},
                        {"client=player", "bytes=-100", "GET"},
                        {"client=extract", "bytes=0-99", "GET"},
                        {"client=extract", {}, "GET"}};
    for (const Ask &ask : asks) {
        const Fetched fetched = fetchUrl(harness.urlOf(source, huge, QStringLiteral("media"), QLatin1String(ask.query)),
                                         ask.range, ask.method);
        EXPECT_EQ(fetched.status, 502) << ask.query << ' ' << ask.range.constData() << ' ' << ask.method.constData();
        EXPECT_FALSE(fetched.headers.contains("content-range"));
        // The 502 may carry a length for its own body, so just the claimed total is ruled out
        // here.
        EXPECT_NE(fetched.headers.value("content-length"), "4611686018427387904");
        EXPECT_EQ(harness.log->last(QStringLiteral("gateway_upstream_error")).value("error").toString(),
                  QStringLiteral("upstream size unconfirmed"));
    }
}

TEST_F(GatewayRanged, AnUpstreamIgnoringRangesIsTakenOnlyForWhatFitsABlock)
{
    // The upstream answers a range request with the entire file, here 10 MiB where at most one
    // block of 1 MiB is accepted.
    FakeUpstream::Behaviour ignoring;
    ignoring.ranges = FakeUpstream::Ranges::ignored;
    upstream.setBehaviour(QStringLiteral("blob"), ignoring);
    EXPECT_EQ(fetchUrl(url(QStringLiteral("client=extract"))).status, 502);
    EXPECT_EQ(harness.log->last(QStringLiteral("gateway_upstream_error")).value("error").toString(),
              QStringLiteral("upstream answer too large"));
    EXPECT_EQ(fetchUrl(url(QStringLiteral("client=extract")), "bytes=100-199").status, 502);
    // Two reads made two requests, one each.
    EXPECT_EQ(upstream.requests(QStringLiteral("blob")), 2) << "a refusal is not retried";
    EXPECT_EQ(harness.gateway->cache().cachedEntries(), 0);

    // A file no longer than a block is the whole answer, cut locally.
    upstream.setFile(QStringLiteral("small"), blob.left(5000));
    // Behaviours are set per path, so the small file needs its own.
    upstream.setBehaviour(QStringLiteral("small"), ignoring);
    const QUrl small = harness.urlOf(source, upstream.url(QStringLiteral("small")), QStringLiteral("media"));
    const Fetched part = fetchUrl(small, "bytes=4000-4099");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.headers.value("content-range"), "bytes 4000-4099/5000");
    EXPECT_TRUE(part.body == blob.mid(4000, 100));
    EXPECT_TRUE(fetchUrl(small).body == blob.left(5000));
    // The first answer brought all 5000 bytes, so the full read after it is served from the cache.
    EXPECT_EQ(upstream.requests(QStringLiteral("small")), 1);
}

// 9223372036854775807 is the largest int64_t, so arithmetic such as end + 1 would overflow. The
// end has to be cut to the last existing byte before a length is worked out from it.
TEST_F(GatewayRanged, ARangeReachingThe64BitLimitIsAnsweredWithTheBytesThatExist)
{
    // The size is unknown at the first request: no probe may stretch past one block.
    const Fetched whole = fetchUrl(url(QStringLiteral("client=extract")), "bytes=0-9223372036854775807");
    EXPECT_EQ(whole.status, 206);
    EXPECT_EQ(whole.headers.value("content-range"), "bytes 0-10485759/10485760");
    EXPECT_TRUE(whole.body == blob);
    EXPECT_EQ(upstream.rangesAsked(QStringLiteral("blob")).first(), "bytes=0-1048575");

    // A source keeps its learned sizes to itself, so this one starts without the total and must
    // learn it before it can refuse the range and name the size.
    const auto fresh = harness.addSource(QStringLiteral("fresh"), origin, kMiB);
    const Fetched past
        = fetchUrl(harness.urlOf(fresh, origin, QStringLiteral("media"), QStringLiteral("client=extract")),
                   "bytes=9223372036854775800-9223372036854775807");
    EXPECT_EQ(past.status, 416);
    EXPECT_EQ(past.headers.value("content-range"), "bytes */10485760");

    // A whole resource asked the same way.
    const QUrl segment = upstream.url(QStringLiteral("seg.ts"));
    upstream.setFile(QStringLiteral("seg.ts"), blob.left(1000));
    // Asked as a segment and not as ranged media, the end is cut in the same way: bytes 10 to 999
    // of 1000, which is 990 bytes.
    const Fetched cut
        = fetchUrl(harness.urlOf(source, segment, QStringLiteral("seg.ts"), QStringLiteral("client=extract")),
                   "bytes=10-9223372036854775807");
    EXPECT_EQ(cut.status, 206);
    EXPECT_EQ(cut.headers.value("content-range"), "bytes 10-999/1000");
    EXPECT_TRUE(cut.body == blob.mid(10, 990));
}

TEST_F(GatewayRanged, AnUpstreamThatFallsSilentMidBlockIsGivenUpAndAskedAgain)
{
    // The hedge comes too late to help (4 minutes): only the idle limit ends the silent attempt.
    // With one attempt per run, the run fails at once and the hedge takes over.
    struct Case {
        const char *name;
        const char *app;
        // Whether the rescue is expected from a hedged request or, if false, from a retry within
        // the same run.
        bool hedged;
    };
    const Case cases[]
        = {{"retry", R"({"hedgeMs": 120000})", false}, {"hedge", R"({"hedgeMs": 120000, "gatewayAttempts": 1})", true}};
    for (const Case &c : cases) {
        const QString path = QString::fromLatin1(c.name);
        upstream.setFile(path, blob.left(3 * kMiB));
        FakeUpstream::Behaviour stalling;
        // Just the first request falls silent; the second for the same block is answered.
        stalling.stalls = 1;
        upstream.setBehaviour(path, stalling);
        const QUrl address = upstream.url(path);
        // The case's settings are spliced in as the runtime.app object, so each must be a complete
        // JSON object.
        const RuntimePolicy policy(nlohmann::json::parse(std::string(R"({"runtime": {"app": )") + c.app + "}}"));
        GatewaySourceOptions options = gatewaySourceOptions(path, address, policy);
        options.blockSize = kMiB;
        // The cast is unchecked and relies on these options holding a NativeTransport. It must
        // come before the options are moved into the gateway. One second of silence keeps the test
        // short.
        std::static_pointer_cast<NativeTransport>(options.transport)->setReadIdle(std::chrono::milliseconds(1000));
        const auto stalled = harness.gateway->addSource(std::move(options));
        // The gateway's counters run on across both cases, so each case looks at the difference.
        const int64_t hedgedBefore = harness.gateway->stats().hedgedRequests;

        const Fetched whole = fetchUrl(harness.urlOf(stalled, address, QStringLiteral("media")));
        EXPECT_FALSE(whole.failed) << c.name;
        EXPECT_EQ(whole.status, 200) << c.name;
        EXPECT_TRUE(whole.body == blob.left(3 * kMiB)) << c.name;
        // Only the first two requests are compared, since those for the later blocks follow them.
        EXPECT_EQ(upstream.rangesAsked(path).mid(0, 2), (QList<QByteArray>{"bytes=0-1048575", "bytes=0-1048575"}))
            << c.name << ": block 0 asked again after the silence";
        if (c.hedged) {
            EXPECT_GE(harness.gateway->stats().hedgedRequests - hedgedBefore, 1) << c.name;
        } else {
            EXPECT_EQ(harness.gateway->stats().hedgedRequests, hedgedBefore) << c.name;
            EXPECT_EQ(harness.log->last(QStringLiteral("gateway_upstream_retry")).value("error").toString(),
                      QStringLiteral("upstream idle"));
        }
    }
}
