#include "src/app/app_services.h"

#include "platform/system_proxy/system_proxy.h"
#include "src/app/app_lifecycle.h"
#include "src/audio/audio_extractor.h"
#include "src/release/release_service.h"
#include "src/release/update_fix.h"
#include "src/store/app_settings.h"
#include "src/store/history.h"
#include "src/store/library.h"
#include "src/store/offline_captions.h"
#include "src/telemetry/analytics.h"
#include "src/telemetry/error_reporter.h"
#include "src/telemetry/failure_scenes.h"
#include "src/translate/telemetry_reports.h"
#include "tests/app/app_test_support.h"
#include "tests/support/fake_events.h"
#include "tests/support/fake_service.h"
#include "tests/support/fixtures.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>

#include <gtest/gtest.h>

#include <cmath>

namespace vx {
namespace {

TEST(AppServicesTest, CreatesEveryServiceInTheFixedOrder)
{
    test::Profile profile;
    QStringList steps;
    AppServicesOptions options = profile.options();
    options.onStep = [&](const QString &step) { steps << step; };
    auto services = test::runTask(AppServices::create(AppHost{}, options));
    EXPECT_EQ(steps, AppServices::creationSteps());
    EXPECT_EQ(steps.indexOf(QStringLiteral("settings")) < steps.indexOf(QStringLiteral("library")), true);
    EXPECT_EQ(steps.mid(steps.indexOf(QStringLiteral("library")), 5),
              (QStringList{"library", "favorites", "history", "offlineCaptions", "extractor"}))
        << "the stores, then the extractor alone";
    EXPECT_EQ(steps.mid(steps.indexOf(QStringLiteral("releases")), 2), (QStringList{"releases", "failureScenes"}))
        << "the scene reporter follows the releases";
    EXPECT_EQ(steps.mid(steps.indexOf(QStringLiteral("extractor")), 5),
              (QStringList{"extractor", "errorReporter", "construct", "errorSinks", "failureFixes"}))
        << "the error reporter is made before the root, its sinks and the fix lookup set after it";
    ASSERT_NE(services->settings, nullptr);
    ASSERT_NE(services->library, nullptr);
    ASSERT_NE(services->favorites, nullptr);
    ASSERT_NE(services->history, nullptr);
    ASSERT_NE(services->offlineCaptions, nullptr);
    ASSERT_NE(services->extractor, nullptr);
    ASSERT_NE(services->scenes, nullptr);
    ASSERT_NE(services->errors, nullptr);
    EXPECT_EQ(services->errors->scenes(), services->scenes.get());
    EXPECT_TRUE(services->scenes->hasUnexpectedErrorSink())
        << "the error reporter takes the scenes' unexpected failures";
    EXPECT_EQ(services->endpoint.clientHeaders.value("X-VX-Client-Distribution"), QByteArray("windows"));
    EXPECT_FALSE(services->canTranslate()) << "signed out until sign-in exists";
    EXPECT_TRUE(services->needsTargetLanguageChoice());
    EXPECT_EQ(&services->situationCopy(), &services->situationCopy()) << "made once, on first use";
    EXPECT_TRUE(QDir(profile.support()).exists());
}

// Each created service reads its file from the support folder: a history of another shape reads
// as empty and stays as it is (this application only reads it), and the services still come up.
TEST(AppServicesTest, ABadStoreFileDoesNotStopTheServices)
{
    test::Profile profile;
    test::writeFileBytes(profile.support() + QStringLiteral("/history.json"), R"({"not":"a list"})");
    test::writeFileBytes(profile.support() + QStringLiteral("/favorites.json"), R"([{"title":"no url"}])");
    auto services = test::runTask(AppServices::create(AppHost{}, profile.options()));
    EXPECT_TRUE(services->history->entries().empty());
    EXPECT_TRUE(services->favorites->items().empty());
    EXPECT_EQ(QDir(profile.support()).entryList({QStringLiteral("*.unreadable-*")}, QDir::Files).size(), 0);
    EXPECT_EQ(test::readFileBytes(profile.support() + QStringLiteral("/history.json")), QByteArray(R"({"not":"a list"})"));
}

// A proxy setting the requests cannot use (SOCKS 4, so they go directly) is named in the
// diagnostics log.
TEST(AppServicesTest, AnUnspokenProxyIsNamedInTheDiagnosticsLog)
{
    test::Profile profile;
    auto services = test::runTask(AppServices::create(AppHost{}, profile.options()));
    SystemProxyOverrides overrides(
        [] { return systemProxyFromEnvironment({}, QStringLiteral("socks4a://p:1080"), {}); });
    EXPECT_EQ(overrides.queryProxy(QNetworkProxyQuery(QUrl(QStringLiteral("https://x.example/")))).first().type(),
              QNetworkProxy::NoProxy);
    const QString log = profile.support() + QLatin1Char('/') + QLatin1String(kDiagnosticsLogName);
    ASSERT_TRUE(test::waitUntil([&] { return test::readFileBytes(log).contains("proxy_unsupported"); }));
    EXPECT_TRUE(test::readFileBytes(log).contains(R"("scheme":"socks4a")"));
}

// Cues of a finished window are written as soon as the window leaves the foreground, not two
// seconds later (a quit within those two seconds lost them).
TEST(AppServicesTest, OfflineCaptionsAreWrittenWhenTheWindowGoesToTheBackground)
{
    test::Profile profile;
    AppLifecycle lifecycle;
    AppHost host;
    host.lifecycle = &lifecycle;
    auto services = test::runTask(AppServices::create(host, profile.options()));
    EXPECT_EQ(lifecycle.observerCount(), 4); // the gateway's resume check, the message center, whole-video runs,
                                             // the offline captions

    auto cue = std::make_shared<Cue>();
    cue->start = 1.0;
    cue->end = 2.0;
    cue->text = QStringLiteral("hello");
    services->offlineCaptions->save(QStringLiteral("asr|m|auto|de"), 0, CueList{cue});
    ASSERT_TRUE(services->offlineCaptions->hasPendingFlush());

    lifecycle.setState(AppLifecycleState::inactive); // merely unfocused: still in the foreground
    EXPECT_TRUE(services->offlineCaptions->hasPendingFlush());
    lifecycle.setState(AppLifecycleState::hidden);
    EXPECT_FALSE(services->offlineCaptions->hasPendingFlush());
    // Handed to the state writer at once; the file lands on its thread.
    EXPECT_TRUE(test::waitUntil(
        [&] { return QDir(profile.support() + QStringLiteral("/offline-captions")).entryList(QDir::Files).size() == 1; }));

    services.reset();
    EXPECT_EQ(lifecycle.observerCount(), 0) << "the services take their observers with them";
}

// The media gateway listens once the services exist, and a return to the foreground brings a
// closed listener back.
TEST(AppServicesTest, TheGatewayListensAndComesBackOnResume)
{
    test::Profile profile;
    AppLifecycle lifecycle;
    AppHost host;
    host.lifecycle = &lifecycle;
    auto services = test::runTask(AppServices::create(host, profile.options()));
    ASSERT_NE(services->gateway, nullptr);
    ASSERT_TRUE(services->gateway->port());
    ASSERT_TRUE(services->gatewayRevive);

    // The secret is only in the gateway's own URLs.
    const QUrl origin(QStringLiteral("https://media.example/a.mp4"));
    GatewaySourceOptions options;
    options.id = QStringLiteral("probe");
    const auto source = services->gateway->addSource(std::move(options));
    const QUrl url = services->gateway->localUrl(source, origin, QStringLiteral("media"));
    const QString secret = url.path().section(QLatin1Char('/'), 1, 1);
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkReply *reply = manager.get(QNetworkRequest(
        QUrl(QStringLiteral("http://127.0.0.1:%1/%2/alive").arg(*services->gateway->port()).arg(secret))));
    ASSERT_TRUE(test::waitUntil([&] { return reply->isFinished(); }));
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 204);
    EXPECT_EQ(services->gateway->stats().servedRequests, 0);

