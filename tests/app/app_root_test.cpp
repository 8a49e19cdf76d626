#include "src/app/app_root.h"

#include "base/clock.h"
#include "base/spawn.h"

#include "engine/engine.h"
#include "engine/host_channels.h"
#include "engine/method_channel.h"
#include "platform/crash_log/crash_log.h"
#include "src/app/app_lifecycle.h"
#include "src/app/error_hooks.h"
#include "src/i18n/tr.h"
#include "src/store/app_settings.h"
#include "src/store/library.h"
#include "src/store/preferences_store.h"
#include "src/tabs/tabs_model.h"
#include "src/telemetry/analytics.h"
#include "src/telemetry/crash_reports.h"
#include "src/telemetry/failure_scenes.h"
#include "src/ui/kit/desktop_window.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/kit/theme.h"
#include "src/ui/player/player_view.h"
#include "tests/app/app_test_support.h"
#include "tests/support/fake_events.h"
#include "tests/support/fake_service.h"
#include "tests/support/fixtures.h"
#include "tests/support/private_bus.h"
#include "tests/support/run_task.h"

#include <QApplication>
#include <QFile>
#include <QKeyEvent>
#include <QProcess>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

namespace vx {
namespace {

using test::waitUntil;

class AppRootTest : public test::FakeServiceTest {
protected:
    Engine engine{QString(), QStringList{}};
    int servicesMade = 0;
    int tabsLoads = 0;
    int servicesFailures = 0;
    int tabsFailures = 0;

    AppRootOptions options()
    {
        AppRootOptions o = profile.rootOptions();
        auto create = o.createServices;
        o.createServices = [this, create](AppHost host) -> QCoro::Task<std::unique_ptr<AppServices>> {
            if (servicesFailures > 0) {
                --servicesFailures;
                throw std::runtime_error("the support folder cannot be made");
            }
            ++servicesMade;
            return create(host);
        };
        o.loadTabs = [this](AppServices &) -> QCoro::Task<std::unique_ptr<TabsModel>> {
            ++tabsLoads;
            if (tabsFailures > 0) {
                // Texts of their own: the reporter holds back a repeat of the same failure.
                throw std::runtime_error("tabs unavailable " + std::to_string(tabsFailures--));
            }
            return TabsModel::load({});
        };
        return o;
    }
    AppHost host()
    {
        AppHost h;
        h.messenger = &engine.appMessenger();
        return h;
    }
    static bool settled(const AppRoot &root) { return root.stage() != AppRoot::Stage::progress; }
    static void pressRetry(AppRoot &root)
    {
        auto *retry = root.findChild<QPushButton *>(QStringLiteral("vxRetry"));
        ASSERT_NE(retry, nullptr);
        retry->click();
    }
};

// A failure while the services are built shows the failure view instead of an endless progress
// page; the retry builds them and reaches the shell, and the failure is reported once a
// reporter exists.
TEST_F(AppRootTest, AFailedServiceBuildShowsTheFailureViewAndRetries)
{
    servicesFailures = 1;
    AppRoot root(host(), options());
    ASSERT_TRUE(waitUntil([&] { return settled(root); }));
    ASSERT_EQ(root.stage(), AppRoot::Stage::failed);
    EXPECT_EQ(root.bootFailures().size(), 1u);
    EXPECT_EQ(root.services(), nullptr);

    pressRetry(root);
    ASSERT_TRUE(waitUntil([&] { return root.stage() == AppRoot::Stage::shell; }));
    EXPECT_EQ(servicesMade, 1);
    EXPECT_EQ(root.bootAttempts(), 2);
    EXPECT_EQ(root.lifecycle().observerCount(), 6)
        << "one set of observers: the gateway's resume check, the message center, whole-video runs, offline "
           "captions, the player page, the release gate";
    ASSERT_TRUE(waitUntil([&] { return !events.clientErrors.empty(); }));
    EXPECT_EQ(events.clientErrors.size(), 1u);
    EXPECT_EQ(events.clientErrors[0].event["p"]["name"], "runtimeerror");
    EXPECT_EQ(profile.metricLines(QStringLiteral("app_open")).size(), 1);
}

// Inside a window that is not shown yet, as the host makes it, the root shows the window once it
// has content for it: with a file named at launch, once that file's player screen is there; when
// the start fails, with the failure page.
TEST_F(AppRootTest, TheWindowShowsOnceItsFirstContentIsThere)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    struct ShowWatch : QObject {
        std::function<void()> shown;
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::Show && shown)
                shown();
            return false;
        }
    };
    {
        rememberLaunchArguments({test::fixturePath(QStringLiteral("speech.mp4"))}, true);
        QWidget window;
        auto *root = new AppRoot(host(), options(), &window);
        ShowWatch watch;
        bool playerWhenShown = false;
        watch.shown = [&] { playerWhenShown = root->playerView() != nullptr; };
        window.installEventFilter(&watch);
        ASSERT_TRUE(waitUntil([&] { return window.isVisible(); }));
        EXPECT_EQ(root->stage(), AppRoot::Stage::shell);
        EXPECT_TRUE(playerWhenShown) << "the window showed before the launch file's screen";
        window.removeEventFilter(&watch);
    }
    {
        servicesFailures = 1;
        QWidget window;
        auto *root = new AppRoot(host(), options(), &window);
        ASSERT_TRUE(waitUntil([&] { return window.isVisible(); }));
        EXPECT_EQ(root->stage(), AppRoot::Stage::failed);
    }
}

