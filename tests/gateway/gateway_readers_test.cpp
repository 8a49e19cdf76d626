// Readers that leave: a fetch let go because nobody reads it any more is the reader's doing, not
// the upstream's, but what the upstream failed before the let-go stays its failure. On a clock of
// the test's own so the looks for readers come when the test says.
#include "gateway_test_support.h"
#include "scripted_transport.h"
#include "tests/support/fake_clock.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <array>

#include <sys/socket.h>

using namespace vx;
using namespace vx::test;

namespace {

constexpr int64_t kMiB = 1 << 20;

// Segment k of the scripted upstream, and the gateway's address a player asks it at.
QUrl upstreamSegment(int k)
{
    return QUrl(QStringLiteral("http://up.example/seg%1.ts").arg(k));
}
QUrl playerSegment(GatewayHarness &harness, const std::shared_ptr<GatewaySource> &source, int k)
{
    return harness.urlOf(source, upstreamSegment(k), QStringLiteral("seg.ts"), QStringLiteral("client=player"));
}

// The scripted upstream's calls for segment k, in the order they came.
std::vector<std::shared_ptr<ScriptedTransport::Call>> callsFor(const ScriptedTransport &transport, int k)
{
    std::vector<std::shared_ptr<ScriptedTransport::Call>> calls;
    for (const auto &call : transport.calls) {
        if (call->target == upstreamSegment(k))
            calls.push_back(call);
    }
    return calls;
}

// A player playing for `ms` while the gateway looks for readers once a second.
void playFor(FakeClock &clock, int64_t ms)
{
    for (int64_t played = 0; played < ms; played += kReaderLookMs) {
        clock.advance(kReaderLookMs);
        QCoreApplication::processEvents();
    }
}

// An upstream that takes requests and answers none; told to, it resets every connection it
// holds, as a server that fails a request does.
class DroppingUpstream {
public:
    DroppingUpstream()
    {
        _server.listen(QHostAddress::LocalHost);
        QObject::connect(&_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                _held.push_back(socket);
                QObject::connect(socket, &QTcpSocket::readyRead, [this, socket] {
                    if (socket->readAll().contains("\r\n\r\n"))
                        ++_requests;
                });
            }
        });
    }
    QUrl url(const QString &path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1/%2").arg(_server.serverPort()).arg(path));
    }
    int requests() const { return _requests; }
    void resetAll()
    {
        for (QTcpSocket *socket : _held) {
            const linger reset{1, 0};
            ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            socket->abort();
        }
        _held.clear();
    }

private:
    QTcpServer _server;
    std::vector<QTcpSocket *> _held;
    int _requests = 0;
};

// Nothing runs for the source any more: no fetch is in flight or holds a place, and no request or
// fetch holds the source (the test and the registry do). Work of the gateway resumes from the
// event loop and reads the test's clock, which goes with the test: a test waits for this before
// it ends, or what it left running resumes in the next test and reads a clock long gone.
bool woundDown(const std::shared_ptr<GatewaySource> &source)
{
    return source->diagnostics.pending == 0 && source->active == 0 && source.use_count() == 2;
}

// Answers every call the upstream still holds, and any that the answers start (a fetch ahead let
// go is started anew while its player may still come back), until nothing runs for the source.
bool answerTheRestUntilWoundDown(ScriptedTransport &transport, const std::shared_ptr<GatewaySource> &source)
{
    return waitUntil([&] {
        for (const auto &call : transport.calls) {
            if (!call->outcome.isCompleted())
                call->outcome.complete({200, "the rest", {}});
        }
        return woundDown(source);
    });
}

// Four looks for readers a second apart (a fetch nobody reads is let go at the second, long
// before it would hedge), then waits until the source's fetches have wound down.
bool lookUntilWoundDown(FakeClock &clock, const std::shared_ptr<GatewaySource> &source)
{
    const int64_t looked = clock.monotonicMs();
    return waitUntil([&] {
        if (clock.monotonicMs() - looked < 4 * kReaderLookMs)
            clock.advance(kReaderLookMs);
        return woundDown(source);
    });
}

// A source of the gateway over the scripted transport.
std::shared_ptr<GatewaySource> scriptedSource(GatewayHarness &harness, std::shared_ptr<ScriptedTransport> transport)
{
    GatewaySourceOptions options;
    options.id = QStringLiteral("s");
    options.transport = std::move(transport);
    return harness.gateway->addSource(std::move(options));
}

} // namespace

