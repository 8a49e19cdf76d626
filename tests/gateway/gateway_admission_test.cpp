// Admission, refusal pauses, hedging and retries, on a fake clock with a scripted transport.
#include "gateway_test_support.h"
#include "scripted_transport.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::test;

namespace {

// The harness of the admission tests. One fake clock serves both the context and the sources made
// by source(), so a test drives pauses, hedges and back-off by advancing it. A fetch runs as a
// detached coroutine; the scripted transport lists its requests in calls, in the order they are
// sent, and the test answers them by index. Members are built in the order declared, which matters
// because the context takes the log and the clock, and the fetcher takes the context.
struct Admission {
    FakeClock clock;
    std::shared_ptr<GatewayEventLog> log = std::make_shared<GatewayEventLog>();
    std::shared_ptr<GatewayContext> context = std::make_shared<GatewayContext>(sinkInto(log), clock);
    std::shared_ptr<UpstreamFetcher> fetcher = std::make_shared<UpstreamFetcher>(context);
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    // Expiry reports from the sources made here, as the playhead and the refusing status, in the
    // order they came.
    std::vector<std::pair<std::optional<double>, int>> expired;

    // A pause of zero gives a source that counts strikes instead of pausing; a positive one makes
    // a refusal hold back later fetches for that long.
    std::shared_ptr<GatewaySource> source(std::chrono::milliseconds pause = std::chrono::milliseconds(0),
                                          bool expireBeforePlayback = false)
    {
        GatewaySourceOptions options;
        options.id = QStringLiteral("s");
        options.transport = transport;
        options.refusalPause = pause;
        options.expireBeforePlayback = expireBeforePlayback;
        // The callback keeps a plain pointer to this harness, so a source must not report an
        // expiry after the harness is gone.
        options.onExpired
            = [this](std::optional<double> playhead, int status) { expired.emplace_back(playhead, status); };
        return std::make_shared<GatewaySource>(std::move(options), clock);
    }

    // A refusal such as 403 can still be an answer: it then lands in answer->status, while status
    // here is set only when the fetch threw an UpstreamException. Any other exception leaves just
    // its text in error.
    struct Result {
        std::optional<UpstreamResponse> answer;
        std::optional<QString> error;
        std::optional<int> status;
        bool done = false;
    };

    // Starts an admitted fetch inside the limiter and records its outcome.
    // `readers`: who the fetch is for (none named: it runs to its end).
    std::shared_ptr<Result> fetch(std::shared_ptr<GatewaySource> source, bool urgent = false,
                                  QString path = QStringLiteral("/a"), std::shared_ptr<FetchReaders> readers = {})
    {
        // The result is shared between the test and the coroutine, so it stays valid whichever of
        // them ends first.
        auto result = std::make_shared<Result>();
        // The task is not kept. A QCoro coroutine starts at once and runs on without its task, so
        // the test follows it through the result alone.
        run(context, fetcher, source, QUrl(QStringLiteral("http://up.example") + path), urgent, std::move(readers),
            result);
        return result;
    }

    // The parameters are taken by value because the coroutine outlives the call: its frame then
    // owns a reference to all it uses across the suspensions. Being static, it cannot reach into
    // the harness by accident.
    static QCoro::Task<void> run(std::shared_ptr<GatewayContext> context, std::shared_ptr<UpstreamFetcher> fetcher,
                                 std::shared_ptr<GatewaySource> source, QUrl target, bool urgent,
                                 std::shared_ptr<FetchReaders> readers, std::shared_ptr<Result> result)
    {
        try {
            // The place must be granted before the guard below is built. When acquire throws, as
            // it does for a stopped source or a fetch whose readers left while it queued, no guard
            // exists and no place is given back.
            const auto acquired = source->acquire(context->stats, urgent, readers);
            co_await acquired;
            // The guard lives to the end of the try block, so it is gone before done is set,
            // whether the fetch answered or threw.
            LimiterPlace place(source);
            const auto fetched = fetcher->fetch(source, target, kWholeSegmentLimit, std::nullopt, std::nullopt, readers);
            result->answer = co_await fetched;
        } catch (const UpstreamException &error) {
            result->error = error.message;
            result->status = error.status;
        } catch (const std::exception &error) {
            result->error = QString::fromUtf8(error.what());
        }
        // Set last, after the outcome is written, so a test that waits for done can read the other
        // fields at once.
        result->done = true;
    }