// The start page's ring is kept for a retry; hidden, it must not keep turning (it would wake the
// application thirty times a second for as long as it runs).
TEST_F(AppRootTest, TheStartRingTurnsOnlyWhileItShows)
{
    AppRoot root(host(), options());
    root.show();
    QWidget *ring = root.stage_container()->widget(0);
    ASSERT_NE(ring, nullptr);
    auto *turning = ring->findChild<QTimer *>();
    ASSERT_NE(turning, nullptr);
    ASSERT_TRUE(waitUntil([&] { return root.stage() == AppRoot::Stage::shell; }));
    EXPECT_FALSE(ring->isVisible());
    EXPECT_FALSE(turning->isActive());
}

// Going to the background sends what the analytics hold at once, not after the batch delay.
// (Coming back refreshes the configuration within its interval; the gate's own test shows it on
// the fake clock.)
TEST_F(AppRootTest, GoingToTheBackgroundSendsTheAnalyticsAtOnce)
{
    AppRoot root(host(), options());
    ASSERT_TRUE(waitUntil([&] { return root.stage() == AppRoot::Stage::shell; }));
    ASSERT_NE(root.releaseGate(), nullptr);
    const QString config = QStringLiteral("/downloads/client-config.json");
    ASSERT_TRUE(waitUntil([&] { return !service.requestsTo(config).empty(); }));
    EXPECT_TRUE(events.events.empty()) << "held for the batch delay";

    root.lifecycle().setState(AppLifecycleState::hidden);
    ASSERT_TRUE(waitUntil([&] { return !events.events.empty(); }));
    const auto names = events.eventNames();
    EXPECT_NE(std::find(names.begin(), names.end(), QStringLiteral("app_open")), names.end());
}

// Going to the background makes each live playback report once: the analytics reach every
// live report, and the screen does not report it a second time.
TEST_F(AppRootTest, GoingToTheBackgroundReportsTheLivePlaybackOnce)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    AppRoot root(host(), options());
    root.resize(640, 400);
    root.show();
    ASSERT_TRUE(waitUntil([&] { return root.stage() == AppRoot::Stage::shell; }));
    MethodChannel hostSide(engine.hostMessenger(), QString::fromLatin1(kFileDropChannel));
    hostSide.invokeMethodWithoutReply(QStringLiteral("drop"),
                                      QStringList{test::fixturePath(QStringLiteral("speech.mp4"))});
    ASSERT_TRUE(waitUntil([&] { return root.playerView() && root.playerView()->context().position() > 0.5; }));

    std::vector<MetricProps> backgroundReports;
    const Analytics::EventHook previous = root.services()->analytics->observer();
    root.services()->analytics->setObserver([&](const QString &name, const MetricProps &props) {
        if (previous)
            previous(name, props);
        for (const auto &[key, value] : props) {
            if (name == QLatin1String("app_playback") && key == QLatin1String("trigger")
                && value.toString() == QLatin1String("background"))
                backgroundReports.push_back(props);
        }
    });
    // Every observer of the life cycle runs inside this call.
    root.lifecycle().setState(AppLifecycleState::hidden);
    EXPECT_EQ(backgroundReports.size(), 1u);
    root.lifecycle().setState(AppLifecycleState::resumed);
    root.lifecycle().setState(AppLifecycleState::hidden);
    EXPECT_EQ(backgroundReports.size(), 2u) << "one more for the second stay away";
    root.services()->analytics->setObserver(previous);
}

