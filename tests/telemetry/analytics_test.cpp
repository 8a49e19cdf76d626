/*
 * Runs the analytics object against a fake HTTP service, a clock that tests advance by hand, and
 * hooks that record what they are given. Events enter through calls such as track, control and
 * fromMetric, pass the hooks, wait in a batch, and leave as a POST that is decoded again for
 * comparison. Batch and retry deadlines follow the fake clock, while the waits for network
 * activity run in real time, so a test moves the clock first and then waits. The service must be
 * started before the analytics object is built, because its base URL is read at that point.
 */
#include "src/telemetry/analytics.h"

#include "base/network_error_client.h"
#include "base/qt_http_client.h"
#include "protocol/client_headers.h"
#include "tests/support/event_batch.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_service.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace vx;
using namespace vx::test;

namespace {

const QString kEvents = QStringLiteral("/v1/events");

// One hook call as it was received; the breadcrumb log and the observer both store this shape.
struct Seen {
    QString name;
    MetricProps props;
};

// Returns the first match in list order. A missing key gives an invalid QVariant, which turns into
// an empty string, so a comparison fails instead of crashing.
QVariant prop(const MetricProps &props, const char *key)
{
    for (const auto &[name, value] : props) {
        if (name == QLatin1String(key))
            return value;
    }
    return {};
}

// Its source differs on purpose from the "local" that callers pass, so the control test can tell
// which of the two wins.
class RecordingAttempt final : public AnalyticsAttempt {
public:
    QString id() const override { return QStringLiteral("a1b2c3"); }
    std::optional<QString> source() const override { return QStringLiteral("app_player"); }
    // Keeps each reason instead of a flag, so a repeated abandonment shows up as a second entry.
    void abandon(const QString &reason) override { abandoned.push_back(reason); }
    std::vector<QString> abandoned;
};

class CountingReport final : public AnalyticsLiveReport {
public:
    void background() override { ++backgrounds; }
    int backgrounds = 0;
};

// The service and the clock are declared before the analytics object, so they are destroyed after
// it.
class AnalyticsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(service.start());
        // This is the standing answer. Replies that a test enqueues are used first, one per
        // request, and later requests fall back to this 200.
        service.setHandler("POST", kEvents, [](const RecordedRequest &) { return FakeReply::json(200, "{}"); });
        make();
    }

    // Can be called again in the middle of a test to start a new run with its own counters, delay
    // and held batch. The recorded vectors and the service's request list are not reset by it.
    void make(std::optional<QString> installationId = QStringLiteral("install-1"))
    {
        HttpHeaders headers = clientHeaders(QStringLiteral("0.9.71"));
        // A bait value: if the client headers were copied whole into a request, the signed-out
        // check for an empty authorization header would fail.
        headers.add("Authorization", "Bearer must-not-leak");
        // The token is passed as a callback, so a test signs in by assigning the member after
        // construction. The installation id is handed over once, so changing it takes another
        // make().
        AnalyticsConfig config{
            ServiceEndpoint{
                service.baseUrl(),
                headers,
                installationId,
                QStringLiteral("0.9.71"),
                QStringLiteral("windows"),
                QStringLiteral("desktop"),
                [this] { return token; },
            },
            [this](const QString &name, const MetricProps &props) {
                breadcrumbs.push_back({name, props});
            },
        };
        analytics = std::make_unique<Analytics>(config, clock,
                                                std::make_shared<NetworkErrorClient>(std::make_shared<QtHttpClient>()));
        analytics->setObserver([this](const QString &name, const MetricProps &props) {
            observed.push_back({name, props});
        });
        analytics->setErrorHook([this](std::exception_ptr, const QString &) { ++hookErrors; });
    }

    // Numbering starts at key0 on each call, so the "via" value gives an event's position within
    // its call, not within the batch.
    void trackN(int n, const char *name = "app_fullscreen")
    {
        for (int i = 0; i < n; ++i)
            analytics->track(QString::fromLatin1(name), {{QStringLiteral("via"), QStringLiteral("key%1").arg(i)}});
    }

    // Decodes the recorded requests afresh on each call and keeps their order, so index 0 is the
    // first POST since the requests were last cleared.
    std::vector<PostedBatch> batches() const
    {
        std::vector<PostedBatch> out;
        for (const auto &request : service.requestsTo(kEvents))
            out.push_back(decodeEventBatch(request));
        return out;
    }

    // Succeeds on n or more posts. A test that needs an exact number has to check the size as
    // well, or wait a while for an extra post that must not come.
    bool waitForPosts(int n)
    {
        return waitUntil([&] { return int(service.requestsTo(kEvents).size()) >= n; });
    }

    // The "app_telemetry_send" reports seen so far, as "result/cause/events".
    QStringList sendReports() const
    {
        QStringList out;
        // Reads the observer's list and not the posted batches, so a report is visible as soon as
        // it is tracked, before it has travelled itself.
        for (const Seen &seen : observed) {
            if (seen.name == QLatin1String("app_telemetry_send"))
                out << QStringLiteral("%1/%2/%3")
                           .arg(prop(seen.props, "result").toString(), prop(seen.props, "cause").toString(),
                                prop(seen.props, "events").toString());
        }
        return out;
    }

    FakeService service;
    FakeClock clock;
    std::unique_ptr<Analytics> analytics;
    // Unset means signed out, in which case no authorization header is sent.
    std::optional<QString> token;
    std::vector<Seen> breadcrumbs;
    std::vector<Seen> observed;
    int hookErrors = 0;
};