    // A fetch the test never answered would keep the fetcher's work waiting after the test: it
    // is hung up here, while the fetcher still stands.
    ~Admission()
    {
        // Requests that were answered, or that the transport already ended itself, are skipped.
        for (const auto &call : transport->calls) {
            if (!call->outcome.isCompleted())
                call->outcome.completeError(std::runtime_error("test over"));
        }
        // The hung-up fetches resume from the event loop, so it has to turn once more before the
        // members they use are destroyed.
        settle();
    }

    // Gives queued work a fixed chance to run without waiting for a condition. The tests call it
    // before checking that something did not happen, where waitUntil has nothing to wait for.
    void settle()
    {
        QCoreApplication::processEvents();
        // The second pass gives work queued during the first one its turn.
        QCoreApplication::processEvents();
    }
    bool waitCalls(size_t n)
    {
        // At least n is enough here, so one request too many passes unnoticed; a test that cares
        // settles and then compares the exact count.
        return waitUntil([&] { return transport->calls.size() >= n; });
    }
};

} // namespace

// The urgent fetch is started last and still gets the first place that comes free, ahead of the
// normal one that was already waiting.
TEST(GatewayAdmission, ThreeRunAtOnceAndUrgentWorkGoesFirst)
{
    Admission a;
    const auto source = a.source();
    auto r1 = a.fetch(source, false, QStringLiteral("/1"));
    auto r2 = a.fetch(source, false, QStringLiteral("/2"));
    auto r3 = a.fetch(source, false, QStringLiteral("/3"));
    auto normal = a.fetch(source, false, QStringLiteral("/normal"));
    auto urgent = a.fetch(source, true, QStringLiteral("/urgent"));
    ASSERT_TRUE(a.waitCalls(3));
    // Gives a fourth request the chance to show itself before the count is taken.
    a.settle();
    EXPECT_EQ(a.transport->calls.size(), 3u);
    EXPECT_EQ(source->active, 3);
    a.transport->answer(0, 200);
    ASSERT_TRUE(a.waitCalls(4));
    // Calls 0 to 2 are the three fetches admitted at the start, so index 3 is the first one out of
    // the queue.
    EXPECT_EQ(a.transport->calls.at(3)->target.path(), QStringLiteral("/urgent"));
    a.transport->answer(1, 200);
    ASSERT_TRUE(a.waitCalls(5));
    EXPECT_EQ(a.transport->calls.at(4)->target.path(), QStringLiteral("/normal"));
    // Calls 0 and 1 are answered above; this ends /3, /urgent and /normal. A 206 ends a fetch just
    // as a 200 does.
    for (size_t i = 2; i < 5; ++i)
        a.transport->answer(i, 206);
    ASSERT_TRUE(waitUntil([&] { return normal->done && urgent->done; }));
    EXPECT_EQ(a.context->stats.maxConcurrentUpstream, 3);
    EXPECT_EQ(source->active, 0);
}