// A failure while the tabs load keeps the services: the retry loads only the tabs again and
// sends "app_open" once.
TEST_F(AppRootTest, AFailedTabsLoadRetriesWithoutBuildingTwice)
{
    tabsFailures = 2;
    AppRoot root(host(), options());
    ASSERT_TRUE(waitUntil([&] { return settled(root); }));
    ASSERT_EQ(root.stage(), AppRoot::Stage::failed);
    pressRetry(root);
    ASSERT_TRUE(waitUntil([&] { return root.stage() == AppRoot::Stage::failed && root.bootAttempts() == 2; }));
    pressRetry(root);
    ASSERT_TRUE(waitUntil([&] { return root.stage() == AppRoot::Stage::shell; }));
    EXPECT_EQ(servicesMade, 1);
    EXPECT_EQ(tabsLoads, 3);
    EXPECT_EQ(root.lifecycle().observerCount(), 6);
    ASSERT_TRUE(waitUntil([&] { return events.clientErrors.size() >= 2; }));
    EXPECT_EQ(events.clientErrors.size(), 2u);
    EXPECT_EQ(profile.metricLines(QStringLiteral("app_open")).size(), 1);
}

// A retried boot must not stack hooks: a failure of work started without waiting reaches the
// reporter once, however often the hooks were installed.
TEST(ErrorHooksTest, InstalledTwiceReportOnce)
{
    installErrorHooks();
    installErrorHooks();
    EXPECT_TRUE(errorHooksInstalled());
    QStringList kinds;
    setClientErrorReporter([&](std::exception_ptr, const QString &kind) { kinds << kind; });
    spawn([]() -> QCoro::Task<void> {
        co_await systemClock().sleep(0);
        throw std::runtime_error("late failure");
    });
    ASSERT_TRUE(waitUntil([&] { return !kinds.isEmpty(); }));
    Engine::reportEventError(std::make_exception_ptr(std::runtime_error("from a slot")));
    EXPECT_EQ(kinds, (QStringList{"async_error", "framework_error"}));
    setClientErrorReporter({});
}

// Once boot has set the reporter, an exception escaping an event handler (what the engine's
// event dispatch hands on) and one escaping work started without waiting each reach the service
// as one client error report; the first also as a global failure scene.
TEST_F(AppRootTest, UncaughtErrorsReachTheServiceOnceEach)
{
    installErrorHooks();
    AppRoot root(host(), options());
    ASSERT_TRUE(waitUntil([&] { return root.stage() == AppRoot::Stage::shell; }));
    ASSERT_TRUE(hasClientErrorReporter());

    Engine::reportEventError(std::make_exception_ptr(std::invalid_argument("from a slot")));
    spawn([]() -> QCoro::Task<void> {
        co_await systemClock().sleep(0);
        throw std::length_error("late failure");
    });
    ASSERT_TRUE(waitUntil([&] { return events.clientErrors.size() >= 2 && !events.scenes.empty(); }));
    ASSERT_EQ(events.clientErrors.size(), 2u);
    // Each report resolves its stack on a worker of its own: they may arrive in either order.
    std::map<std::string, std::string> kindByName;
    for (const auto &posted : events.clientErrors)
        kindByName[posted.event["p"]["name"].get<std::string>()] = posted.event["p"]["kind"].get<std::string>();
    EXPECT_EQ(kindByName,
              (std::map<std::string, std::string>{{"invalidargument", "error"}, {"lengtherror", "rejection"}}));
    EXPECT_EQ(events.scenes[0].event["p"]["operation"], "global_unknown");
    EXPECT_EQ(events.scenes[0].event["p"]["stage"], "framework_error");
}