    services->gateway->listener()->close();
    lifecycle.setState(AppLifecycleState::hidden);
    lifecycle.setState(AppLifecycleState::resumed);
    ASSERT_TRUE(test::waitUntil([&] { return !profile.metricLines(QStringLiteral("gateway_rebind")).isEmpty(); }));
    EXPECT_EQ(profile.metricLines(QStringLiteral("gateway_rebind")).size(), 1);
    EXPECT_TRUE(profile.metricLines(QStringLiteral("gateway_rebind"))[0].contains(QStringLiteral("\"samePort\":true")));
    EXPECT_FALSE(test::runTask(services->gateway->ensureListening())) << "healthy again";
}

using ServicesWithFakeServiceTest = test::FakeServiceTest;

// Failures inside the telemetry itself are not lost: a scene queue that an earlier run left
// unreadable in the support folder is counted as a loss, and a measurement the log cannot hold
// reaches the service as a client error report.
TEST_F(ServicesWithFakeServiceTest, FailuresOfTheTelemetryItselfAreAccountedFor)
{
    test::writeFileBytes(profile.support() + QLatin1Char('/') + QLatin1String(kFailureScenesFileName),
                         R"({"vx.app.failure-scenes.v1":"{\"rows\":5}"})");
    auto services = test::runTask(AppServices::create(AppHost{}, profile.options()));
    const QStringList losses = profile.metricLines(QStringLiteral("failure_scene_loss"));
    ASSERT_EQ(losses.size(), 1);
    EXPECT_TRUE(losses[0].contains(QStringLiteral("\"reason\":\"schema_rejected\",\"count\":1")))
        << losses[0].toStdString();
    EXPECT_EQ(services->scenes->lossTotal(), 1);

    services->mark(QStringLiteral("seek_settled"), {{QStringLiteral("ms"), std::nan("")}});
    ASSERT_TRUE(test::waitUntil([&] { return !events.clientErrors.empty(); }));
    EXPECT_EQ(events.clientErrors[0].event["p"]["name"], "UnloggableMetricValue");
    EXPECT_EQ(events.clientErrors[0].event["p"]["kind"], "error");
}

// A failed translation window asks the release service for a fix: none before the release
// configuration is known, the published fix once it is, and only for the source it names.
TEST_F(ServicesWithFakeServiceTest, AFailedWindowFindsItsFixThroughTheReleaseService)
{
    service.setHandler("GET", QString::fromLatin1(kClientConfigPath), [](const test::RecordedRequest &request) {
        if (request.query.queryItemValue(QStringLiteral("schema")) != QLatin1String("16"))
            return test::FakeReply::json(404, R"({"error":"not_found"})");
        return test::FakeReply::json(200, R"({"configVersion":3,"app":{
            "windows":{"latest":"9.1.0","url":"https://download.example/veltrano-9.1.0.exe","min":"0.1.0"},
            "updateFixes":[{"code":"audio_timeout","fixedIn":"9.0.0","source":"local"}]}})");
    });
    auto services = test::runTask(AppServices::create(AppHost{}, profile.options()));
    FailureFixes &fixes = services->failureFixes();
    auto windowFailed = [&](const char *source) {
        services->track(QStringLiteral("app_window_failed"),
                        {{QStringLiteral("source"), QString::fromLatin1(source)},
                         {QStringLiteral("code"), QStringLiteral("audio_timeout")}});
    };

    windowFailed("local");
    EXPECT_FALSE(fixes.pending()) << "no release configuration yet";

    ASSERT_TRUE(test::runTask(services->releases->refresh()));
    windowFailed("web_page");
    EXPECT_FALSE(fixes.pending());
    windowFailed("local");
    ASSERT_TRUE(fixes.pending());
    EXPECT_TRUE(fixes.pending()->window);
    EXPECT_EQ(fixes.pending()->fix.fixedIn, QStringLiteral("9.0.0"));
    EXPECT_TRUE(fixes.take({QStringLiteral("local")}, true));
}

