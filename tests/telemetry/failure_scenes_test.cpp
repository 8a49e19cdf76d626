/*
 * Drives a failure-scene reporter against a fake clock, an in-memory store and a local fake HTTP
 * service, and checks how errors become queued rows, how rows are saved and delivered, and what is
 * counted as a loss. A test begins a context, records an error under it, then reads the queued row
 * or the request the service received. The fixture's config feeds its current token to the
 * reporter and collects reported losses. Recording starts a delivery by itself and later tries
 * depend on the clock, so tests wait for a running flush to end before they move time or compare
 * results.
 */
#include "src/telemetry/failure_scenes.h"

#include "base/completer.h"
#include "base/platform_error.h"
#include "base/qt_http_client.h"
#include "protocol/client_headers.h"
#include "protocol/request_errors.h"
#include "src/media/local_media.h"
#include "src/telemetry/error_facts.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_events.h"
#include "tests/support/run_task.h"

#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace vx {
namespace {

using test::FakeClock;
using test::FakeEvents;
using test::FakeService;
using test::runTask;
using test::waitUntil;
using SceneAnswer = FakeEvents::SceneAnswer;

// Wraps an error without throwing it, keeping its static type E. Each call makes a separate
// exception object, which matters where errors are deduplicated: two audio_extract cases below
// carry equal text "x" and both get a row, while one shared pointer recorded under two operations
// gives a single row.
template<typename E>
std::exception_ptr errorOf(E error)
{
    return std::make_exception_ptr(std::move(error));
}

// Builds the client-side timeout with status 0. The text passed in goes to `reason`, and that is
// what the scene reports as its cause: "job_pending" here comes out as causeCode "job_pending",
// not as the timeout code.
VxApiException jobWaitTimeout(const QString &why)
{
    VxApiException error(0, QString::fromLatin1(client_code::kJobWaitTimeout));
    error.reason = why;
    return error;
}

// One call of the loss sink. `count` is the number of losses not yet acknowledged at that moment,
// not the number added by the call: two losses in one run arrive as 1 and then 2, and with 3 of 4
// acknowledged the sink gets 1.
struct Loss {
    QString reason;
    int count;
};

struct ScenesFixture : ::testing::Test {
    void SetUp() override
    {
        // The service has to run before its base URL is read on the next line. A fatal failure
        // here makes gtest skip the test body.
        ASSERT_TRUE(service.start());
        config.endpoint.origin = service.baseUrl();
        config.endpoint.version = QStringLiteral("0.9.71");
        config.appBuild = QStringLiteral("971");
        config.endpoint.installationId = QStringLiteral("00112233445566778899aabbccddeeff");
        config.endpoint.clientHeaders = clientHeaders(QStringLiteral("0.9.71"));
        // This header and the next are planted to prove what a delivery leaves behind: the
        // delivery test expects the session header to be absent and the authorization to come from
        // the token callback instead.
        config.endpoint.clientHeaders.add("X-VX-Session", "must-not-travel");
        config.endpoint.clientHeaders.add("Authorization", "Bearer stale");
        // The sink and the token callback capture the fixture, so a reporter must not outlive it.
        // The tests keep their reporters as locals, which are destroyed before the fixture.
        config.lossSink = [this](const QString &reason, int count) { losses.push_back({reason, count}); };
        config.endpoint.platform = QStringLiteral("windows");
        // Reads the member at call time, so a test can sign in, sign out or change user by
        // assigning `token` while the reporter lives.
        config.endpoint.token = [this] { return token; };
    }

    std::unique_ptr<FailureSceneReporter> makeReporter()
    {
        return std::make_unique<FailureSceneReporter>(config, prefs, clock, http);
    }

    // The properties of the newest queued scene.
    static OrderedJson lastProps(const FailureSceneReporter &reporter)
    {
        // Rows are listed in the order they were recorded, newest at the back. Each is a
        // serialized event whose "p" member holds the scene's properties.
        const std::vector<QByteArray> rows = reporter.rowEvents();
        if (rows.empty())
            return OrderedJson();
        return parseOrderedJson(rows.back())["p"];
    }