// A crash record that an earlier run left behind is reported as "app_crash" by the next start
// of the root view, and by no start after it.
TEST_F(AppRootTest, ACrashOfAnEarlierRunIsReportedOnceAtTheNextStart)
{
    const QString records = defaultCrashRecordsPath();
    QFile::remove(records);
    const QString scanAt = QString::fromLatin1(kCrashScanAtKey);
    auto storedScan = [&] { return PreferencesStore::open(profile.preferences())->getInt(scanAt); };
    auto start = [&] {
        auto root = std::make_unique<AppRoot>(host(), options());
        EXPECT_TRUE(waitUntil([&] { return root->stage() == AppRoot::Stage::shell; }));
        return root;
    };

    // The first start of a profile only remembers when it looked.
    start();
    ASSERT_TRUE(waitUntil([&] { return storedScan().has_value(); }));
    EXPECT_TRUE(profile.metricLines(QStringLiteral("app_crash")).isEmpty());

    QProcess child;
    child.start(QString::fromLocal8Bit(VX_CRASH_CHILD),
                {records, QStringLiteral("0.9.71"), QStringLiteral("segv"), runningExecutableName()});
    ASSERT_TRUE(child.waitForFinished(30000));
    ASSERT_EQ(child.exitStatus(), QProcess::CrashExit);

    start();
    ASSERT_TRUE(waitUntil([&] { return !profile.metricLines(QStringLiteral("app_crash")).isEmpty(); }));
    const QStringList crashes = profile.metricLines(QStringLiteral("app_crash"));
    ASSERT_EQ(crashes.size(), 1);
    EXPECT_TRUE(crashes[0].contains(QStringLiteral("\"code\":\"access_violation\""))) << crashes[0].toStdString();

    // Moved back a little (still within the overlap), so this start's scan shows when it ran.
    const int64_t earlier = *storedScan() - 1;
    {
        auto store = PreferencesStore::open(profile.preferences());
        store->setInt(scanAt, earlier);
        ASSERT_TRUE(store->flush());
    }
    start();
    ASSERT_TRUE(waitUntil([&] { return storedScan() > earlier; }));
    EXPECT_EQ(profile.metricLines(QStringLiteral("app_crash")).size(), 1);
    QFile::remove(records);
}

// Without a keyring the sign-in lasts for this run only, and the notice that says so speaks the
// interface language from the start, not the system's. The keyring is missing for real: the test
// runs again on a private bus on which nothing answers for one.
TEST_F(AppRootTest, TheNoKeyringNoticeSpeaksTheInterfaceLanguage)
{
    if (test::privateBusMode().isEmpty()) {
        VX_REQUIRE_TOOL("dbus-run-session");
        test::runOnPrivateBus(QStringLiteral("AppRootTest.TheNoKeyringNoticeSpeaksTheInterfaceLanguage"),
                              QStringLiteral("none"), false);
        return;
    }
    const struct {
        const char *language;
        QString notice;
    } cases[] = {
        {"de", u"Kein System-Schlüsselbund verfügbar: Diese Anmeldung bleibt nur erhalten, bis Veltrano geschlossen wird."_qs},
        {"ar", u"لا تتوفر سلسلة مفاتيح للنظام: يبقى تسجيل الدخول هذا محفوظًا حتى إغلاق Veltrano فقط."_qs},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.language);
        test::Profile chosen;
        {
            auto preferences = PreferencesStore::open(chosen.preferences());
            preferences->setString(QString::fromLatin1(settings_key::uiLanguage), QString::fromLatin1(c.language));
            ASSERT_TRUE(preferences->flush());
        }
        AppServicesOptions services = chosen.options();
        // The keyring, as the application looks for it.
        services.secureStore = nullptr;
        AppRootOptions o = chosen.rootOptions();
        o.createServices = [services](AppHost host) { return AppServices::create(host, services); };
        AppRoot root(host(), o);
        ASSERT_TRUE(waitUntil([&] { return settled(root); }));
        ASSERT_EQ(root.stage(), AppRoot::Stage::shell);
        ASSERT_TRUE(root.services()->sessionInMemoryOnly());
        EXPECT_EQ(root.navigator()->noticeText(), c.notice);
    }
}

TEST_F(AppRootTest, AppearanceAndLanguageFollowTheSettings)
{
    AppRoot root(host(), options());
    ASSERT_TRUE(waitUntil([&] { return root.stage() == AppRoot::Stage::shell; }));
    EXPECT_TRUE(currentTheme().roles().isDark());
    EXPECT_EQ(currentUiLocale(), QStringLiteral("en"));

    root.services()->settings->setAppearance(QStringLiteral("light"));
    EXPECT_FALSE(currentTheme().roles().isDark());
    root.services()->settings->setUiLanguage(QStringLiteral("de"));
    EXPECT_EQ(currentUiLocale(), QStringLiteral("de"));
    auto *retry = root.findChild<QPushButton *>(QStringLiteral("vxRetry"));
    EXPECT_EQ(retry->text(), vx::tr(u"重试"));
    EXPECT_EQ(retry->text(), QStringLiteral("Erneut versuchen"));

    root.services()->settings->setAppearance(QStringLiteral("dark"));
    root.services()->settings->setUiLanguage(QStringLiteral("auto"));
    EXPECT_TRUE(currentTheme().roles().isDark());
    EXPECT_EQ(currentUiLocale(), QStringLiteral("en"));
}