TEST_F(AnalyticsTest, TheTwentiethEventSendsTheBatch)
{
    // One event short of a full batch. The clock stands still, so the batch timer cannot send it
    // either.
    trackN(19);
    QCoreApplication::processEvents();
    EXPECT_TRUE(service.requestsTo(kEvents).empty());
    // That nothing happens can only be shown by waiting a while, here 200 ms of real time.
    EXPECT_FALSE(waitUntil([&] { return !service.requestsTo(kEvents).empty(); }, std::chrono::milliseconds(200)));

    trackN(1);
    ASSERT_TRUE(waitForPosts(1));
    const auto all = batches();
    ASSERT_EQ(all.size(), 1u);
    const PostedBatch &batch = all[0];
    ASSERT_EQ(batch.events.size(), 20u);
    EXPECT_EQ(batch.events[0].props.dump(), R"({"via":"key0"})");
    // The twentieth event comes from the second trackN call, which counts from zero again, hence
    // key0 and not key19.
    EXPECT_EQ(batch.events[19].props.dump(), R"({"via":"key0"})");
    EXPECT_EQ(batch.events[18].props.dump(), R"({"via":"key18"})");
    EXPECT_EQ(batch.events[0].t, clock.nowMs());
    EXPECT_EQ(batch.device, QStringLiteral("install-1"));
    // Comparing the dumped text also catches an extra, missing or reordered key.
    EXPECT_EQ(batch.env.dump(), R"({"os":"windows","form":"desktop","clientKind":"app","clientVer":"0.9.71"})");

    const RecordedRequest request = service.requestsTo(kEvents)[0];
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("x-vx-client-distribution"), "windows");
    // The client headers' own authorization never travels; signed out, none is sent.
    EXPECT_TRUE(request.header("authorization").isEmpty());
}