// Runs the same pause twice, with a fresh harness each time: once the probe is answered 200 and
// the source resumes, once 403 and the source stops for good.
TEST(GatewayAdmission, ARefusalPausesTheSourceAndOneProbeDecides)
{
    for (const int probeAnswer : {200, 403}) {
        Admission a;
        const auto source = a.source(std::chrono::milliseconds(20000));
        // Set so that the expiry report can be checked to carry the playhead, 42, along with the
        // status.
        source->playhead = 42;
        // A success has to come first, since a refusal before any success is treated differently,
        // as the strikes test shows.
        auto ok = a.fetch(source);
        ASSERT_TRUE(a.waitCalls(1));
        a.transport->answer(0, 200);
        ASSERT_TRUE(waitUntil([&] { return ok->done; }));

        auto refused = a.fetch(source);
        ASSERT_TRUE(a.waitCalls(2));
        a.transport->answer(1, 403);
        ASSERT_TRUE(waitUntil([&] { return refused->done; }));
        // The fetch that meets the refusal gets the 403 as its answer, not as an error; only
        // fetches after it feel the pause.
        EXPECT_EQ(refused->answer->status, 403);
        EXPECT_EQ(a.log->count(QStringLiteral("gateway_source_paused")), 1);
        EXPECT_TRUE(source->refused);

        auto w1 = a.fetch(source);
        auto w2 = a.fetch(source);
        a.settle();
        EXPECT_EQ(a.transport->calls.size(), 2u) << "fetches wait out the pause";
        // Exactly the length of the pause. Both waiters are due now, but just one may be sent, as
        // call 2, while the other waits for its outcome.
        a.clock.advance(20000);
        ASSERT_TRUE(a.waitCalls(3));
        a.settle();
        EXPECT_EQ(a.transport->calls.size(), 3u) << "exactly one probe";
        a.transport->answer(2, probeAnswer);
        if (probeAnswer == 200) {
            // The good probe frees the second waiter, which goes out as call 3, and both the pause
            // and the status are cleared.
            ASSERT_TRUE(a.waitCalls(4));
            a.transport->answer(3, 200);
            ASSERT_TRUE(waitUntil([&] { return w1->done && w2->done; }));
            EXPECT_FALSE(source->pausedUntil);
            EXPECT_FALSE(source->status);
        } else {
            // Nothing more is answered here: the probe's 403 must end the other waiter too,
            // without a request of its own.
            ASSERT_TRUE(waitUntil([&] { return w1->done && w2->done; }));
            EXPECT_EQ(source->status, 403);
            EXPECT_EQ(a.log->count(QStringLiteral("gateway_source_expired")), 1);
            ASSERT_EQ(a.expired.size(), 1u);
            EXPECT_EQ(a.expired[0].first, 42);
            EXPECT_EQ(a.expired[0].second, 403);
            // Either waiter may have been the probe. The one holding an answer was, so the other
            // must hold the error of the stopped source.
            const auto &waiter = w1->answer ? w2 : w1;
            EXPECT_EQ(waiter->status, 403);
            EXPECT_EQ(waiter->error, QStringLiteral("upstream refused (source stopped)"));
            // No answer is scripted for this fetch, so it can only finish because the stopped
            // source turns it away.
            auto later = a.fetch(source);
            ASSERT_TRUE(waitUntil([&] { return later->done; }));
            EXPECT_EQ(later->status, 403);
            EXPECT_EQ(source->diagnostics.lastStatus, 403);
        }
    }
}

// With no pause set, three refusals after a success stop the source, and 403 and 410 count alike.
// With expireBeforePlayback set, a single one is enough.
TEST(GatewayAdmission, StrikesWithoutAPauseAndRefusalsBeforeSuccess)
{
    Admission a;
    const auto source = a.source();
    // Index of the next request to answer. It grows by one per answered fetch, so comparing it
    // with the number of calls at the end shows whether an extra request was sent.
    size_t call = 0;
    const auto once = [&](int status) {
        auto r = a.fetch(source);
        // EXPECT rather than ASSERT, because the fatal macros of GoogleTest return without a value
        // and this lambda returns one.
        EXPECT_TRUE(a.waitCalls(call + 1));
        a.transport->answer(call++, status);
        EXPECT_TRUE(waitUntil([&] { return r->done; }));
        return r;
    };
    once(403);
    EXPECT_EQ(source->strikes, 0) << "a refusal before any success is only an answer";
    once(200);
    // Five is more than the three refusals that stop the source below, so a 429 counted as a
    // strike would show.
    for (int i = 0; i < 5; ++i)
        once(429);
    EXPECT_FALSE(source->status) << "429 never stops a source without a pause";
    // The strikes run 403, 410, 403: after two the source still has no status, and the third stops
    // it.
    once(403);
    once(410);
    EXPECT_FALSE(source->status);
    once(403);
    EXPECT_EQ(source->status, 403);
    auto after = a.fetch(source);
    ASSERT_TRUE(waitUntil([&] { return after->done; }));
    EXPECT_EQ(after->status, 403);
    // The fetch after the stop sent nothing: the calls are still just those answered by once().
    EXPECT_EQ(a.transport->calls.size(), call);

    Admission early;
    const auto strict = early.source(std::chrono::milliseconds(20000), true);
    auto first = early.fetch(strict);
    ASSERT_TRUE(early.waitCalls(1));
    early.transport->answer(0, 206);
    auto second = early.fetch(strict);
    ASSERT_TRUE(early.waitCalls(2));
    // The first fetch succeeded and the pause is 20 seconds, yet this one 410 stops the source at
    // once, with no probe and no move of the clock.
    early.transport->answer(1, 410);
    ASSERT_TRUE(waitUntil([&] { return second->done; }));
    EXPECT_EQ(strict->status, 410) << "refused before playback was confirmed";
}