// The upstream holds the bytes the reader waits for; the reader leaves; the fetch is let go. No
// upstream error is told, the source's counts blame the upstream for nothing (so a revival names
// no cause), and a ranged response counts as abandoned wherever it stood.
TEST(GatewayReaders, AFetchLetGoBecauseItsClientLeftIsNoUpstreamFailure)
{
    struct Case {
        const char *name;
        const char *kind;
        QByteArray range;
        // Requests from this byte on wait at the upstream (none: every request waits).
        std::optional<int64_t> holdFrom;
        int64_t abandoned;
    };
    const Case cases[] = {
        {"ranged, before its head", "media", "Range: bytes=0-99\r\n", std::nullopt, 1},
        {"ranged, in its body", "media", {}, 2 * kMiB, 1},
        {"a segment", "seg.ts", {}, std::nullopt, 0},
    };
    const QByteArray file(3 * kMiB, 'v');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        GatewayHarness harness(clock);
        // Gone before the gateway and the clock: requests it still holds then end.
        auto upstream = std::make_unique<FakeUpstream>();
        const QString path = QStringLiteral("a");
        upstream->setFile(path, file);
        FakeUpstream::Behaviour held;
        if (c.holdFrom) {
            held.holdFrom = c.holdFrom;
            // The last byte, which backs the size, still comes.
            held.holdTo = file.size() - 1;
        } else {
            held.hang = true;
        }
        upstream->setBehaviour(path, held);
        const QUrl origin = upstream->url(path);
        auto source
            = harness.gateway->addSource(gatewaySourceOptions(QStringLiteral("s"), origin, RuntimePolicy(), clock));
        const QUrl local = harness.urlOf(source, origin, QString::fromLatin1(c.kind), QStringLiteral("client=player"));

        {
            RawClient client(local, c.range);
            ASSERT_TRUE(waitUntil([&] {
                return c.holdFrom ? upstream->held(path) > 0 && client.received.size() > 2 * kMiB
                                  : upstream->requests(path) > 0;
            }));
        }
        ASSERT_TRUE(waitUntil([&] { return harness.gateway->listener()->connectionCount() == 0; }));
        ASSERT_TRUE(lookUntilWoundDown(clock, source));

        EXPECT_EQ(harness.log->count(QStringLiteral("gateway_upstream_error")), 0);
        EXPECT_EQ(harness.log->count(QStringLiteral("gateway_error")), 0);
        EXPECT_EQ(source->diagnostics.upstreamFailed, 0);
        EXPECT_EQ(source->diagnostics.upstreamRefused, 0);
        EXPECT_EQ(source->diagnostics.gatewayErrors, 0);
        EXPECT_EQ(harness.gateway->stats().abandonedResponses, c.abandoned);
        if (c.holdFrom) {
            EXPECT_TRUE(harness.log->last(QStringLiteral("gateway_serve")).value("abandoned").toBool());
        }
        const GatewayRevival revival = runTask(gatewayRevive(harness.gateway)(local.toString()));
        EXPECT_EQ(revival.cause, std::nullopt) << revival.cause.value_or(QString()).toStdString();
        EXPECT_EQ(revival.check, GatewayCheck::listening);
    }
}