TEST_F(AnalyticsTest, ALoneEventLeavesAfterFifteenSeconds)
{
    // Without an installation id the batch must carry no device at all, which is checked below.
    make(std::nullopt);
    // Set before the first event, so both events share one token and stay in one batch.
    token = QStringLiteral("tok-1");
    analytics->track(QStringLiteral("app_fullscreen"), {{QStringLiteral("via"), QStringLiteral("menu")}});
    clock.advance(kAnalyticsBatchDelayMs - 1);
    // Joins the waiting batch without restarting its timer: the first event came at 0 ms and this
    // one at 14999 ms, yet the batch leaves at 15000 ms.
    analytics->track(QStringLiteral("app_fullscreen"), {{QStringLiteral("via"), QStringLiteral("key")}});
    EXPECT_FALSE(waitUntil([&] { return !service.requestsTo(kEvents).empty(); }, std::chrono::milliseconds(200)));

    clock.advance(1);
    ASSERT_TRUE(waitForPosts(1));
    const PostedBatch batch = batches()[0];
    EXPECT_EQ(batch.names(), (std::vector<QString>{"app_fullscreen", "app_fullscreen"}));
    EXPECT_EQ(batch.authorization, "Bearer tok-1");
    EXPECT_FALSE(batch.device.has_value());

    // The timer belongs to that batch; the next event starts a fresh 15 s.
    analytics->track(QStringLiteral("app_fullscreen"), {{QStringLiteral("via"), QStringLiteral("menu")}});
    clock.advance(kAnalyticsBatchDelayMs - 1);
    EXPECT_FALSE(waitUntil([&] { return service.requestsTo(kEvents).size() > 1; }, std::chrono::milliseconds(200)));
    clock.advance(1);
    EXPECT_TRUE(waitForPosts(2));
}

// The token is taken when an event is tracked, not when it is sent. An event tracked while signed
// out must not go out under the account that signs in later.
TEST_F(AnalyticsTest, ASignInSplitsTheBatchByToken)
{
    analytics->track(QStringLiteral("app_fullscreen"), {{QStringLiteral("via"), QStringLiteral("before")}});
    token = QStringLiteral("tok-new");
    analytics->track(QStringLiteral("app_fullscreen"), {{QStringLiteral("via"), QStringLiteral("after")}});
    // There is no flush and the clock has not moved: the token change alone pushes the first batch
    // out.
    ASSERT_TRUE(waitForPosts(1));
    PostedBatch first = batches()[0];
    ASSERT_EQ(first.events.size(), 1u);
    EXPECT_EQ(first.events[0].props.dump(), R"({"via":"before"})");
    EXPECT_TRUE(first.authorization.isEmpty());

    // The second event is alone in its batch with the timer still running, so it needs a flush to
    // leave.
    runTask(analytics->flush());
    ASSERT_TRUE(waitForPosts(2));
    PostedBatch second = batches()[1];
    ASSERT_EQ(second.events.size(), 1u);
    EXPECT_EQ(second.events[0].props.dump(), R"({"via":"after"})");
    EXPECT_EQ(second.authorization, "Bearer tok-new");
}

TEST_F(AnalyticsTest, AtMostTwoHundredEventsARunAreSentButHooksSeeAll)
{
    trackN(205);
    // 200 events at 20 a batch make 10 posts, with no flush needed.
    ASSERT_TRUE(waitForPosts(10));
    // If the last five events had been queued, this flush would send them as an eleventh post.
    runTask(analytics->flush());
    EXPECT_FALSE(waitUntil([&] { return service.requestsTo(kEvents).size() > 10; }, std::chrono::milliseconds(200)));
    int posted = 0;
    for (const auto &batch : batches())
        posted += int(batch.events.size());
    EXPECT_EQ(posted, 200);
    EXPECT_EQ(observed.size(), 205u);
    EXPECT_EQ(breadcrumbs.size(), 205u);
    // The log entry has a fixed name; the event's own name travels as the "name" property next to
    // the event's other properties.
    EXPECT_EQ(breadcrumbs.back().name, QStringLiteral("analytics"));
    EXPECT_EQ(prop(breadcrumbs.back().props, "name"), QStringLiteral("app_fullscreen"));
    EXPECT_EQ(prop(breadcrumbs.back().props, "via"), QStringLiteral("key204"));
}

