// The composition root and the sign-in: the stored session is there when start-up ends, a
// sign-out reaches the services that depend on the user, and every sign-in is reported.
#include "protocol/client_headers.h"
#include "src/app/app_services.h"
#include "src/app/sign_in_outcome.h"
#include "src/auth/auth_service.h"
#include "src/store/installation_id_steps.h"
#include "src/store/preferences_store.h"
#include "src/telemetry/analytics.h"
#include "tests/app/app_test_support.h"
#include "tests/auth/auth_test_harness.h"
#include "tests/support/fake_events.h"

#include "base/spawn.h"

#include <QCoreApplication>

#include <algorithm>

namespace vx {
namespace {

using test::runTask;
using test::waitUntil;

// Wraps the start so that it can be spawned and left suspended while the test goes on. The options
// are taken by value, so the coroutine keeps its own copy across suspensions. `*out` is written
// only once create() has finished, so a pointer that is still null means the start is still under
// way; the pointer's target must outlive the coroutine.
QCoro::Task<void> createInto(AppServicesOptions options, std::unique_ptr<AppServices> *out)
{
    *out = co_await AppServices::create(AppHost{}, std::move(options));
}

TEST(AppSession, APortInUseIsOneMessageNotAlsoAFailedSignIn)
{
    // The port dialog already told the user; "failed" would add "Sign-in didn't finish".
    EXPECT_EQ(signInOutcomeOf(LoginOutcome::portInUse), SignInOutcome::cancelled);
    // The other four outcomes checked here keep their own meaning, so portInUse shares `cancelled`
    // with a real cancellation.
    EXPECT_EQ(signInOutcomeOf(LoginOutcome::failed), SignInOutcome::failed);
    EXPECT_EQ(signInOutcomeOf(LoginOutcome::success), SignInOutcome::signedIn);
    EXPECT_EQ(signInOutcomeOf(LoginOutcome::invalid), SignInOutcome::invalid);
    EXPECT_EQ(signInOutcomeOf(LoginOutcome::cancelled), SignInOutcome::cancelled);
}

// Seeds the profile with a session before the services are created, then follows that one token
// through start-up and logout. The fake service records the authorization header of each account
// and logout request, which shows what was really sent.
TEST(AppSession, TheStoredSessionIsLoadedAtStartAndASignOutReachesTheServices)
{
    test::FakeService service;
    test::FakeAuthRoutes routes(service);
    ASSERT_TRUE(service.start());
    test::Profile profile;
    const QString token = routes.issueToken();
    profile.storeSession(service.baseUrl(), token);
    AppServicesOptions options = profile.options();

    auto services = runTask(AppServices::create(AppHost{}, options));
    EXPECT_EQ(services->token(), token);
    EXPECT_TRUE(services->canTranslate());
    ASSERT_TRUE(services->auth->account());
    EXPECT_EQ(services->auth->account()->email, QStringLiteral("reader@example.com"));
    EXPECT_EQ(services->auth->sessionChanges().value(), 0) << "loading is no change of user";
    // Exactly one account request, made with the stored token: a second one during start-up would
    // fail here.
    ASSERT_EQ(routes.accountAuthorizations().size(), 1u);
    EXPECT_EQ(routes.accountAuthorizations()[0], "Bearer " + token.toUtf8());

    runTask(services->auth->logout());
    EXPECT_FALSE(services->canTranslate());
    // Signing out has to empty the secret store as well as tell the service, or the next start
    // would find the old session again.
    EXPECT_TRUE(profile.secrets->entries.empty());
    EXPECT_EQ(routes.logoutAuthorizations().size(), 1u);
}

// A keyring that answers late holds the start (off the UI thread) before anything that sends is
// made: the first events, "identity_init" among them, go out under the stored session.
TEST(AppSession, AKeyringThatAnswersLateStillSendsTheFirstEventsUnderTheStoredSession)
{
    test::FakeService service;
    test::FakeAuthRoutes routes(service);
    test::FakeEvents events(service);
    ASSERT_TRUE(service.start());
    test::Profile profile;
    const QString token = routes.issueToken();
    profile.storeSession(service.baseUrl(), token);
    {
        // A returning user: the device identity is read at once, long before the keyring answers.
        auto preferences = PreferencesStore::open(profile.preferences());
        preferences->setString(QString::fromLatin1(kInstallationIdKey),
                               QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"));
        // The identity must be on disk before the start opens the same preferences, hence the
        // explicit flush inside this block.
        ASSERT_TRUE(preferences->flush());
    }
    AppServicesOptions options = profile.options();
    // Set before the start is spawned, so that its keyring read is held until release() is called
    // below.
    profile.secrets->holdCalls = true;
    QStringList steps;
    options.onStep = [&](const QString &step) { steps << step; };

    std::unique_ptr<AppServices> services;
    // Spawned rather than run with runTask, which would wait for a start that cannot end before
    // the release() further down.
    spawn(createInto(options, &services));
    // One held call proves the start has reached the keyring; without this wait the checks below
    // could pass merely because nothing had begun.
    ASSERT_TRUE(waitUntil([&] { return profile.secrets->heldCalls() == 1; }));
    // What the start has queued runs meanwhile (the device identity's answer among it); the
    // keyring's answer does not come.
    for (int spin = 0; spin < 20; ++spin)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_FALSE(steps.contains(QStringLiteral("analytics"))) << "went on to " << steps.join(u' ').toStdString();
    EXPECT_EQ(services, nullptr) << "handed over before the session was read";

    profile.secrets->release();
    ASSERT_TRUE(waitUntil([&] { return services != nullptr; }));
    EXPECT_EQ(steps, AppServices::creationSteps());
    EXPECT_EQ(services->token(), token);
    EXPECT_TRUE(services->auth->account());

    // Sends what is queued now, so the wait below does not depend on when the analytics would send
    // by itself.
    runTask(services->analytics->flush());
    const auto sent = [&](const QString &name) {
        const auto names = events.eventNames();
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    ASSERT_TRUE(waitUntil([&] { return sent(QStringLiteral("identity_init")); }));
    // The wait above guarantees at least one event here, so this loop cannot pass by being empty.
    for (const auto &posted : events.events)
        EXPECT_EQ(posted.authorization, "Bearer " + token.toUtf8()) << posted.name.toStdString();
}

TEST(AppSession, ASignInIsReportedStepByStepAndAsAnEvent)
{
    test::FakeService service;
    test::FakeAuthRoutes routes(service);
    ASSERT_TRUE(service.start());
    test::FollowingBrowser browser;
    // The browser and the login listener must use the same port, so it is picked once and copied
    // into the config.
    browser.port = test::freeLoopbackPort();
    LoopbackLoginConfig config;
    config.port = browser.port;
    config.openBrowser = browser.opener();
    LoopbackLogin loopback(config);

    test::Profile profile;
    AppServicesOptions options = profile.options();
    options.serviceBase = service.baseUrl();
    // A plain pointer to a local: `loopback` is declared before `services` and so is destroyed
    // after it.
    options.loopback = &loopback;
    auto services = runTask(AppServices::create(AppHost{}, options));
    EXPECT_FALSE(services->canTranslate());
    EXPECT_EQ(runTask(services->auth->login()), LoginOutcome::success);
    EXPECT_TRUE(services->canTranslate());
    EXPECT_FALSE(profile.secrets->entries.empty());

    const QStringList steps = profile.metricLines(QStringLiteral("app_login_step"));
    // A lower bound, so further steps may be added; it also ensures the loops below have lines to
    // look at.
    EXPECT_GE(steps.size(), 8);
    bool sawExchange = false;
    for (const QString &line : steps)
        sawExchange = sawExchange || line.contains(QLatin1String("\"step\":\"exchange\""));
    EXPECT_TRUE(sawExchange);
    for (const QString &line : steps)
        EXPECT_FALSE(line.contains(QLatin1String("tok-"))) << "no token in the diagnostics log";
    const QStringList events = profile.metricLines(QStringLiteral("app_login"));
    // Both fields must stand on the same line: a success of another flow plus a failed web sign-in
    // would not count.
    bool reported = false;
    for (const QString &line : events)
        reported = reported
            || (line.contains(QLatin1String("\"result\":\"success\""))
                && line.contains(QLatin1String("\"flow\":\"web\"")));
    EXPECT_TRUE(reported) << events.join('\n').toStdString();
}

} // namespace
} // namespace vx