// The direction of the whole window follows the interface language: from the system's Arabic at
// the first start, and with every change of the setting, at once.
TEST_F(AppRootTest, TheWindowsDirectionFollowsTheLanguage)
{
    AppRootOptions o = options();
    o.systemLocaleTag = [] { return QStringLiteral("ar-EG"); };
    AppRoot root(host(), o);
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::RightToLeft) << "before the settings are read";
    ASSERT_TRUE(waitUntil([&] { return root.stage() == AppRoot::Stage::shell; }));
    EXPECT_EQ(currentUiLocale(), QStringLiteral("ar"));
    EXPECT_TRUE(root.isRightToLeft());

    struct Step {
        QString setting;
        Qt::LayoutDirection expected;
    } steps[] = {
        {QStringLiteral("de"), Qt::LeftToRight},
        {QStringLiteral("ar"), Qt::RightToLeft},
        {QStringLiteral("ja"), Qt::LeftToRight},
        {QStringLiteral("auto"), Qt::RightToLeft}, // the system's language again
        {QStringLiteral("en"), Qt::LeftToRight},
    };
    for (const Step &step : steps) {
        root.services()->settings->setUiLanguage(step.setting);
        EXPECT_EQ(QGuiApplication::layoutDirection(), step.expected) << qPrintable(step.setting);
        EXPECT_EQ(root.layoutDirection(), step.expected) << qPrintable(step.setting);
    }
}

// A rebuild with the look unchanged leaves the widgets' style alone (the failure view's button
// stands for them): setting the style sheet again would repolish the whole shell.
TEST_F(AppRootTest, TheSameLookIsNotAppliedTwice)
{
    AppRoot root(host(), options());
    ASSERT_TRUE(waitUntil([&] { return root.stage() == AppRoot::Stage::shell; }));
    struct StyleChanges : QObject {
        int count = 0;
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::StyleChange)
                ++count;
            return false;
        }
    } changes;
    auto *retry = root.findChild<QPushButton *>(QStringLiteral("vxRetry"));
    ASSERT_NE(retry, nullptr);
    retry->installEventFilter(&changes);
    root.rebuild();
    EXPECT_EQ(changes.count, 0);
    const bool dark = currentTheme().roles().isDark();
    root.services()->settings->setAppearance(dark ? QStringLiteral("light") : QStringLiteral("dark"));
    EXPECT_NE(currentTheme().roles().isDark(), dark);
    EXPECT_GT(changes.count, 0) << "a new look still reaches the widgets";
    retry->removeEventFilter(&changes);
}

// Only the language and the look rebuild the root; the first change after start does too, as
// the look was not yet known then.
TEST_F(AppRootTest, OtherSettingsDoNotRebuildAfterTheFirstChange)
{
    AppRoot root(host(), options());
    ASSERT_TRUE(waitUntil([&] { return root.stage() == AppRoot::Stage::shell; }));
    const int afterBoot = root.rebuilds();
    root.services()->settings->setCaptionFontSize(30);
    EXPECT_EQ(root.rebuilds(), afterBoot + 1);
    root.services()->settings->setCaptionFontSize(32);
    root.services()->settings->setAutoTranslate(false);
    EXPECT_EQ(root.rebuilds(), afterBoot + 1);
    root.services()->settings->setAppearance(QStringLiteral("system"));
    EXPECT_EQ(root.rebuilds(), afterBoot + 2);
}

TEST_F(AppRootTest, ClosingTheWindowDetachesBeforeExit)
{
    AppRoot root(host(), options());
    root.show();
    ASSERT_TRUE(waitUntil([&] { return root.stage() == AppRoot::Stage::shell; }));
    std::vector<AppLifecycleState> seen;
    root.lifecycle().addObserver([&](AppLifecycleState state) { seen.push_back(state); });
    root.close();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), AppLifecycleState::detached);
}