// One batch meets the reply; the next good send tells what became of it.
TEST_F(AnalyticsTest, EachReplyBecomesItsCause)
{
    // An empty report list means the batch was accepted. Otherwise the list holds the one report
    // expected after the next good send, as result, cause and event count.
    struct Case {
        const char *name;
        FakeReply reply;
        bool stall;
        QStringList reports;
    };
    FakeReply redirect = FakeReply::text(302, "");
    // Gives a client that follows redirects somewhere to go, so following it would show up in the
    // path check at the end of each case.
    redirect.headers.push_back({"Location", "/v1/elsewhere"});
    FakeReply stall = FakeReply::json(200, "{}");
    // Far longer than the test is meant to wait; the send has to be ended by the deadline on the
    // fake clock.
    stall.delayMs = 30000;
    FakeReply dropped;
    dropped.drop = true;
    // The table fixes which failures are worth another try: 429, 5xx, a timeout and a lost
    // connection keep the batch. The redirect, 400 and 413 lose it at once.
    const Case cases[] = {
        {"accepted", FakeReply::json(200, "{}"), false, {}},
        {"accepted without content", FakeReply::text(204, ""), false, {}},
        {"redirect is an answer", redirect, false, {"dropped/http_4xx/1"}},
        {"too large", FakeReply::json(413, "{}"), false, {"dropped/http_413/1"}},
        {"bad request", FakeReply::json(400, "{}"), false, {"dropped/http_4xx/1"}},
        {"rate limited", FakeReply::json(429, "{}"), false, {"resent/http_429/1"}},
        {"server error", FakeReply::json(500, "{}"), false, {"resent/http_5xx/1"}},
        {"stall past the deadline", stall, true, {"resent/timeout/1"}},
        {"connection dropped", dropped, false, {"resent/network/1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The service outlives each case, and both waitForPosts and batches count from the start
        // of its list.
        service.clearRequests();
        // A new object keeps the longer delay and the held batch of one case out of the next.
        make();
        service.enqueue("POST", kEvents, c.reply);
        // With a single dropped reply the automatic resend would meet the standing 200, and the
        // case would count as accepted.
        if (c.reply.drop)
            service.enqueue("POST", kEvents, c.reply); // Qt resends once on a fresh connection
        analytics->track(QStringLiteral("app_fullscreen"), {{QStringLiteral("via"), QStringLiteral("first")}});
        if (c.stall) {
            // Not run to its end here, because it cannot finish until the clock passes the
            // deadline further down.
            auto first = analytics->flush();
            // The request must have arrived before the clock moves, so that the deadline hits a
            // send that is under way.
            ASSERT_TRUE(waitForPosts(1));
            // Nothing may be held yet: the send is still waiting for its answer.
            EXPECT_FALSE(waitUntil([&] { return analytics->hasHeldBatch(); }, std::chrono::milliseconds(100)));
            clock.advance(kAnalyticsPostTimeoutMs);
            runTask(std::move(first));
        } else {
            runTask(analytics->flush());
        }
        // Derived from the expected report: "resent/timeout/1" means the batch must be held now,
        // while a "dropped" report or none means it must not.
        const bool retryable = c.reports.size() == 1 && c.reports[0].startsWith(QLatin1String("resent"));
        EXPECT_EQ(analytics->hasHeldBatch(), retryable);

        // Supplies the good send that sets off the report and, where a batch is held, its resend.
        analytics->track(QStringLiteral("app_fullscreen"), {{QStringLiteral("via"), QStringLiteral("second")}});
        runTask(analytics->flush());
        // The resend may still be running after flush returns, hence the wait. With no reports
        // expected it passes at once, and the comparison below catches an unwanted one.
        ASSERT_TRUE(waitUntil([&] { return sendReports().size() >= c.reports.size(); }));
        EXPECT_EQ(sendReports(), c.reports);
        EXPECT_FALSE(analytics->hasHeldBatch());
        // A redirect was never followed.
        for (const auto &request : service.requests())
            EXPECT_EQ(request.path, kEvents);
        if (retryable) {
            // The resent batch is the first one, unchanged.
            const PostedBatch resent = batches().back();
            ASSERT_EQ(resent.events.size(), 1u);
            EXPECT_EQ(resent.events[0].props.dump(), R"({"via":"first"})");
        }
        // make() does not empty this list, so old reports would otherwise count in the next case.
        observed.clear();
    }
}

TEST_F(AnalyticsTest, HeldBatchDropsAndResendsAreReportedInOrder)
{
    FakeReply stall = FakeReply::json(200, "{}");
    stall.delayMs = 30000;
    // Replies are used in order: the first post stalls, the second gets 503, and later ones meet
    // the standing 200.
    service.enqueue("POST", kEvents, stall);
    service.enqueue("POST", kEvents, FakeReply::json(503, "{}"));

    trackN(2);
    // Left running, since it ends only when the clock passes the deadline.
    analytics->flush();
    ASSERT_TRUE(waitForPosts(1));
    clock.advance(kAnalyticsPostTimeoutMs);
    ASSERT_TRUE(waitUntil([&] { return analytics->hasHeldBatch(); }));

    // A second failure while one batch is held is given up and counted.
    trackN(3);
    runTask(analytics->flush());
    ASSERT_TRUE(waitForPosts(2));
    // Reports wait for a good send, so two failures in a row still leave the list empty.
    EXPECT_TRUE(sendReports().isEmpty());

    // The next good send reports the drop, then resends the held batch, which reports itself.
    trackN(1);
    runTask(analytics->flush());
    ASSERT_TRUE(waitUntil([&] { return sendReports().size() >= 2; }));
    // The drop counts the three events of the second batch. The resent batch keeps the cause of
    // its own failure, the timeout, and its two events.
    EXPECT_EQ(sendReports(), (QStringList{"dropped/http_5xx/3", "resent/timeout/2"}));
    EXPECT_FALSE(analytics->hasHeldBatch());
    // The reports travel like any event.
    runTask(analytics->flush());
    // The five posts are the stalled one, the 503, the good one, the resend of the held batch, and
    // the batch made of the two reports.
    ASSERT_TRUE(waitForPosts(5));
    const auto all = batches();
    EXPECT_EQ(all[3].events.size(), 2u); // the held batch
    EXPECT_EQ(all[4].names(), (std::vector<QString>{"app_telemetry_send", "app_telemetry_send"}));
    EXPECT_EQ(all[4].events[0].props.dump(), R"({"result":"dropped","cause":"http_5xx","events":3})");
}

TEST_F(AnalyticsTest, AFailedResendIsDroppedUnderItsFirstCause)
{
    // The first reply meets the batch and the second its resend. The causes differ so that the
    // report shows which one was kept.
    service.enqueue("POST", kEvents, FakeReply::json(429, "{}"));
    service.enqueue("POST", kEvents, FakeReply::json(500, "{}"));
    trackN(4);
    runTask(analytics->flush());
    ASSERT_TRUE(waitUntil([&] { return analytics->hasHeldBatch(); }));
    // Coming back to the foreground resends; here the resend fails too.
    runTask(analytics->backgrounded());
    // Hands back nothing to wait on, so the end of the failed resend is seen through the drop
    // counter.
    analytics->foregrounded();
    // The counter is in events, not batches: one batch of four was lost.
    ASSERT_TRUE(waitUntil([&] { return analytics->droppedCount() == 4; }));
    EXPECT_FALSE(analytics->hasHeldBatch());
    trackN(1);
    runTask(analytics->flush());
    ASSERT_TRUE(waitUntil([&] { return !sendReports().isEmpty(); }));
    EXPECT_EQ(sendReports(), QStringList{"dropped/http_429/4"});
}

// A service that cannot be reached is asked less and less often, up to a few minutes apart; its
// first answer brings the usual delay back.
TEST_F(AnalyticsTest, WhileSendsFailTheBatchWaitsLongerUntilOneIsAnswered)
{
    // The delay doubles from 15 s and stops at 240 s. The last value appears twice to show that it
    // does not grow past the limit.
    const int64_t delays[] = {15000, 30000, 60000, 120000, 240000, 240000};
    for (size_t i = 0; i < std::size(delays); ++i)
        service.enqueue("POST", kEvents, FakeReply::json(503, "{}"));
    for (size_t i = 0; i < std::size(delays); ++i) {
        SCOPED_TRACE(delays[i]);
        // Must come before the clock moves, because the event starts the batch timer with the
        // delay in force at that moment.
        analytics->track(QStringLiteral("app_fullscreen"), {{QStringLiteral("via"), QStringLiteral("key")}});
        clock.advance(delays[i] - 1);
        // The earlier rounds have made exactly i posts, so a larger number means this batch left
        // too early.
        EXPECT_FALSE(waitUntil([&] { return service.requestsTo(kEvents).size() > i; }, std::chrono::milliseconds(100)));
        clock.advance(1);
        ASSERT_TRUE(waitForPosts(int(i) + 1));
        // The request is recorded before its 503 has been handled. Without this wait the next
        // event could still start with the old delay. After 120000 the new delay is 240000; after
        // 240000 it would be 480000 but is cut back to 240000.
        ASSERT_TRUE(waitUntil([&] { return analytics->batchDelayMs() == std::min(delays[i] * 2, int64_t(240000)); }));
    }

    // The service answers again: the held batch goes, and the next event waits the usual 15 s.
    trackN(1);
    runTask(analytics->flush());
    EXPECT_EQ(analytics->batchDelayMs(), kAnalyticsBatchDelayMs);
    // Only the first of the six failed batches was held, so one event is resent. The later ones
    // were dropped, so the check looks for this report among others.
    ASSERT_TRUE(waitUntil([&] { return sendReports().contains(QStringLiteral("resent/http_5xx/1")); }));
    EXPECT_EQ(analytics->batchDelayMs(), kAnalyticsBatchDelayMs);
    // Clears out the waiting reports, so the next event opens a new batch with its own timer.
    runTask(analytics->flush());
    const size_t before = service.requestsTo(kEvents).size();
    trackN(1);
    clock.advance(kAnalyticsBatchDelayMs);
    EXPECT_TRUE(waitForPosts(int(before) + 1));
}

TEST_F(AnalyticsTest, BackgroundFlushesAbandonsAndMeasuresTheAwayTime)
{
    auto attempt = std::make_shared<RecordingAttempt>();
    auto viewing = std::make_shared<CountingReport>();
    auto playback = std::make_shared<CountingReport>();
    analytics->attemptStarted(attempt);
    analytics->reportStarted(LiveReportKind::viewing, viewing);
    analytics->reportStarted(LiveReportKind::playback, playback);

    trackN(3);
    EXPECT_EQ(analytics->awayMs(), 0);
    runTask(analytics->backgrounded());
    // The post is complete once the backgrounded task ends, so no further wait is needed.
    EXPECT_EQ(service.requestsTo(kEvents).size(), 1u);
    EXPECT_EQ(attempt->abandoned, std::vector<QString>{"background"});
    EXPECT_EQ(viewing->backgrounds, 1);
    EXPECT_EQ(playback->backgrounds, 1);

    clock.advance(4000);
    // The time away can be read while the stay is still going on.
    EXPECT_EQ(analytics->awayMs(), 4000);
    // A second notice of the same stay does not restart it.
    runTask(analytics->backgrounded());
    clock.advance(1000);
    analytics->foregrounded();
    // 4000 + 1000 ms. Had the second notice restarted the stay, this would be 1000.
    EXPECT_EQ(analytics->awayMs(), 5000);
    clock.advance(3000);
    analytics->foregrounded();
    // A foreground notice without a stay before it leaves the last result alone; otherwise the
    // extra 3000 ms would be added.
    EXPECT_EQ(analytics->awayMs(), 5000);

    analytics->reportEnded(playback.get());
    analytics->attemptSettled(attempt.get());
    runTask(analytics->backgrounded());
    // Both notices of the first stay reached the attempt, even though the second did not restart
    // the time. The third came after the attempt was settled and must not reach it.
    EXPECT_EQ(attempt->abandoned.size(), 2u);
    // Still registered at the third notice, unlike the playback report, which had ended and stays
    // at 2.
    EXPECT_EQ(viewing->backgrounds, 3);
    EXPECT_EQ(playback->backgrounds, 2);
}

TEST_F(AnalyticsTest, FailingHooksNeverStopTheEvent)
{
    int fixes = 0;
    int messages = 0;
    // The event name decides the window flag, and code and source are taken from the properties. A
    // property that was not given arrives as nullopt, not as an empty string.
    analytics->setFailureFixesHook([&](bool window, const QString &code, const std::optional<QString> &source,
                                       const std::optional<QString> &prepReason) {
        ++fixes;
        EXPECT_TRUE(window);
        EXPECT_EQ(code, QStringLiteral("job_failed"));
        EXPECT_EQ(source, QStringLiteral("local"));
        EXPECT_EQ(prepReason, std::nullopt);
        throw std::runtime_error("fixes");
    });
    analytics->setMessageObserver([&](const QString &, const MetricProps &) {
        ++messages;
        throw std::runtime_error("messages");
    });
    analytics->setObserver([&](const QString &name, const MetricProps &props) {
        observed.push_back({name, props});
        // Not derived from std::exception, so a handler that catches only that type would let it
        // through.
        throw 42;
    });
    // Counts before throwing, so the number of calls is known even though each one fails.
    analytics->setErrorHook([&](std::exception_ptr, const QString &) {
        ++hookErrors;
        throw std::runtime_error("the error hook fails too");
    });

    EXPECT_NO_THROW(analytics->track(
        QStringLiteral("app_window_failed"),
        {{QStringLiteral("code"), QStringLiteral("job_failed")}, {QStringLiteral("source"), QStringLiteral("local")}}));
    EXPECT_EQ(fixes, 1);
    EXPECT_EQ(messages, 1);
    EXPECT_EQ(observed.size(), 1u);
    EXPECT_EQ(breadcrumbs.size(), 1u);
    // One call for each throwing hook: the fixes hook, the message observer and the observer.
    EXPECT_EQ(hookErrors, 3);
    runTask(analytics->flush());
    const auto all = batches();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].names(), std::vector<QString>{"app_window_failed"});

    // Not on the list: no hook, no log, no send.
    analytics->track(QStringLiteral("app_secret"), {{QStringLiteral("x"), 1}});
    EXPECT_EQ(messages, 1);
    EXPECT_EQ(breadcrumbs.size(), 1u);
    // The refused event does not use up any of the run's allowance.
    EXPECT_EQ(analytics->eventsThisRun(), 1);
}