// What a session reports through: an attempt that the analytics tracked as started, and the
// process's failure scenes.
TEST_F(ServicesWithFakeServiceTest, SessionReportsStartAnAttemptOverTheSharedScenes)
{
    auto services = test::runTask(AppServices::create(AppHost{}, profile.options()));
    const SessionReports first = services->sessionReports(QStringLiteral("local"), false, std::nullopt, std::nullopt);
    const SessionReports second = services->sessionReports(QStringLiteral("local"), true, std::nullopt, std::nullopt);
    ASSERT_NE(first.attempt, nullptr);
    ASSERT_NE(first.failureScenes, nullptr);
    EXPECT_NE(first.attempt->id(), second.attempt->id());
    EXPECT_TRUE(test::waitUntil([&] { return profile.metricLines(QStringLiteral("app_translate_start")).size() == 2; }));

    const auto scene = first.failureScenes->begin(QStringLiteral("translation_window"), first.attempt->id(), 0);
    first.failureScenes->record(scene, std::make_exception_ptr(std::runtime_error("job lost")),
                                QStringLiteral("terminal_job"), {});
    ASSERT_TRUE(test::waitUntil([&] { return !events.scenes.empty(); }));
    EXPECT_EQ(events.scenes[0].event["p"]["operation"], "translation_window");
    EXPECT_EQ(events.scenes[0].event["p"]["attempt"], first.attempt->id().toStdString());
}

} // namespace
} // namespace vx
