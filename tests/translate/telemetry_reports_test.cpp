// A session reporting through the real telemetry services against the fake service: a failing
// window becomes an "app_window_failed" event and a failure scene the service accepts.
#include "session_harness.h"

#include "protocol/client_headers.h"
#include "src/telemetry/analytics.h"
#include "src/telemetry/failure_scenes.h"
#include "src/telemetry/translate_attempt.h"
#include "src/translate/telemetry_reports.h"
#include "tests/support/fake_events.h"

namespace vx::test {
namespace {

// Follows one failed window along two reporting routes into the same fake service. The fixture
// starts the service, then builds Analytics and FailureSceneReporter on its address; the test
// hands both to a session through adapters and ticks until window 0 settles. The event is posted
// by an explicit flush, while the scene leaves without one. Both records are then checked for the
// same attempt id and the scripted failure code.
constexpr double kDuration = 120.0;

class SessionTelemetryTest : public SessionTest {
protected:
    void SetUp() override
    {
        // The base step must come first: it starts the service and fills in h.serviceUrl, which
        // both reporter endpoints copy below.
        SessionTest::SetUp();
        events = std::make_unique<FakeEvents>(h.service.service());

        AnalyticsConfig config;
        config.endpoint.origin = h.serviceUrl;
        config.endpoint.form = QString::fromLatin1(wire::kTelemetryForm);
        config.endpoint.platform = QString::fromLatin1(wire::kOperatingSystem);
        config.endpoint.version = QStringLiteral("0.9.71");
        config.endpoint.clientHeaders = clientHeaders(QStringLiteral("0.9.71"));
        config.endpoint.token = [] { return std::optional<QString>(QStringLiteral("token")); };
        analytics = std::make_unique<Analytics>(config, analyticsClock);
        analytics->setObserver([this](const QString &name, const MetricProps &) { tracked.push_back(name); });

        FailureSceneConfig sceneConfig;
        sceneConfig.endpoint.origin = h.serviceUrl;
        sceneConfig.endpoint.version = QStringLiteral("0.9.71");
        sceneConfig.appBuild = QStringLiteral("971");
        sceneConfig.endpoint.clientHeaders = config.endpoint.clientHeaders;
        sceneConfig.endpoint.platform = QString::fromLatin1(wire::kOperatingSystem);
        sceneConfig.endpoint.token = config.endpoint.token;
        scenes = std::make_unique<FailureSceneReporter>(sceneConfig, prefs, sceneClock);
    }

    // The clocks and preferences are declared before the reporters built on them, so they are
    // destroyed after them. The test advances neither clock, which is why it flushes the analytics
    // itself.
    FakeClock analyticsClock;
    FakeClock sceneClock;
    MemoryPreferences prefs;
    std::unique_ptr<FakeEvents> events;
    std::unique_ptr<Analytics> analytics;
    std::unique_ptr<FailureSceneReporter> scenes;
    std::vector<QString> tracked;
};

TEST_F(SessionTelemetryTest, AFailingWindowIsReportedAndItsSceneDelivered)
{
    SessionWindowScript script;
    // Status 400 with this code ends the window instead of leading to another lookup, so one
    // scripted failure is enough.
    script.failedLookups = 1;
    script.failedLookupStatus = 400;
    script.failedLookupCode = QStringLiteral("invalid_request");
    h.service.setWindow(0, script);

    auto attempt = startAttempt(*analytics, QStringLiteral("local"), false, std::nullopt, h.mediaId);
    TranslationSessionInputs in = h.inputs(kDuration);
    // With cues supplied, the session needs no audio extractor; h.inputs leaves that null.
    in.material = SessionHarness::trackMaterial(kDuration);
    in.attempt = std::make_shared<AttemptReportsAdapter>(attempt);
    in.failureScenes = std::make_shared<SceneReportsAdapter>(*scenes);
    auto session = h.keep(TranslationSession::create(std::move(in)));
    ASSERT_TRUE(h.tickUntil(*session, 1.0, true, [&] { return SessionHarness::settled(*session, 0); }));

    ASSERT_TRUE(waitUntil(
        [&] { return std::count(tracked.begin(), tracked.end(), QStringLiteral("app_window_failed")) == 1; }));
    // So far the observer has only shown that the event was recorded; the flush posts it.
    runTask(analytics->flush());
    ASSERT_TRUE(waitUntil([&] {
        const auto names = events->eventNames();
        return std::count(names.begin(), names.end(), QStringLiteral("app_window_failed")) == 1;
    }));
    // Other events may be in the same list. The count of one above guarantees that these checks
    // run, since a loop without a match would pass silently.
    for (const auto &posted : events->events) {
        if (posted.name == QLatin1String("app_window_failed")) {
            EXPECT_EQ(posted.event["p"]["code"], "invalid_request");
            EXPECT_EQ(posted.event["p"]["windowStart"], 0);
            EXPECT_EQ(posted.event["p"]["attempt"], toStd(attempt->id()));
        }
    }

    // The scene went out on its own and the service took it (202 with its id): nothing is queued.
    ASSERT_TRUE(
        waitUntil([&] { return events->scenes.size() == 1 && scenes->rowCount() == 0 && !scenes->isFlushing(); }));
    const OrderedJson &p = events->scenes[0].event["p"];
    EXPECT_EQ(p["operation"], "translation_window");
    // The shared attempt id ties this scene to the event checked above.
    EXPECT_EQ(p["attempt"], toStd(attempt->id()));
    EXPECT_EQ(p["attemptState"], "present");
    EXPECT_EQ(p["windowStart"], 0);
    EXPECT_EQ(p["stage"], "terminal_request");
    EXPECT_EQ(p["failureCode"], "invalid_request");
    EXPECT_EQ(p["errorName"], "VxApiException");
}

} // namespace
} // namespace vx::test