    // Lets running flushes finish, then moves the clock by `ms`.
    void settleThenAdvance(FailureSceneReporter &reporter, int64_t ms)
    {
        // Moving the clock during a flush would let its outcome be timed from the later moment and
        // shift the next try. On a timeout the assertion leaves this helper before the advance,
        // but the calling test goes on.
        ASSERT_TRUE(waitUntil([&] { return !reporter.isFlushing(); }));
        clock.advance(ms);
    }

    FakeClock clock;
    FakeService service;
    // Bound to `service`, so it must stay declared after it: members are initialized in
    // declaration order.
    FakeEvents events{service};
    std::shared_ptr<HttpClient> http = std::make_shared<QtHttpClient>();
    // Belongs to the fixture rather than to a reporter, so a second reporter made in the same test
    // finds what the first one saved.
    MemoryPreferences prefs;
    FailureSceneConfig config;
    // Empty means signed out.
    std::optional<QString> token;
    std::vector<Loss> losses;
};

TEST_F(ScenesFixture, CausesCodesAndStagesOfRecordedScenes)
{
    // Keep everything queued: the table reads the rows.
    events.sceneAnswer = SceneAnswer::serverError;
    auto reporter = makeReporter();

    // One recorded error and the properties expected from it. `operation` and `stage` are also
    // printed on failure, to tell the cases apart.
    struct Case {
        const char *operation;
        const char *stage;
        std::exception_ptr error;
        SceneDetails details;
        const char *causeCode; // nullptr: the scene is ignored
        const char *causeMissing;
        const char *failureCode;
    };
    SceneDetails badCode;
    // The capital letters and the space make this an unacceptable failure code. What replaces it
    // depends on the operation: "window_failed" for translation_window, "unknown" for
    // subtitle_file_pick.
    badCode.failureCode = QStringLiteral("Bad Code");
    SceneDetails goodCode;
    goodCode.failureCode = QStringLiteral("pcm_short_2");
    SceneDetails longCode;
    // At 65 characters this is too long to be taken as a code, although each character is valid.
    // Under audio_extract it becomes "window_failed", where "pcm_short_2" is kept as given.
    longCode.failureCode = QString(65, QLatin1Char('a'));
    SceneDetails safe;
    // A cause supplied by the caller takes the place of one derived from the error. The last case
    // records a plain runtime_error, which gives "unknown" and "platform_missing" under
    // audio_extract, yet here it reports exactly these two values.
    safe.safeCauseCode = QStringLiteral("native_eof_no_data");
    safe.safeCauseMissing = QStringLiteral("none");

    // Ten cases, nine rows, since the first is ignored. The cause depends on the stage as well as
    // the error: "denied" is a listed cause at "open" ("none" missing) but "unlisted" at
    // "metadata", with the same code. Raw codes are normalized, so "weird-Reason" becomes
    // local_source_weird_reason and "Bad-Thing" becomes bad_thing, while a 65-character platform
    // code is given up as "unknown" and "unmapped".
    const Case cases[] = {
        {"player_open", "construct", errorOf(std::runtime_error("x")), {}, nullptr, nullptr, nullptr},
        {"player_open",
         "open",
         errorOf(LocalMediaUnavailable(QStringLiteral("denied"))),
         {},
         "local_source_denied",
         "none",
         "unknown"},
        {"player_open",
         "metadata",
         errorOf(LocalMediaUnavailable(QStringLiteral("denied"))),
         {},
         "local_source_denied",
         "unlisted",
         "unknown"},
        {"player_open",
         "open",
         errorOf(LocalMediaUnavailable(QStringLiteral("weird-Reason"))),
         {},
         "local_source_weird_reason",
         "unlisted",
         "unknown"},
        {"translation_window", "terminal_job", errorOf(jobWaitTimeout(QStringLiteral("job_pending"))), badCode,
         "job_pending", "unlisted", "window_failed"},
        {"subtitle_file_pick", "invoke", errorOf(PlatformChannelError(QStringLiteral("Bad-Thing"))), badCode,
         "bad_thing", "unlisted", "unknown"},
        {"player_boot",
         "construct",
         errorOf(PlatformChannelError(QString(65, QLatin1Char('x')))),
         {},
         "unknown",
         "unmapped",
         "unknown"},
        {"audio_extract", "drain", errorOf(std::runtime_error("x")), goodCode, "unknown", "platform_missing",
         "pcm_short_2"},
        {"audio_extract", "drain", errorOf(std::runtime_error("x")), longCode, "unknown", "platform_missing",
         "window_failed"},
        {"whole_video", "terminal_extract", errorOf(std::runtime_error("x")), safe, "native_eof_no_data", "none",
         "unknown"},
    };
    // Expected row count so far. It grows for recorded cases alone, so an ignored case is checked
    // against the unchanged value.
    int queued = 0;
    for (const Case &c : cases) {
        const FailureSceneContext context = reporter->begin(QString::fromLatin1(c.operation));
        reporter->record(context, c.error, QString::fromLatin1(c.stage), c.details);
        if (!c.causeCode) {
            EXPECT_EQ(reporter->rowCount(), queued) << c.operation << "/" << c.stage;
            continue;
        }
        // Fatal on purpose: lastProps reads the newest row, so if this scene had not been queued,
        // the checks below would compare the previous case's row.
        ASSERT_EQ(reporter->rowCount(), ++queued) << c.operation << "/" << c.stage;
        const OrderedJson p = lastProps(*reporter);
        EXPECT_EQ(p["causeCode"], c.causeCode) << c.operation << "/" << c.stage;
        EXPECT_EQ(p["causeMissing"], c.causeMissing) << c.operation << "/" << c.stage;
        EXPECT_EQ(p["failureCode"], c.failureCode) << c.operation << "/" << c.stage;
        // The contexts in this loop are begun without an attempt id; the one begun with an id
        // further down reports "present".
        EXPECT_EQ(p["attemptState"], "not_started");
        EXPECT_FALSE(p.contains("lossCount"));
    }

    // The full shape of one scene with an attempt and a window.
    const FailureSceneContext context
        = reporter->begin(QString::fromLatin1(scene_operation::kWholeVideo), QStringLiteral("0011223344556677"), 90);
    SceneDetails extract;
    extract.extractStage = QStringLiteral("read_pcm");
    const auto error = errorOf(std::runtime_error("no pcm"));
    reporter->record(context, error, QStringLiteral("terminal_extract"), extract);
    const OrderedJson p = lastProps(*reporter);
    std::vector<std::string> keys;
    for (const auto &item : p.items())
        keys.push_back(item.key());
    // Compares order as well as presence, because OrderedJson keeps insertion order. windowStart
    // and extractStage appear since this scene supplies them, and lossCount is absent because
    // nothing has been lost. A new property has to be added here at its exact position.
    EXPECT_EQ(
        keys,
        (std::vector<std::string>{"schema", "operation", "stage", "operationId", "attemptState", "attempt", "causeCode",
                                  "causeMissing", "failureCode", "appVersion", "appBuild", "platform", "occurredAt",
                                  "windowStart", "errorName", "errorFp", "extractStage"}));
    EXPECT_EQ(p["schema"], 1);
    EXPECT_EQ(p["attemptState"], "present");
    EXPECT_EQ(p["windowStart"], 90);
    EXPECT_EQ(p["occurredAt"], clock.nowMs());
    EXPECT_EQ(p["errorName"], "runtimeerror");
    // The message text has no key of its own in the scene; it is represented by this hash.
    EXPECT_EQ(p["errorFp"], toStd(fnv1a(QStringLiteral("no pcm"))));
    EXPECT_EQ(p["operationId"], toStd(context.operationId));
    static const QRegularExpression uuid(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    EXPECT_TRUE(uuid.match(context.operationId).hasMatch()) << context.operationId.toStdString();

    // An extraction stage that is not one of the six is left out.
    extract.extractStage = QStringLiteral("bogus");
    reporter->record(reporter->begin(QString::fromLatin1(scene_operation::kWholeVideo)),
                     errorOf(std::runtime_error("y")), QStringLiteral("terminal_extract"), extract);
    EXPECT_FALSE(lastProps(*reporter).contains("extractStage"));

    // Operation names form a closed set, and an unknown one throws instead of producing a scene.
    // The literal names in the table above must therefore belong to that set.
    EXPECT_THROW(reporter->begin(QStringLiteral("made_up")), std::invalid_argument);
    // The records above started deliveries; let them end before the reporter and the service are
    // torn down.
    ASSERT_TRUE(waitUntil([&] { return !reporter->isFlushing(); }));
}

TEST_F(ScenesFixture, OneScenePerErrorAndOperationAndTheRunLimits)
{
    // Rows must stay queued, since the counts below are running totals (1, 2, 5, 23) and an
    // accepted delivery removes its row.
    events.sceneAnswer = SceneAnswer::serverError;
    auto reporter = makeReporter();
    std::vector<std::pair<std::exception_ptr, QString>> unexpected;
    reporter->setUnexpectedErrorSink([&](std::exception_ptr error, const QString &stack) {
        unexpected.push_back({error, stack});
    });

    // One error met by a window run and again by whole-video preparation: one scene.
    const auto shared = errorOf(std::runtime_error("once"));
    reporter->record(reporter->begin(QString::fromLatin1(scene_operation::kTranslationWindow)), shared,
                     QStringLiteral("terminal_request"));
    reporter->record(reporter->begin(QString::fromLatin1(scene_operation::kWholeVideo)), shared,
                     QStringLiteral("terminal_request"));
    EXPECT_EQ(reporter->rowCount(), 1);
    // One operation instance keeps its first scene.
    const FailureSceneContext window = reporter->begin(QString::fromLatin1(scene_operation::kTranslationWindow));
    SceneDetails withStack;
    withStack.stack = QStringLiteral("#0 f at src/a.cpp:1");
    const auto surprise = errorOf(std::logic_error("first"));
    reporter->record(window, surprise, QStringLiteral("terminal_unexpected"), withStack);
    reporter->record(window, errorOf(std::logic_error("second")), QStringLiteral("terminal_job"));
    EXPECT_EQ(reporter->rowCount(), 2);
    // Just the error recorded at "terminal_unexpected" reaches this sink, together with the stack
    // from its details. The shared error before it and the refused second error do not.
    ASSERT_EQ(unexpected.size(), 1u);
    EXPECT_EQ(unexpected[0].first, surprise);
    EXPECT_EQ(unexpected[0].second, withStack.stack);

    // Global scenes: one per error type, three per run; the first refusal is one loss.
    reporter->reportGlobal(errorOf(std::runtime_error("a")), QStringLiteral("framework_error"));
    reporter->reportGlobal(errorOf(std::runtime_error("b")), QStringLiteral("framework_error"));
    reporter->reportGlobal(errorOf(std::logic_error("c")), QStringLiteral("async_error"));
    reporter->reportGlobal(errorOf(std::out_of_range("d")), QStringLiteral("async_error"));
    // Two ordinary rows plus three global ones. "b" repeats the type of "a" and is dropped without
    // a loss. out_of_range derives from logic_error but still counts as a type of its own.
    EXPECT_EQ(reporter->rowCount(), 5);
    EXPECT_EQ(lastProps(*reporter)["causeMissing"], "unattributed");
    EXPECT_EQ(lastProps(*reporter)["attemptState"], "unavailable");
    reporter->reportGlobal(errorOf(std::length_error("e")), QStringLiteral("async_error"));
    reporter->reportGlobal(errorOf(std::domain_error("f")), QStringLiteral("async_error"));
    EXPECT_EQ(reporter->rowCount(), 5);
    // The fourth and fifth new types are both refused, yet they add one loss between them.
    ASSERT_EQ(losses.size(), 1u);
    EXPECT_EQ(losses[0].reason, QStringLiteral("limit"));
    EXPECT_EQ(losses[0].count, 1);

    // Twenty ordinary scenes per run, then one more loss; the next accepted scene would carry it.
    for (int i = 0; i < 25; ++i)
        reporter->record(reporter->begin(QString::fromLatin1(scene_operation::kAudioExtract)),
                         errorOf(std::runtime_error(std::to_string(i))), QStringLiteral("open"));
    // Two ordinary scenes were queued earlier, so 18 of these 25 reach the limit of twenty; the
    // three global rows do not use up that allowance. The seven refused scenes add a single loss,
    // bringing the total to 2.
    EXPECT_EQ(reporter->rowCount(), 5 + 18);
    ASSERT_EQ(losses.size(), 2u);
    EXPECT_EQ(losses[1].count, 2);
    EXPECT_EQ(reporter->lossTotal(), 2);
    ASSERT_TRUE(waitUntil([&] { return !reporter->isFlushing(); }));
}

TEST_F(ScenesFixture, AnOversizedSceneIsALossNotARow)
{
    events.sceneAnswer = SceneAnswer::serverError;
    auto reporter = makeReporter();
    // The 9000-character attempt id is what makes this scene too large. It is refused under the
    // same reason, "limit", as a scene over the run limits.
    reporter->record(
        reporter->begin(QString::fromLatin1(scene_operation::kTranslationWindow), QString(9000, QLatin1Char('a'))),
        errorOf(std::runtime_error("big")), QStringLiteral("terminal_job"));
    EXPECT_EQ(reporter->rowCount(), 0);
    ASSERT_EQ(losses.size(), 1u);
    EXPECT_EQ(losses[0].reason, QStringLiteral("limit"));

    // The next scene carries the loss.
    reporter->record(reporter->begin(QString::fromLatin1(scene_operation::kTranslationWindow)),
                     errorOf(std::runtime_error("small")), QStringLiteral("terminal_job"));
    EXPECT_EQ(lastProps(*reporter)["lossCount"], 1);
    EXPECT_EQ(lastProps(*reporter)["lossReason"], "limit");
    ASSERT_TRUE(waitUntil([&] { return !reporter->isFlushing(); }));
}

TEST_F(ScenesFixture, DeliveryAcceptsRejectsAndAcknowledgesLosses)
{
    token = QStringLiteral("session-token");
    // A loss left over from an earlier run.
    runTask(
        prefs.setString(QString::fromLatin1(kFailureScenesKey),
                        QStringLiteral(R"({"rows":[],"lossTotal":3,"lossAcknowledged":0,"lossReason":"evicted"})")));
    auto reporter = makeReporter();
    EXPECT_EQ(reporter->lossTotal(), 3);

    // 202 without our id: still queued. Then accepted: gone, and the loss it carried acknowledged.
    events.nextSceneAnswers = {SceneAnswer::acceptNothing};
    reporter->record(reporter->begin(QString::fromLatin1(scene_operation::kPlayerOpen)),
                     errorOf(std::runtime_error("open failed")), QStringLiteral("open"));
    // Both conditions are needed: the service has seen the request before the reporter has dealt
    // with the answer, so the row count is not settled until the flush ends.
    ASSERT_TRUE(waitUntil([&] { return events.scenes.size() == 1 && !reporter->isFlushing(); }));
    EXPECT_EQ(reporter->rowCount(), 1);
    EXPECT_EQ(reporter->lossAcknowledged(), 0);

    const auto &delivery = events.scenes[0];
    EXPECT_EQ(delivery.authorization, QByteArray("Bearer session-token"));
    EXPECT_EQ(delivery.body["device"], "00112233445566778899aabbccddeeff");
    EXPECT_EQ(delivery.body["env"].dump(),
              R"({"clientKind":"app","clientVer":"0.9.71","os":"windows","form":"desktop"})");
    EXPECT_EQ(delivery.body["proofOwner"]["kind"], "connection");
    // The delivery names the scene's own operation as its owner, so the two ids have to agree.
    EXPECT_EQ(delivery.body["proofOwner"]["id"], delivery.event["p"]["operationId"]);
    EXPECT_EQ(delivery.event["n"], "app_failure_scene");
    EXPECT_EQ(delivery.event["p"]["lossCount"], 3);
    EXPECT_EQ(delivery.event["p"]["lossReason"], "evicted");
    const auto requests = service.requestsTo(QStringLiteral("/v1/events"));
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(requests[0].header("x-vx-session").isEmpty());
    EXPECT_EQ(requests[0].header("content-type"), QByteArray("application/json"));
    EXPECT_EQ(requests[0].header("x-vx-client-kind"), QByteArray("app"));

    // An answer that does not list the row's id counts as a failed try, so the row becomes due
    // again only after the delay.
    settleThenAdvance(*reporter, kSceneFlushDelayMs);
    ASSERT_TRUE(waitUntil([&] { return events.scenes.size() == 2 && !reporter->isFlushing(); }));
    EXPECT_EQ(reporter->rowCount(), 0);
    // Acceptance acknowledges the whole total the row carried, 3, not one loss per row.
    EXPECT_EQ(reporter->lossAcknowledged(), 3);

    // 422 with our id: refused for good, counted as a loss.
    events.nextSceneAnswers = {SceneAnswer::reject};
    reporter->record(reporter->begin(QString::fromLatin1(scene_operation::kPlayerOpen)),
                     errorOf(std::runtime_error("again")), QStringLiteral("open"));
    // Total 3 minus acknowledged 3 leaves nothing to carry, so the property is omitted rather than
    // sent as 0.
    EXPECT_FALSE(lastProps(*reporter).contains("lossCount"));
    ASSERT_TRUE(waitUntil([&] { return events.scenes.size() == 3 && !reporter->isFlushing(); }));
    EXPECT_EQ(reporter->rowCount(), 0);
    EXPECT_EQ(reporter->lossTotal(), 4);
    EXPECT_EQ(losses.back().reason, QStringLiteral("schema_rejected"));
    // The total is now 4 with 3 acknowledged, so one loss is outstanding.
    EXPECT_EQ(losses.back().count, 1);
}

TEST_F(ScenesFixture, FailedDeliveriesBackOffFiveThirtySixtyThenFiveMinutes)
{
    events.sceneAnswer = SceneAnswer::serverError;
    auto reporter = makeReporter();
    const int64_t start = clock.nowMs();
    std::vector<int64_t> attempts;
    reporter->record(reporter->begin(QString::fromLatin1(scene_operation::kPlayerBoot)),
                     errorOf(std::runtime_error("boot")), QStringLiteral("construct"));
    // Each step first lets the flush end and stamps new deliveries with the time they were sent,
    // then moves the clock. Advancing first would stamp them one step late. With 5000 ms a step,
    // the fifth attempt falls on step 79 (79 * 5000 = 395000), so fewer steps would miss it.
    for (int step = 0; step <= 80; ++step) {
        ASSERT_TRUE(waitUntil([&] { return !reporter->isFlushing(); }));
        while (attempts.size() < events.scenes.size())
            attempts.push_back(clock.nowMs() - start);
        clock.advance(kSceneFlushDelayMs);
    }
    // Times since the first attempt. The gaps are 5, 30, 60 and 300 seconds, giving 5000, 35000,
    // 95000 and 395000.
    EXPECT_EQ(attempts, (std::vector<int64_t>{0, 5000, 35000, 95000, 395000}));
    EXPECT_EQ(reporter->rowCount(), 1);
    EXPECT_TRUE(reporter->flushTimerArmed());
}

TEST_F(ScenesFixture, ASceneWaitsForItsOwnSession)
{
    token = QStringLiteral("A");
    events.sceneAnswer = SceneAnswer::serverError;
    auto reporter = makeReporter();
    // Recorded while signed in; the first delivery fails.
    reporter->record(reporter->begin(QString::fromLatin1(scene_operation::kPlayerBoot)),
                     errorOf(std::runtime_error("boot")), QStringLiteral("native_property"));
    ASSERT_TRUE(waitUntil([&] { return events.scenes.size() == 1 && !reporter->isFlushing(); }));
    events.sceneAnswer = SceneAnswer::accept;

    // Signed out, then another user: nothing goes out.
    token.reset();
    // One failed try makes the row due again after 5 seconds, so a minute is ample. What holds it
    // back here is the missing session, and below it is the different one.
    settleThenAdvance(*reporter, 60000);
    token = QStringLiteral("B");
    settleThenAdvance(*reporter, 60000);
    ASSERT_TRUE(waitUntil([&] { return !reporter->isFlushing(); }));
    EXPECT_EQ(events.scenes.size(), 1u);

    // The same session again: delivered under it.
    token = QStringLiteral("A");
    settleThenAdvance(*reporter, kSceneFlushDelayMs);
    ASSERT_TRUE(waitUntil([&] { return events.scenes.size() == 2 && !reporter->isFlushing(); }));
    EXPECT_EQ(events.scenes[1].authorization, QByteArray("Bearer A"));
    EXPECT_EQ(reporter->rowCount(), 0);
}

TEST_F(ScenesFixture, QueueSurvivesARestartAndAFailedWriteHoldsDelivery)
{
    events.sceneAnswer = SceneAnswer::serverError;
    prefs.failWrites = true;
    {
        auto reporter = makeReporter();
        reporter->record(reporter->begin(QString::fromLatin1(scene_operation::kPlayerOpen)),
                         errorOf(std::runtime_error("x")), QStringLiteral("metadata"));
        // Waits for the failed write to finish, so that the zero requests below mean delivery was
        // held back and not that it had yet to start.
        runTask(reporter->writesSettled());
        // Not saved: kept in memory, not sent, and tried again by the timer.
        EXPECT_EQ(reporter->rowCount(), 1);
        EXPECT_EQ(service.requestCount(), 0);
        EXPECT_TRUE(reporter->flushTimerArmed());
        settleThenAdvance(*reporter, kSceneFlushDelayMs);
        ASSERT_TRUE(waitUntil([&] { return !reporter->isFlushing(); }));
        EXPECT_EQ(service.requestCount(), 0);
        EXPECT_TRUE(reporter->flushTimerArmed());

        // The store works again: the next flush saves and sends.
        prefs.failWrites = false;
        settleThenAdvance(*reporter, kSceneFlushDelayMs);
        ASSERT_TRUE(waitUntil([&] { return events.scenes.size() == 1 && !reporter->isFlushing(); }));
        // The failed try must be saved before the reporter goes, because a write still queued at
        // that point is dropped. The next reporter restores the row from this record.
        runTask(reporter->writesSettled());
    }
    // The next run restores the queued row, with its tries, and delivers it when due.
    events.sceneAnswer = SceneAnswer::accept;
    auto restored = makeReporter();
    EXPECT_EQ(restored->rowCount(), 1);
    EXPECT_TRUE(restored->flushTimerArmed());
    // The event keeps its id across the restart, so the second delivery is recognizable as the
    // same event.
    EXPECT_EQ(parseOrderedJson(restored->rowEvents()[0])["id"], events.scenes[0].event["id"]);
    settleThenAdvance(*restored, kSceneFlushDelayMs);
    ASSERT_TRUE(waitUntil([&] { return events.scenes.size() == 2 && !restored->isFlushing(); }));
    EXPECT_EQ(restored->rowCount(), 0);
}

// A store whose writes wait until the test lets them finish.
class HeldPreferences final : public TelemetryPreferences {
public:
    // Counts writes that have started, finished or not.
    int begun = 0;
    Completer<void> release;

protected:
    // Nothing stored, so the reporter starts with an empty queue.
    PreferenceValue read(const QString &) const override { return {}; }
    QCoro::Task<bool> write(QString, PreferenceValue) override
    {
        // Counted before the wait, so a write that gets as far as the store shows up even while it
        // is held.
        ++begun;
        co_await release.future();
        co_return true;
    }
};

// The application lets the reporter go and its store right after, at exit, while a write of the
// record may still wait behind the one being written: that write finds the reporter gone and never
// reaches the store.
TEST_F(ScenesFixture, AWriteStillQueuedWhenTheReporterGoesNeverReachesItsStore)
{
    events.sceneAnswer = SceneAnswer::serverError;
    HeldPreferences held;
    // Declared outside the block so that the task can be created while the reporter lives and
    // awaited after it is gone.
    std::optional<QCoro::Task<void>> settled;
    {
        FailureSceneReporter reporter(config, held, clock, http);
        const QString open = QString::fromLatin1(scene_operation::kPlayerOpen);
        reporter.record(reporter.begin(open), errorOf(std::runtime_error("x")), QStringLiteral("metadata"));
        // A different error under a fresh operation, so it is not dropped as a duplicate and
        // causes a second write.
        reporter.record(reporter.begin(open), errorOf(LocalMediaUnavailable(QStringLiteral("denied"))),
                        QStringLiteral("open"));
        ASSERT_EQ(reporter.rowCount(), 2);
        ASSERT_EQ(held.begun, 1) << "the second write waits for the first";
        // Queued behind both writes: it ends once the second has had its turn.
        settled.emplace(reporter.writesSettled());
    }
    // Lets the first write finish, which gives the second its turn. Had that one reached the
    // store, `begun` would be 2.
    held.release.complete();
    runTask(std::move(*settled));
    EXPECT_EQ(held.begun, 1);
}

TEST_F(ScenesFixture, RestoreReadsListsAndRejectsGarbage)
{
    // The restored rows are already due, and an accepted delivery while the tasks below run would
    // take them out of the saved record being counted.
    events.sceneAnswer = SceneAnswer::serverError;
    const int64_t now = clock.nowMs();
    // Builds one stored row. The first arg fills each %1 (the id and the guard), the second each
    // %2, so creation, event and due time are the same instant.
    auto row = [&](int i, int64_t createdAt) {
        return QStringLiteral(
                   R"({"event":{"id":"id-%1","n":"app_failure_scene","t":%2,"p":{"appVersion":"0.9.70","platform":"windows"}},)"
                   R"("identity":null,"guard":"g-%1","createdAt":%2,"tries":0,"nextAt":%2,"coveredLossTotal":null})")
            .arg(i)
            .arg(createdAt);
    };
    struct Case {
        QString stored;
        int rows;
        // The reasons expected from the loss sink, in order, one entry per lost row or unreadable
        // record.
        std::vector<QString> lossReasons;
    };
    QStringList list;
    // Row 0 is the oldest at now - 1000 and row 64 the newest at now - 936. None is near the age
    // limit, so the one row lost is lost to the queue size of 64.
    for (int i = 0; i < 65; ++i)
        list.append(row(i, now - 1000 + i));
    // Malformed because its event is a list instead of an object; the next one because its guard
    // is a number instead of a string.
    const QString bad = QStringLiteral(R"({"event":[],"identity":null,"guard":"g","createdAt":1})");
    const QString wrongGuard = QStringLiteral(R"({"event":{},"identity":null,"guard":7,"createdAt":1})");
    const Case cases[] = {
        // A bare list of rows; the 65th evicts the oldest.
        {QLatin1Char('[') + list.join(QLatin1Char(',')) + QLatin1Char(']'), 64, {QStringLiteral("evicted")}},
        // Rows older than a day are dropped as expired; malformed rows are left out silently.
        {QStringLiteral(R"({"rows":[%1,%2,%3,%4],"lossTotal":"x","lossAcknowledged":0,"lossReason":"bogus"})")
             .arg(row(1, now - kSceneMaxAgeMs - 1), row(2, now - kSceneMaxAgeMs - 5), bad, row(3, now - 10)),
         1,
         {QStringLiteral("expired"), QStringLiteral("expired")}},
        {QStringLiteral("not json at all"), 0, {QStringLiteral("schema_rejected")}},
        {QStringLiteral(R"({"rows":{}})"), 0, {QStringLiteral("schema_rejected")}},
        {QStringLiteral(R"("text")"), 0, {QStringLiteral("schema_rejected")}},
        {QLatin1Char('[') + wrongGuard + QLatin1Char(']'), 0, {}},
    };
    for (const Case &c : cases) {
        // The sink in the shared config appends to the fixture's list, so the previous case's
        // losses have to go first. The store is new for each case for the same reason.
        losses.clear();
        MemoryPreferences stored;
        runTask(stored.setString(QString::fromLatin1(kFailureScenesKey), c.stored));
        FailureSceneReporter reporter(config, stored, clock, http);
        EXPECT_EQ(reporter.rowCount(), c.rows) << c.stored.left(80).toStdString();
        std::vector<QString> reasons;
        for (const Loss &loss : losses)
            reasons.push_back(loss.reason);
        EXPECT_EQ(reasons, c.lossReasons) << c.stored.left(80).toStdString();
        // Without a loss the reason reads "limit", its starting value; otherwise it is that of the
        // latest loss.
        EXPECT_EQ(reporter.lossReason(), c.lossReasons.empty() ? QStringLiteral("limit") : c.lossReasons.back());
        EXPECT_EQ(reporter.flushTimerArmed(), c.rows > 0);
        runTask(reporter.writesSettled());
        // What was trimmed is saved at once.
        const OrderedJson saved = parseOrderedJson(stored.getString(QString::fromLatin1(kFailureScenesKey))->toUtf8());
        EXPECT_EQ(int(saved["rows"].size()), c.rows);
        // The restored total starts from zero in these cases, also where the stored one is the
        // text "x": its two expired rows give exactly 2.
        EXPECT_EQ(saved["lossTotal"], int(c.lossReasons.size()));
    }
}

} // namespace
} // namespace vx