// A file dropped on the window plays in a player screen inside the root view; a second drop
// replaces it; Escape goes back to the library and lets the player go.
TEST_F(AppRootTest, ADroppedFilePlaysInThePlayerScreen)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    VX_REQUIRE_FIXTURE("noaudio.mp4");
    AppRoot root(host(), options());
    root.resize(640, 400);
    root.show();
    ASSERT_TRUE(waitUntil([&] { return root.stage() == AppRoot::Stage::shell; }));
    EXPECT_EQ(root.playerView(), nullptr);

    MethodChannel hostSide(engine.hostMessenger(), QString::fromLatin1(kFileDropChannel));
    hostSide.invokeMethodWithoutReply(QStringLiteral("drop"),
                                      QStringList{test::fixturePath(QStringLiteral("speech.mp4"))});
    ASSERT_TRUE(
        waitUntil([&] { return root.playerView() && root.playerView()->context().playbackFacts().openFinished; }));
    QPointer<PlayerView> first = root.playerView();
    EXPECT_EQ(first->context().libraryKey(), test::fixturePath(QStringLiteral("speech.mp4")));
    EXPECT_TRUE(first->isVisible());
    // Signed out: the screen asks for sign-in.
    EXPECT_EQ(first->translation().state(), TranslateState::needLogin);
    ASSERT_TRUE(waitUntil([&] { return first->context().position() > 0; }));

    hostSide.invokeMethodWithoutReply(QStringLiteral("drop"),
                                      QStringList{test::fixturePath(QStringLiteral("noaudio.mp4"))});
    ASSERT_TRUE(waitUntil([&] { return root.playerView() && root.playerView() != first.data(); }));
    EXPECT_TRUE(first.isNull());
    ASSERT_TRUE(waitUntil([&] { return root.playerView()->context().playbackFacts().openFinished; }));
    EXPECT_EQ(root.playerView()->translation().state(), TranslateState::noAudio);

    // Backspace on the screen goes back to the library.
    QKeyEvent backspace(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
    QApplication::sendEvent(root.playerView(), &backspace);
    ASSERT_TRUE(waitUntil([&] { return root.playerView() == nullptr; }));
    EXPECT_TRUE(waitUntil([] { return PlayerView::pendingDisposals() == 0; }));
    // Both videos were remembered in the library.
    EXPECT_TRUE(root.services()->library->find(test::fixturePath(QStringLiteral("noaudio.mp4"))));
}

// The player's reports reach the service through the application's own pipeline: a playback's
// end report when the screen is left, and the open failure scene of a file that is gone.
TEST_F(AppRootTest, ThePlayersReportsReachTheService)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    AppRoot root(host(), options());
    root.resize(640, 400);
    root.show();
    ASSERT_TRUE(waitUntil([&] { return root.stage() == AppRoot::Stage::shell; }));
    MethodChannel hostSide(engine.hostMessenger(), QString::fromLatin1(kFileDropChannel));
    hostSide.invokeMethodWithoutReply(QStringLiteral("drop"),
                                      QStringList{test::fixturePath(QStringLiteral("speech.mp4"))});
    ASSERT_TRUE(waitUntil([&] { return root.playerView() && root.playerView()->context().position() > 1.5; }));
    QKeyEvent backspace(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
    QApplication::sendEvent(root.playerView(), &backspace);
    const auto playbackEnd = [&]() -> const test::FakeEvents::Posted * {
        for (const auto &posted : events.events) {
            if (posted.name == QLatin1String("app_playback") && posted.event["p"]["trigger"] == "end")
                return &posted;
        }
        return nullptr;
    };
    ASSERT_TRUE(waitUntil([&] { return playbackEnd() != nullptr; }));
    EXPECT_EQ(playbackEnd()->event["p"]["endReason"], "leave");
    EXPECT_GE(playbackEnd()->event["p"]["playedSeconds"].get<int64_t>(), 1);

    // A file that is gone: its open failure scene is delivered, not kept in memory. Opening a
    // file belongs to no translation window, so the scene names none.
    QTemporaryDir dir;
    hostSide.invokeMethodWithoutReply(QStringLiteral("drop"), QStringList{dir.filePath(QStringLiteral("gone.mp4"))});
    const auto openScene = [&]() -> const test::FakeEvents::Posted * {
        for (const auto &posted : events.scenes) {
            if (posted.event["p"]["operation"] == "player_open")
                return &posted;
        }
        return nullptr;
    };
    ASSERT_TRUE(waitUntil([&] { return openScene() != nullptr; }, std::chrono::seconds(40)));
    EXPECT_EQ(openScene()->event["p"]["stage"], "open");
    EXPECT_FALSE(openScene()->event["p"].contains("windowStart")) << openScene()->event.dump();
}

} // namespace
} // namespace vx
