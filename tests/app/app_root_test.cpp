#include "src/app/app_root.h"

#include "base/clock.h"
#include "base/spawn.h"

#include "engine/engine.h"
#include "src/app/app_lifecycle.h"
#include "src/app/error_hooks.h"
#include "src/i18n/tr.h"
#include "src/store/app_settings.h"
#include "src/tabs/tabs_model.h"
#include "src/ui/kit/theme.h"
#include "tests/app/app_test_support.h"
#include "tests/support/run_task.h"

#include <QPushButton>

#include <gtest/gtest.h>

#include <stdexcept>

namespace vx {
namespace {

using test::waitUntil;

class AppRootTest : public ::testing::Test {
protected:
    test::Profile profile;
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
                --tabsFailures;
                throw std::runtime_error("tabs unavailable");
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
    EXPECT_EQ(root.lifecycle().observerCount(), 2) << "one set of observers: whole-video runs, offline captions";
    const QStringList reported = profile.metricLines(QStringLiteral("client_error"));
    ASSERT_EQ(reported.size(), 1);
    EXPECT_TRUE(reported[0].contains(QStringLiteral("support folder"))) << reported[0].toStdString();
    EXPECT_EQ(profile.metricLines(QStringLiteral("app_open")).size(), 1);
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
    EXPECT_EQ(root.lifecycle().observerCount(), 2);
    EXPECT_EQ(profile.metricLines(QStringLiteral("client_error")).size(), 2);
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

} // namespace
} // namespace vx