TEST_F(AnalyticsTest, ControlsRepeatAfterTwoSecondsAndStopAtTheCap)
{
    auto attempt = std::make_shared<RecordingAttempt>();
    analytics->control({.action = QStringLiteral("caption_setting"),
                        .attempt = attempt,
                        .option = QStringLiteral("size"),
                        .level = 3,
                        .choice = QStringLiteral("large"),
                        .source = QStringLiteral("local")});
    // Leaves out the attempt and the source, yet still counts as a repeat of the first call.
    analytics->control({.action = QStringLiteral("caption_setting"),
                        .option = QStringLiteral("size"),
                        .level = 3,
                        .choice = QStringLiteral("large")});
    clock.advance(kControlRepeatMs - 1);
    analytics->control({.action = QStringLiteral("caption_setting"),
                        .option = QStringLiteral("size"),
                        .level = 3,
                        .choice = QStringLiteral("large")});
    ASSERT_EQ(observed.size(), 1u);
    EXPECT_EQ(observed[0].name, QStringLiteral("app_control"));
    QStringList keys;
    for (const auto &entry : observed[0].props)
        keys << entry.first;
    // Order matters here: this is the order in which the properties are laid down, whatever the
    // order of the fields in the call.
    EXPECT_EQ(keys, (QStringList{"action", "option", "level", "choice", "source", "attempt"}));
    // The attempt's own source replaces the "local" given by the caller.
    EXPECT_EQ(prop(observed[0].props, "source"), QStringLiteral("app_player"));
    EXPECT_EQ(prop(observed[0].props, "attempt"), QStringLiteral("a1b2c3"));

    // Now exactly kControlRepeatMs after the first call. The suppressed repeats did not extend the
    // wait, so the same control is accepted again below.
    clock.advance(1);
    // Level and choice belong to caption settings only.
    analytics->control({.action = QStringLiteral("speed"),
                        .option = QStringLiteral("1.5"),
                        .level = 2,
                        .choice = QStringLiteral("x"),
                        .source = QStringLiteral("local")});
    analytics->control({.action = QStringLiteral("caption_setting"),
                        .option = QStringLiteral("size"),
                        .level = 3,
                        .choice = QStringLiteral("large")});
    ASSERT_EQ(observed.size(), 3u);
    keys.clear();
    for (const auto &entry : observed[1].props)
        keys << entry.first;
    // With no attempt, the caller's source is kept and the attempt key is left out.
    EXPECT_EQ(keys, (QStringList{"action", "option", "source"}));

    // Each seek has a different option, so none is suppressed as a repeat and only the cap can
    // stop them. The three controls above count towards it.
    for (int i = 0; i < 100; ++i)
        analytics->control({.action = QStringLiteral("seek"), .option = QString::number(i)});
    EXPECT_EQ(observed.size(), size_t(kControlsPerRun));
}