// The upstream fails a segment's fetch, and its reader leaves: the fetch, retrying (or waiting on
// its hedge), is let go, yet what the upstream did before stays counted and the stage and a
// revival name it, whichever of the failure and the leaving came first. The let-go itself tells
// no request's error: nobody is left to answer. A reader that left before any failure leaves
// nothing counted.
TEST(GatewayReaders, AFailureMetBeforeTheFetchWasLetGoStaysTheUpstreamsFailure)
{
    enum class Failure { none, reset, statusInHedge };
    struct Case {
        const char *name;
        Failure failure;
        bool failsAfterLeaving;
        int64_t failed;
        int64_t refused;
        std::optional<int> lastStatus;
        OpenStage stage;
        std::optional<QString> cause;
    };
    const Case cases[] = {
        {"a reset, then the reader leaves", Failure::reset, false, 1, 0, std::nullopt, OpenStage::upstreamFailed,
         QStringLiteral("gateway_upstream_failed")},
        {"the reader leaves, then a reset", Failure::reset, true, 1, 0, std::nullopt, OpenStage::upstreamFailed,
         QStringLiteral("gateway_upstream_failed")},
        {"the first of a hedged pair fails with 502, then the reader leaves", Failure::statusInHedge, false, 0, 1, 502,
         OpenStage::upstreamRefused, QStringLiteral("gateway_upstream_refused")},
        {"the reader leaves before any failure", Failure::none, false, 0, 0, std::nullopt, OpenStage::upstreamPending,
         std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        GatewayHarness harness(clock);
        const auto transport = std::make_shared<ScriptedTransport>();
        const auto source = scriptedSource(harness, transport);
        const QUrl origin(QStringLiteral("http://up.example/seg.ts"));
        const QUrl local = harness.urlOf(source, origin, QStringLiteral("seg.ts"), QStringLiteral("client=player"));
        const auto fail = [&] {
            if (c.failure == Failure::reset)
                transport->fail(0);
            else if (c.failure == Failure::statusInHedge)
                transport->fail(0, UpstreamException(QStringLiteral("upstream range mismatch"), 502));
        };

        auto client = std::make_unique<RawClient>(local);
        ASSERT_TRUE(waitUntil([&] { return transport->calls.size() == 1; }));
        if (c.failure == Failure::statusInHedge) {
            // The looks meanwhile find the reader there.
            clock.advance(12000);
            ASSERT_TRUE(waitUntil([&] { return transport->calls.size() == 2; }));
        }
        if (!c.failsAfterLeaving)
            fail();
        client.reset();
        ASSERT_TRUE(waitUntil([&] { return harness.gateway->listener()->connectionCount() == 0; }));
        if (c.failsAfterLeaving)
            fail();
        ASSERT_TRUE(lookUntilWoundDown(clock, source));
        // Let go before a last attempt could fail it: a retry waiting out its back-off may not
        // have been sent yet when the looks let the fetch go.
        if (c.failure == Failure::none)
            ASSERT_EQ(transport->calls.size(), 1u);
        else
            ASSERT_LE(transport->calls.size(), 2u);

        EXPECT_EQ(source->diagnostics.upstreamFailed, c.failed);
        EXPECT_EQ(source->diagnostics.upstreamRefused, c.refused);
        EXPECT_EQ(source->diagnostics.lastStatus, c.lastStatus);
        EXPECT_EQ(source->diagnostics.stage(), c.stage) << openStageWireName(source->diagnostics.stage()).toStdString();
        EXPECT_EQ(source->diagnostics.gatewayErrors, 0);
        EXPECT_EQ(harness.log->count(QStringLiteral("gateway_upstream_error")), 0);
        EXPECT_EQ(harness.log->count(QStringLiteral("gateway_error")), 0);
        const GatewayRevival revival = runTask(gatewayRevive(harness.gateway)(local.toString()));
        EXPECT_EQ(revival.cause, c.cause) << revival.cause.value_or(QString()).toStdString();
    }
}

// The upstream drops a segment's request on the connection opened for it, the HTTP client sends
// it again by itself, and the reader leaves while that waits: the fetch is let go before the
// second sending could fail, yet the drop stays the upstream's failure.
TEST(GatewayReaders, ARequestTheUpstreamDroppedBeforeTheReaderLeftStaysItsFailure)
{
    FakeClock clock;
    GatewayHarness harness(clock);
    // Gone before the gateway and the clock: the request it still holds then ends.
    auto upstream = std::make_unique<DroppingUpstream>();
    const QUrl origin = upstream->url(QStringLiteral("seg.ts"));
    const auto source
        = harness.gateway->addSource(gatewaySourceOptions(QStringLiteral("s"), origin, RuntimePolicy(), clock));
    const QUrl local = harness.urlOf(source, origin, QStringLiteral("seg.ts"), QStringLiteral("client=player"));

    auto client = std::make_unique<RawClient>(local);
    ASSERT_TRUE(waitUntil([&] { return upstream->requests() == 1; }));
    upstream->resetAll();
    ASSERT_TRUE(waitUntil([&] { return upstream->requests() == 2; })) << "sent again by the HTTP client";
    client.reset();
    ASSERT_TRUE(waitUntil([&] { return harness.gateway->listener()->connectionCount() == 0; }));
    ASSERT_TRUE(lookUntilWoundDown(clock, source));

    EXPECT_EQ(upstream->requests(), 2) << "let go before any attempt of its own failed";
    EXPECT_EQ(source->diagnostics.upstreamFailed, 1);
    EXPECT_EQ(source->diagnostics.stage(), OpenStage::upstreamFailed)
        << openStageWireName(source->diagnostics.stage()).toStdString();
    EXPECT_EQ(source->diagnostics.gatewayErrors, 0);
    EXPECT_EQ(harness.log->count(QStringLiteral("gateway_upstream_error")), 0);
}

// Readers ask segments while the source's three places are taken by fetches whose heads the
// upstream holds, and leave while their own fetches wait for a place; then a reader that stays asks
// a segment of its own. The leavers' fetches are let go, also while they wait, and the staying
// reader's is the next the upstream hears of: none of theirs is ever sent, nor counted a failure.
// Whether the readers of the fetches holding the places stay too or leave with the rest, the
// staying reader waits on no fetch nobody reads.
TEST(GatewayReaders, FetchesWhoseReadersLeftGiveWayToAReaderThatStays)
{
    struct Case {
        const char *name;
        bool placesKeepTheirReaders;
    };
    const Case cases[] = {
        {"the places' readers leave too", false},
        {"the places' readers stay", true},
    };
    constexpr int kPlaces = kSourceFetchLimit;
    constexpr int kQueued = 9;
    constexpr int kStaying = 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        GatewayHarness harness(clock);
        const auto transport = std::make_shared<ScriptedTransport>();
        const auto source = scriptedSource(harness, transport);
        const auto segment = upstreamSegment;
        const auto local = [&](int k) { return playerSegment(harness, source, k); };
        GatewayCache &cache = harness.gateway->cache();
        const auto pending = [&](int k) { return cache.isPending(GatewayCache::wholeKey(*source, segment(k))); };
        net::HttpServer &listener = *harness.gateway->listener();

        std::vector<std::unique_ptr<RawClient>> placed;
        for (int k = 0; k < kPlaces; ++k)
            placed.push_back(std::make_unique<RawClient>(local(k)));
        ASSERT_TRUE(waitUntil([&] { return transport->calls.size() == size_t(kPlaces); }));
        std::vector<std::unique_ptr<RawClient>> queued;
        for (int k = kPlaces; k < kPlaces + kQueued; ++k)
            queued.push_back(std::make_unique<RawClient>(local(k)));
        ASSERT_TRUE(waitUntil([&] {
            for (int k = kPlaces; k < kPlaces + kQueued; ++k) {
                if (!pending(k))
                    return false;
            }
            return true;
        })) << "each waits for a place";
        queued.clear();
        if (!c.placesKeepTheirReaders)
            placed.clear();
        ASSERT_TRUE(waitUntil([&] { return listener.connectionCount() == int(placed.size()); }));

        int looks = 0;
        // Looks for readers a second apart, a few more than the two that let a fetch go and well
        // before any fetch would hedge, until `done` holds.
        const auto lookUntil = [&](const std::function<bool()> &done) {
            return waitUntil([&] {
                if (!done() && looks < 8) {
                    clock.advance(kReaderLookMs);
                    ++looks;
                }
                return done();
            });
        };
        if (c.placesKeepTheirReaders) {
            ASSERT_TRUE(lookUntil([&] {
                for (int k = kPlaces; k < kPlaces + kQueued; ++k) {
                    if (pending(k))
                        return false;
                }
                return true;
            })) << "let go while they wait, the places still taken";
            EXPECT_EQ(transport->calls.size(), size_t(kPlaces));
        }

        RawClient staying(local(kStaying));
        ASSERT_TRUE(waitUntil([&] { return pending(kStaying); }));
        if (c.placesKeepTheirReaders)
            transport->answer(0, 200, "segment 0");
        ASSERT_TRUE(lookUntil([&] { return transport->calls.size() > size_t(kPlaces); }));
        EXPECT_EQ(transport->calls.at(kPlaces)->target, segment(kStaying))
            << "sent " << transport->calls.at(kPlaces)->target.toString().toStdString();
        transport->answer(kPlaces, 200, "staying");
        ASSERT_TRUE(waitUntil([&] { return staying.received.endsWith("staying"); }));
        EXPECT_TRUE(staying.received.startsWith("HTTP/1.1 200"));

        for (int k = kPlaces; k < kPlaces + kQueued; ++k)
            EXPECT_FALSE(pending(k)) << k;
        EXPECT_EQ(transport->calls.size(), size_t(kPlaces + 1)) << "no fetch nobody reads was sent";
        ASSERT_TRUE(answerTheRestUntilWoundDown(*transport, source));
        // Nor once the places still held were answered and freed.
        EXPECT_EQ(transport->calls.size(), size_t(kPlaces + 1)) << "a freed place sent a fetch nobody reads";
        EXPECT_EQ(source->diagnostics.upstreamFailed, 0);
        EXPECT_EQ(source->diagnostics.gatewayErrors, 0);
        EXPECT_EQ(harness.log->count(QStringLiteral("gateway_upstream_error")), 0);
    }
}