// Checks the delay on its own first, then through fetches: the hedge wins, both attempts give 404,
// and a refused source sends no hedge.
TEST(GatewayAdmission, ASilentFetchIsHedged)
{
    Admission a;
    const auto source = a.source();
    // With no latency recorded the expected delay is 12000, twice the 6000 passed in.
    EXPECT_EQ(source->hedgeDelay(std::chrono::milliseconds(6000)), std::chrono::milliseconds(12000));
    // The middle latency is 2000, and three times that is 6000.
    source->latencies = {1000, 2000, 5000};
    EXPECT_EQ(source->hedgeDelay(std::chrono::milliseconds(6000)), std::chrono::milliseconds(6000));
    // With an even count the upper of the two middle values is taken: 5000, so the delay is 15000.
    // The lower one would give 12000.
    source->latencies = {3000, 4000, 5000, 9000};
    EXPECT_EQ(source->hedgeDelay(std::chrono::milliseconds(6000)), std::chrono::milliseconds(15000));
    // Back to no recorded latency, so the fetch below is hedged after 12000 ms; the clock is
    // stopped at 11999 and then moved by 1 to catch both sides of that edge.
    source->latencies.clear();

    auto r = a.fetch(source);
    ASSERT_TRUE(a.waitCalls(1));
    a.clock.advance(11999);
    a.settle();
    EXPECT_EQ(a.transport->calls.size(), 1u);
    a.clock.advance(1);
    ASSERT_TRUE(a.waitCalls(2));
    a.transport->answer(1, 206, "second");
    ASSERT_TRUE(waitUntil([&] { return r->done; }));
    EXPECT_EQ(r->answer->body, "second");
    EXPECT_EQ(a.context->stats.hedgedRequests, 1);
    // Both attempts count as upstream requests, though they belong to one fetch.
    EXPECT_EQ(a.context->stats.upstreamRequests, 2);
    EXPECT_TRUE(a.log->last(QStringLiteral("gateway_upstream")).value("hedged").toBool());
    a.transport->answer(0, 200, "late first");

    // Both answer 404: the last one to arrive is given.
    auto both = a.fetch(source, false, QStringLiteral("/b"));
    ASSERT_TRUE(a.waitCalls(3));
    // The fetch above may have left a latency of up to 12000 ms, and the delay is three times the
    // median, so 36000 ms is enough to bring the hedge.
    a.clock.advance(3 * 12000);
    ASSERT_TRUE(a.waitCalls(4));
    a.transport->answer(3, 404, "second 404");
    // Lets the hedge's 404 be handled while the first request is still open, so the order of
    // arrival is certain. A 404 from one attempt does not end the fetch while the other may still
    // answer.
    a.settle();
    a.transport->answer(2, 404, "first 404");
    ASSERT_TRUE(waitUntil([&] { return both->done; }));
    EXPECT_EQ(both->answer->body, "first 404");

    // A refused source is never hedged.
    source->refused = true;
    auto plain = a.fetch(source, false, QStringLiteral("/c"));
    ASSERT_TRUE(a.waitCalls(5));
    // Longer than any hedge delay met above, so a hedge that was still planned would have been
    // sent.
    a.clock.advance(60000);
    a.settle();
    EXPECT_EQ(a.transport->calls.size(), 5u);
    a.transport->answer(4, 200);
    ASSERT_TRUE(waitUntil([&] { return plain->done; }));
}