TEST_F(AnalyticsTest, SmallReports)
{
    // Only the first of these two calls appears in the expected list, and its number is not among
    // the sent properties.
    analytics->loginResume(QStringLiteral("local"), QStringLiteral("continued"), -5);
    analytics->loginResume(QStringLiteral("local"), QStringLiteral("resumed"), 10);
    analytics->subtitleExportFinished(QStringLiteral("srt"), QStringLiteral("bilingual"), QStringLiteral("ok"), true,
                                      QStringLiteral("local"));
    // Differs from the call above only in its format, and adds nothing to the expected list.
    analytics->subtitleExportFinished(QStringLiteral("ass"), QStringLiteral("bilingual"), QStringLiteral("ok"), true,
                                      QStringLiteral("local"));
    analytics->subtitleExportFinished(QStringLiteral("vtt"), QStringLiteral("source"), QStringLiteral("done"), false,
                                      QStringLiteral("local"));
    analytics->fromMetric(QStringLiteral("player_fullscreen"),
                          {{QStringLiteral("on"), true}, {QStringLiteral("via"), QStringLiteral("double_click")}});
    // Only entering full screen is reported, so this call leaves no event.
    analytics->fromMetric(QStringLiteral("player_fullscreen"),
                          {{QStringLiteral("on"), false}, {QStringLiteral("via"), QStringLiteral("key")}});
    analytics->fromMetric(QStringLiteral("whole_video_start"), {{QStringLiteral("total"), 12}});
    // Reports the 5 prepared windows, not the total of 12, unlike start and done.
    analytics->fromMetric(QStringLiteral("whole_video_stopped"),
                          {{QStringLiteral("total"), 12}, {QStringLiteral("prepared"), 5}});
    analytics->fromMetric(QStringLiteral("whole_video_done"), {{QStringLiteral("total"), 12}});
    // A metric with no analytics event of its own; it must pass without a trace.
    analytics->fromMetric(QStringLiteral("open"), {{QStringLiteral("label"), QStringLiteral("x")}});
    runTask(analytics->flush());
    const auto all = batches();
    // Six events are well below the batch size, so a single flush carries them all in call order.
    ASSERT_EQ(all.size(), 1u);
    QStringList sent;
    for (const auto &event : all[0].events)
        sent << event.name + QLatin1Char(' ') + QString::fromStdString(event.props.dump());
    EXPECT_EQ(
        sent,
        (QStringList{
            R"(app_login_resume {"source":"local","outcome":"continued"})",
            R"(app_subtitle_export {"format":"srt","mode":"bilingual","result":"ok","offset":true,"source":"local"})",
            R"(app_fullscreen {"via":"double_click"})",
            R"(app_whole_video {"action":"start","windows":12})",
            R"(app_whole_video {"action":"stopped","windows":5})",
            R"(app_whole_video {"action":"done","windows":12})",
        }));
}

} // namespace