// A player asks segment 0 of a stream of 4 s segments and segments 1 and 2 are fetched ahead for it
// through an upstream that holds them, while the player plays segment 0 (the looks for readers go
// on well past the two that let a fetch go). The fetches ahead belong to the player, not to the
// request that started them: they run on while its connection stays open, and, once it closed
// with its answer taken, for the time the segments before each one play, so that its next
// request on a new connection joins them. A player that closed before it had its answer has left,
// and so has one that asked for another segment of the stream since (a seek): their fetches go.
TEST(GatewayReaders, SegmentsFetchedAheadAreKeptForThePlayerThatStays)
{
    enum class Player { staysConnected, reconnects, seeksElsewhere, closesBeforeItsAnswer };
    struct Case {
        const char *name;
        Player player;
        // How long the player plays segment 0 before it asks segment 1.
        int64_t playsMs;
        // Whether segments 1 and 2 were let go by then.
        bool cut1;
        bool cut2;
    };
    const Case cases[] = {
        {"on its kept-alive connection, for twice the segment's time", Player::staysConnected, 8000, false, false},
        {"on a new connection, within the segment's time", Player::reconnects, 3000, false, false},
        {"on a new connection, once segment 0 has played", Player::reconnects, 7000, true, false},
        {"on a new connection, for another segment, within the segment's time", Player::seeksElsewhere, 3000, true,
         true},
        {"closed before its answer", Player::closesBeforeItsAnswer, 4000, true, true},
    };
    constexpr int64_t kSegmentMs = 4000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        GatewayHarness harness(clock);
        const auto transport = std::make_shared<ScriptedTransport>();
        const auto source = scriptedSource(harness, transport);
        const auto segment = upstreamSegment;
        std::vector<std::pair<QString, double>> timeline;
        for (int k = 0; k < 6; ++k)
            timeline.emplace_back(segment(k).toString(), double(k * kSegmentMs) / 1000.0);
        source->learnTimeline(QStringLiteral("http://up.example/list.m3u8"), timeline);
        const auto local = [&](int k) { return playerSegment(harness, source, k); };
        net::HttpServer &listener = *harness.gateway->listener();

        auto player = std::make_unique<RawClient>(local(0));
        ASSERT_TRUE(waitUntil([&] { return transport->calls.size() == 3; })) << "segment 0 and two ahead";
        if (c.player == Player::closesBeforeItsAnswer) {
            player->close();
        } else {
            callsFor(*transport, 0).front()->outcome.complete({200, "segment-0", {}});
            ASSERT_TRUE(waitUntil([&] { return player->received.endsWith("segment-0"); }));
            if (c.player != Player::staysConnected)
                player->close();
        }
        const int connections = c.player == Player::staysConnected ? 1 : 0;
        ASSERT_TRUE(waitUntil([&] { return listener.connectionCount() == connections; }));
        if (c.player == Player::seeksElsewhere) {
            player = std::make_unique<RawClient>(local(4));
            ASSERT_TRUE(waitUntil(
                [&] { return harness.gateway->cache().isPending(GatewayCache::wholeKey(*source, segment(4))); }));
        }
        playFor(clock, c.playsMs);
        // The calls still held are let go only by the gateway: a cut one has ended.
        EXPECT_EQ(callsFor(*transport, 1).front()->outcome.isCompleted(), c.cut1);
        EXPECT_EQ(callsFor(*transport, 2).front()->outcome.isCompleted(), c.cut2);
        if (c.player == Player::closesBeforeItsAnswer) {
            EXPECT_TRUE(callsFor(*transport, 0).front()->outcome.isCompleted()) << "nobody waits for segment 0 either";
            EXPECT_EQ(transport->calls.size(), 3u);
        } else if (c.player != Player::seeksElsewhere) {
            if (c.player == Player::staysConnected)
                player->ask(local(1));
            else
                player = std::make_unique<RawClient>(local(1));
            const size_t segment1Calls = c.cut1 ? 2 : 1;
            ASSERT_TRUE(waitUntil([&] { return callsFor(*transport, 1).size() == segment1Calls; }));
            callsFor(*transport, 1).back()->outcome.complete({200, "segment-1", {}});
            ASSERT_TRUE(waitUntil([&] { return player->received.endsWith("segment-1"); }));
            EXPECT_EQ(callsFor(*transport, 0).size(), 1u);
            EXPECT_EQ(callsFor(*transport, 2).size(), 1u);
            EXPECT_FALSE(callsFor(*transport, 2).front()->outcome.isCompleted())
                << "segment 2 still coming for the player";
        }
        EXPECT_EQ(source->diagnostics.upstreamFailed, 0);
        ASSERT_TRUE(answerTheRestUntilWoundDown(*transport, source));
    }
}