// A fetch makes three attempts in all: the second comes 300 ms after the first failure, the third
// 600 ms after the second, and a third failure is passed on with its own text.
TEST(GatewayAdmission, TransportFailuresAreRetriedWithBackOff)
{
    Admission a;
    const auto source = a.source();
    source->refused = true; // no hedge to muddle the count
    auto r = a.fetch(source);
    ASSERT_TRUE(a.waitCalls(1));
    a.transport->fail(0);
    // The retry event shows that the failure has been handled. Moving the clock earlier could
    // spend the time before the back-off has begun.
    ASSERT_TRUE(waitUntil([&] { return a.log->count(QStringLiteral("gateway_upstream_retry")) == 1; }));
    a.clock.advance(299);
    a.settle();
    EXPECT_EQ(a.transport->calls.size(), 1u);
    a.clock.advance(1);
    ASSERT_TRUE(a.waitCalls(2));
    a.transport->fail(1);
    ASSERT_TRUE(waitUntil([&] { return a.log->count(QStringLiteral("gateway_upstream_retry")) == 2; }));
    a.clock.advance(599);
    a.settle();
    EXPECT_EQ(a.transport->calls.size(), 2u);
    a.clock.advance(1);
    ASSERT_TRUE(a.waitCalls(3));
    a.transport->fail(2);
    ASSERT_TRUE(waitUntil([&] { return r->done; }));
    EXPECT_EQ(r->error, QStringLiteral("connection reset"));
    // Three attempts failed, but the count goes up once for the whole fetch.
    EXPECT_EQ(source->diagnostics.upstreamFailed, 1);
    EXPECT_EQ(a.log->last(QStringLiteral("gateway_upstream_retry")).value("host").toString(), "up.example");

    // An upstream that never answers runs into the overall deadline.
    auto stuck = a.fetch(source, false, QStringLiteral("/stuck"));
    // The three attempts above were calls 0 to 2, so this request is call 3.
    ASSERT_TRUE(a.waitCalls(4));
    a.clock.advance(300000);
    ASSERT_TRUE(waitUntil([&] { return stuck->done; }));
    EXPECT_EQ(stuck->error, QStringLiteral("gateway deadline"));
}

// The run is the median latency divided by the block time given first, never more than the second
// argument and never less than one. With no latencies it is one.
TEST(GatewayAdmission, RunLengthFollowsTheMedianLatency)
{
    Admission a;
    const auto source = a.source();
    EXPECT_EQ(source->runBlocks(std::chrono::milliseconds(1500), 2), 1);
    // The median is 3000, and 3000 / 1500 gives 2. Raising the limit to 8 leaves it at 2, so the
    // limit is no target.
    source->latencies = {900, 3000, 6000};
    EXPECT_EQ(source->runBlocks(std::chrono::milliseconds(1500), 2), 2);
    EXPECT_EQ(source->runBlocks(std::chrono::milliseconds(1500), 8), 2);
    // Here 30000 / 1500 would be 20, and the limit of 2 cuts it.
    source->latencies = {900, 30000, 60000};
    EXPECT_EQ(source->runBlocks(std::chrono::milliseconds(1500), 2), 2);
    // Even a limit of zero leaves a run of one block.
    EXPECT_EQ(source->runBlocks(std::chrono::milliseconds(1500), 0), 1);
}

// A fetch's attempts end with it: the first request once the hedge answered, and every one of a
// fetch that failed.
TEST(GatewayAdmission, EveryAttemptEndsWithItsFetch)
{
    Admission a;
    const auto source = a.source();
    auto hedged = a.fetch(source);
    ASSERT_TRUE(a.waitCalls(1));
    a.clock.advance(12000);
    ASSERT_TRUE(a.waitCalls(2));
    // Sharing the scope is what lets a single abort end both attempts.
    EXPECT_EQ(a.transport->calls.at(0)->scope, a.transport->calls.at(1)->scope) << "one fetch, one scope";
    a.transport->answer(1, 206, "hedge");
    ASSERT_TRUE(waitUntil([&] { return hedged->done; }));
    EXPECT_EQ(hedged->answer->body, "hedge");
    EXPECT_TRUE(a.transport->calls.at(0)->scope->abort->isAborted());
    // The test never answered call 0; its outcome was completed when the scope was aborted.
    EXPECT_TRUE(a.transport->calls.at(0)->outcome.isCompleted()) << "the first request was let go";

    source->refused = true; // no hedge
    auto failed = a.fetch(source, false, QStringLiteral("/failed"));
    ASSERT_TRUE(a.waitCalls(3));
    // A 404 is an answer rather than a transport failure, so there is no retry, and the scope is
    // aborted all the same.
    a.transport->answer(2, 404);
    ASSERT_TRUE(waitUntil([&] { return failed->done; }));
    EXPECT_TRUE(a.transport->calls.at(2)->scope->abort->isAborted());
}

// A place that comes free goes to the first urgent fetch that waits, or, when none does, to the
// first normal one, whether someone waits for its bytes or it is fetched ahead for a player still
// there; a fetch whose readers have all left by its turn is let go instead of sent, and counts as
// no upstream failure.
TEST(GatewayAdmission, APlaceGoesToTheFirstUrgentFetchThenTheFirstNormalOne)
{
    Admission a;
    const auto source = a.source();
    source->refused = true; // no hedge to muddle the count
    const auto readers = [](std::function<bool()> present) {
        auto named = std::make_shared<FetchReaders>();
        named->add(std::move(present));
        return named;
    };
    // The reader of /left looks at this flag by reference each time it is asked, so it can leave
    // while its fetch is still queued.
    bool leaverThere = true;
    const auto there = [] { return true; };
    // Kept for their number only. The indexes below rest on kSourceFetchLimit being 3: calls 0 to
    // 2 hold the places, and call 3 is the first out of the queue.
    std::vector<std::shared_ptr<Admission::Result>> running;
    for (int i = 0; i < kSourceFetchLimit; ++i)
        running.push_back(a.fetch(source, true, QStringLiteral("/running"), readers(there)));
    ASSERT_TRUE(a.waitCalls(3));
    // In the order they come: a normal fetch before every urgent one.
    const auto normal = a.fetch(source, false, QStringLiteral("/normal"), readers(there));
    const auto ahead = a.fetch(source, true, QStringLiteral("/ahead"), readers(there));
    const auto left = a.fetch(source, true, QStringLiteral("/left"), readers([&] { return leaverThere; }));
    const auto urgent = a.fetch(source, true, QStringLiteral("/urgent"), readers(there));
    const auto later = a.fetch(source, false, QStringLiteral("/later"), readers(there));
    a.settle();
    // Cleared before any place comes free, so the reader is gone by the time /left has its turn.
    leaverThere = false;

    // The queue is /normal, /ahead, /left, /urgent, /later. The first free place goes to /ahead;
    // the second passes over /left to /urgent; with no urgent fetch waiting, /normal and then
    // /later follow.
    const char *const order[] = {"/ahead", "/urgent", "/normal", "/later"};
    for (size_t i = 0; i < std::size(order); ++i) {
        // Each answer frees one place, so one new request follows. At i = 3 it is /ahead itself,
        // sent as call 3, that is answered.
        a.transport->answer(i, 206);
        ASSERT_TRUE(a.waitCalls(4 + i));
        EXPECT_EQ(a.transport->calls.at(3 + i)->target.path(), QLatin1String(order[i])) << i;
    }
    ASSERT_TRUE(waitUntil([&] { return left->done; }));
    EXPECT_EQ(left->error, QStringLiteral("upstream fetch abandoned"));
    for (size_t i = 4; i < 7; ++i)
        a.transport->answer(i, 206);
    ASSERT_TRUE(waitUntil([&] { return urgent->done && normal->done && ahead->done && later->done; }));
    a.settle();
    EXPECT_EQ(a.transport->calls.size(), 7u) << "the fetch whose reader left was never sent";
    EXPECT_EQ(source->active, 0);
    EXPECT_EQ(source->diagnostics.upstreamFailed, 0);
}

// A fetch whose readers have all gone is let go after two looks without one, and is not retried; a
// reader that comes back in between (a player reconnecting) keeps it.
TEST(GatewayAdmission, AFetchNobodyReadsAnyMoreIsLetGo)
{
    Admission a;
    const auto source = a.source();
    source->refused = true; // no hedge to muddle the count
    bool present = true;
    auto reader = std::make_shared<FetchReaders>();
    reader->add([&present] { return present; });
    auto r = a.fetch(source, false, QStringLiteral("/a"), reader);
    ASSERT_TRUE(a.waitCalls(1));
    present = false;
    // The looks go absent, present, absent, absent. The second one starts the count anew, so the
    // third finds only one miss and the fourth lets the fetch go.
    a.clock.advance(kReaderLookMs);
    present = true;
    a.clock.advance(kReaderLookMs);
    present = false;
    a.clock.advance(kReaderLookMs);
    a.settle();
    EXPECT_FALSE(r->done) << "one look without a reader";
    a.clock.advance(kReaderLookMs);
    ASSERT_TRUE(waitUntil([&] { return r->done; }));
    EXPECT_EQ(r->error, QStringLiteral("upstream fetch abandoned"));
    EXPECT_EQ(a.transport->calls.size(), 1u);
    EXPECT_EQ(a.log->count(QStringLiteral("gateway_upstream_retry")), 0);

    // A fetch that names no readers (driven directly) runs on.
    Admission direct;
    const auto unread = direct.source();
    unread->refused = true;
    auto kept = direct.fetch(unread);
    ASSERT_TRUE(direct.waitCalls(1));
    // Ten looks' worth of time, where two without a reader would have ended a fetch that names
    // one.
    direct.clock.advance(10 * kReaderLookMs);
    direct.settle();
    EXPECT_FALSE(kept->done);
    direct.transport->answer(0, 206);
    ASSERT_TRUE(waitUntil([&] { return kept->done; }));
}