// A playlist is the upstream's word. A duration that is no real play time ("inf", "nan") counts as
// no number, so its segment joins no timeline and nothing is fetched ahead from it. One so large
// that its milliseconds, or the running sum of starts, overflow keeps the segments fetched ahead
// for a player that reconnects, as a long segment does (never for longer than a fetch may take).
// A negative one leaves the segments after it no play time before them, so no grace.
TEST(GatewayReaders, PlaylistDurationsThatAreNoPlayTimeLeaveTheGraceBounded)
{
    struct Case {
        const char *name;
        // "#EXTINF:" of segments 0, 1 and 2; segments 3 to 5 last 4 s.
        std::array<const char *, 3> durations;
        bool fetchedAhead;
        // Whether segments 1 and 2 were let go while the player, closed, played segment 0.
        bool cut1;
        bool cut2;
    };
    const Case cases[] = {
        {"infinite", {"inf", "4", "4"}, false, false, false},
        {"not a number", {"nan", "4", "4"}, false, false, false},
        {"huge", {"1e300", "4", "4"}, true, false, false},
        {"a sum that overflows", {"1.7e308", "1.7e308", "4"}, true, false, false},
        {"negative", {"-4", "4", "4"}, true, true, true},
    };
    // Longer than the segments' 4 s, shorter than a fetch waits before it hedges.
    constexpr int64_t kPlaysMs = 5000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        GatewayHarness harness(clock);
        const auto transport = std::make_shared<ScriptedTransport>();
        const auto source = scriptedSource(harness, transport);
        net::HttpServer &listener = *harness.gateway->listener();

        QByteArray playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n";
        for (int k = 0; k < 6; ++k)
            playlist += "#EXTINF:" + QByteArray(k < 3 ? c.durations.at(size_t(k)) : "4") + ",\nseg"
                + QByteArray::number(k) + ".ts\n";
        const QUrl list(QStringLiteral("http://up.example/list.m3u8"));
        {
            RawClient reader(harness.urlOf(source, list, QStringLiteral("index.m3u8")));
            ASSERT_TRUE(waitUntil([&] { return transport->calls.size() == 1; }));
            transport->answer(0, 200, playlist);
            ASSERT_TRUE(waitUntil([&] { return reader.received.count("#EXTINF") == 6; }));
        }
        EXPECT_EQ(source->segmentStarts.contains(upstreamSegment(0).toString()), c.fetchedAhead);

        auto player = std::make_unique<RawClient>(playerSegment(harness, source, 0));
        const size_t asked = c.fetchedAhead ? 4 : 2;
        ASSERT_TRUE(waitUntil([&] { return transport->calls.size() == asked; }));
        callsFor(*transport, 0).front()->outcome.complete({200, "segment-0", {}});
        ASSERT_TRUE(waitUntil([&] { return player->received.endsWith("segment-0"); }));
        player->close();
        ASSERT_TRUE(waitUntil([&] { return listener.connectionCount() == 0; }));
        playFor(clock, kPlaysMs);
        if (c.fetchedAhead) {
            EXPECT_EQ(callsFor(*transport, 1).front()->outcome.isCompleted(), c.cut1);
            EXPECT_EQ(callsFor(*transport, 2).front()->outcome.isCompleted(), c.cut2);
        }

        player = std::make_unique<RawClient>(playerSegment(harness, source, 1));
        const size_t segment1Calls = c.fetchedAhead && c.cut1 ? 2 : 1;
        ASSERT_TRUE(waitUntil([&] { return callsFor(*transport, 1).size() == segment1Calls; }));
        callsFor(*transport, 1).back()->outcome.complete({200, "segment-1", {}});
        ASSERT_TRUE(waitUntil([&] { return player->received.endsWith("segment-1"); }));
        EXPECT_EQ(source->diagnostics.upstreamFailed, 0);

        ASSERT_TRUE(answerTheRestUntilWoundDown(*transport, source));
    }
}