namespace {

// How one reader of the cache fared: the bytes, or the text of the upstream error.
struct CacheOutcome {
    std::optional<QByteArray> bytes;
    std::optional<QString> error;
    bool done = false;
};

// Takes the task by value, so the coroutine's own frame keeps it alive while it waits. Only an
// UpstreamException is recorded; any other would leave done false and the test's wait would fail.
QCoro::Task<void> recordInto(QCoro::Task<QByteArray> task, std::shared_ptr<CacheOutcome> outcome)
{
    try {
        outcome->bytes = co_await std::move(task);
    } catch (const UpstreamException &error) {
        outcome->error = error.message;
    }
    outcome->done = true;
}

} // namespace

// A fetch is let go when its readers have all left, and its failure lands a while later: a reader
// that joins it in between, and stays, gets the bytes of a fetch of its own, never the leavers'
// abandonment; the reader that left gets the abandonment, and the upstream is blamed for nothing.
TEST(GatewayAdmission, AReaderJoiningAFetchAsItIsLetGoGetsItsBytesFromAnother)
{
    Admission a;
    // An aborted request now stays open until endLetGo is called for it, which holds open the gap
    // between letting go and the end that the second reader steps into.
    a.transport->lateLetGo = true;
    const auto source = a.source();
    const auto cache = std::make_shared<GatewayCache>(a.context);
    const QUrl target(QStringLiteral("http://up.example/seg.ts"));
    // Both readers ask under this one key, which is what makes the second join the fetch still
    // pending.
    const QString key = GatewayCache::wholeKey(*source, target);
    const GatewayCache::Fetch fetch = [fetcher = a.fetcher, source, target](std::shared_ptr<FetchReaders> readers) {
        return fetcher->fetchWhole(source, target, kWholeSegmentLimit, true, std::move(readers));
    };

    bool leaverThere = true;
    const GatewayCache::Wanted leaverWants = [&leaverThere] { return leaverThere; };
    const auto left = std::make_shared<CacheOutcome>();
    recordInto(cache->cached(key, fetch, true, leaverWants), left);
    ASSERT_TRUE(a.waitCalls(1));
    leaverThere = false;
    a.clock.advance(kReaderLookMs);
    // The first look has to be handled before the clock reaches the second, since it takes two
    // looks to let the fetch go.
    a.settle();
    a.clock.advance(kReaderLookMs);
    ASSERT_TRUE(waitUntil([&] { return a.transport->calls.at(0)->scope->abort->isAborted(); }))
        << "let go after two looks without a reader";
    // Without this the second reader would simply start a fetch of its own, and the test would
    // show nothing about joining.
    ASSERT_TRUE(cache->isPending(key)) << "its end has not landed yet";

    const GatewayCache::Wanted joinerWants = [] { return true; };
    const auto joined = std::make_shared<CacheOutcome>();
    recordInto(cache->cached(key, fetch, true, joinerWants), joined);
    a.settle();
    a.transport->endLetGo(0);
    // Waits for either outcome, so a reader that wrongly got the leaver's error fails the next
    // check with that error in its message.
    ASSERT_TRUE(waitUntil([&] { return joined->done || a.transport->calls.size() >= 2; }));
    ASSERT_EQ(a.transport->calls.size(), 2u)
        << "the reader still there asks again; it got " << joined->error.value_or(QString()).toStdString();
    a.transport->answer(1, 200, "segment");
    ASSERT_TRUE(waitUntil([&] { return joined->done && left->done; }));
    EXPECT_EQ(joined->bytes, QByteArray("segment"));
    EXPECT_EQ(left->error, QStringLiteral("upstream fetch abandoned"));
    // Still two: the reader that left did not ask again.
    EXPECT_EQ(a.transport->calls.size(), 2u);
    EXPECT_EQ(source->diagnostics.upstreamFailed, 0) << "nobody reading is no upstream failure";
    EXPECT_EQ(source->diagnostics.pending, 0);
    EXPECT_EQ(source->diagnostics.upstreamOk, 1);
    EXPECT_EQ(cache->pendingBytes(), 0) << "no room is left made for a segment in flight";
}
