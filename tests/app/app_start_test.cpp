#include "src/app/app_start.h"

#include "base/spawn.h"
#include "base/state_file_writer.h"
#include "engine/engine.h"
#include "engine/host_channels.h"
#include "engine/method_channel.h"
#include "src/app/app_root.h"
#include "src/app/app_services.h"
#include "src/store/app_settings.h"
#include "src/store/preferences_store.h"
#include "src/tabs/tabs_model.h"
#include "src/ui/kit/desktop_window.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/kit/theme.h"
#include "src/ui/player/player_view.h"
#include "tests/app/app_test_support.h"
#include "tests/support/private_home.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace vx {
namespace {

using test::waitUntil;

QString diagnosticsLog()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/vx-diagnostics.log");
}

// A question whose asker has gone: nothing waits for its answer.
QCoro::Task<void> nobodyWaits(QCoro::Task<std::optional<QString>> asked)
{
    co_await std::move(asked);
}

QStringList appOpenLines()
{
    StateFileWriter::instance().waitForFile(diagnosticsLog());
    QFile file(diagnosticsLog());
    QStringList lines;
    if (file.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.contains("\"name\":\"app_open\""))
                lines << QString::fromUtf8(line);
        }
    }
    return lines;
}

// The whole start through the entry point, in a home of its own: the first start of the profile is
// a first open and marks it; the second is not.
TEST(AppStart, FirstAndSecondStartOfAProfile)
{
    // A start through the entry point finds its profile in the standard folders, which the
    // process's other tests start in too: what they left there is no first start's.
    const test::PrivateHome home;
    for (int start = 1; start <= 2; ++start) {
        Engine engine(QString(), QStringList{});
        QString error;
        ASSERT_TRUE(engine.runApp(&startApp, &error)) << error.toStdString();
        auto *root = qobject_cast<AppRoot *>(engine.rootView());
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root, startedRoot());
        ASSERT_TRUE(waitUntil([&] { return root->stage() != AppRoot::Stage::progress; }));
        ASSERT_EQ(root->stage(), AppRoot::Stage::shell)
            << (root->bootFailures().empty() ? "" : root->bootFailures()[0].toStdString());
        EXPECT_TRUE(root->services()->preferences->getBool(QString::fromLatin1(kOpenedPreferenceKey)).value_or(false));
        EXPECT_TRUE(currentTheme().roles().isDark()) << "no appearance set: the dark look";
        ASSERT_EQ(root->tabs()->tabs().size(), 1u);
        const QStringList lines = appOpenLines();
        ASSERT_EQ(lines.size(), start);
        EXPECT_TRUE(lines.last().contains(start == 1 ? "\"firstRun\":true" : "\"firstRun\":false"))
            << lines.last().toStdString();
        delete root;
    }
}

// The root view is set once: whatever boot does afterwards happens inside it.
TEST(AppStart, TheRootViewStaysTheSameThroughBoot)
{
    Engine engine(QString(), QStringList{});
    int changes = 0;
    QObject::connect(&engine, &Engine::rootViewChanged, [&] { ++changes; });
    ASSERT_TRUE(engine.runApp(&startApp));
    auto *root = qobject_cast<AppRoot *>(engine.rootView());
    ASSERT_TRUE(waitUntil([&] { return root->stage() == AppRoot::Stage::shell; }));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(engine.rootView(), root);
    delete root;
}

class ShellSlotTest : public ::testing::Test {
protected:
    test::Profile profile;
    Engine engine{QString(), QStringList{}};
    std::unique_ptr<AppRoot> root;

    void start()
    {
        AppHost host;
        host.messenger = &engine.appMessenger();
        root = std::make_unique<AppRoot>(host, profile.rootOptions());
        root->resize(800, 600);
        ASSERT_TRUE(waitUntil([&] { return root->stage() != AppRoot::Stage::progress; }));
        ASSERT_EQ(root->stage(), AppRoot::Stage::shell);
    }
};

TEST_F(ShellSlotTest, DropsAndForwardedLaunchesReachTheShell)
{
    QTemporaryDir files;
    const QString clip = files.filePath(QStringLiteral("clip.mp4"));
    QFile(clip).open(QIODevice::WriteOnly);
    start();
    MethodChannel host(engine.hostMessenger(), QString::fromLatin1(kFileDropChannel));

    host.invokeMethodWithoutReply(
        QString::fromLatin1(kDropMethod),
        ChannelValue(QStringList{QString(), QStringLiteral("/v/first.mkv"), QStringLiteral("/v/b.mkv")}));
    // The first path opens in the player screen (a missing file shows its banner there).
    EXPECT_TRUE(waitUntil([&] {
        return root->playerView() && root->playerView()->context().libraryKey() == QStringLiteral("/v/first.mkv");
    }));

    host.invokeMethodWithoutReply(QString::fromLatin1(kLaunchMethod),
                                  ChannelValue(QStringList{QStringLiteral("-flag"), QStringLiteral("   "), clip}));
    EXPECT_TRUE(waitUntil([&] { return root->playerView() && root->playerView()->context().libraryKey() == clip; }));
}

TEST_F(ShellSlotTest, TheLaunchFileOpensOnceTheShellIsUp)
{
    QTemporaryDir files;
    const QString clip = files.filePath(QStringLiteral("launch.mkv"));
    QFile(clip).open(QIODevice::WriteOnly);
    rememberLaunchArguments({QStringLiteral("--x"), clip}, true);
    start();
    EXPECT_TRUE(waitUntil([&] { return root->playerView() && root->playerView()->context().libraryKey() == clip; }));
    EXPECT_EQ(peekPendingLaunchFile(), std::nullopt) << "taken by the first file-drop view";
}

// The first translation's question is the profile's: answered after a later start of the
// program replaced the video that asked, the choice is still kept.
TEST_F(ShellSlotTest, TheFirstTranslationsAnswerOutlivesTheVideoThatAsked)
{
    QTemporaryDir files;
    const QString first = files.filePath(QStringLiteral("first.mkv"));
    const QString second = files.filePath(QStringLiteral("second.mkv"));
    QFile(first).open(QIODevice::WriteOnly);
    QFile(second).open(QIODevice::WriteOnly);
    start();
    MethodChannel host(engine.hostMessenger(), QString::fromLatin1(kFileDropChannel));
    const auto forward = [&](const QString &path) {
        host.invokeMethodWithoutReply(QString::fromLatin1(kLaunchMethod), ChannelValue(QStringList{path}));
        return waitUntil([&] { return root->playerView() && root->playerView()->context().libraryKey() == path; });
    };
    ASSERT_TRUE(forward(first));
    AppSettings &settings = *root->services()->settings;
    ASSERT_FALSE(settings.targetLanguageChosen());
    // As the screen asks when its first translation starts.
    const auto ask = root->playerView()->context().services().askTargetLanguage;
    spawn(nobodyWaits(ask({QStringLiteral("ja"), QStringLiteral("en")})));
    ASSERT_TRUE(waitUntil([&] { return root->navigator()->modalRoutes().size() == 1u; }));
    ModalRoute *question = root->navigator()->modalRoutes().back();

    ASSERT_TRUE(forward(second));
    ASSERT_EQ(root->navigator()->modalRoutes(), std::vector<ModalRoute *>{question}) << "the question stays";
    question->close(QVariant(QStringLiteral("ja")));
    EXPECT_TRUE(waitUntil([&] { return settings.targetLanguageChosen(); }));
    EXPECT_EQ(settings.targetLanguage(), QStringLiteral("ja"));
}

// One bad stored tabs text must not keep the application from starting.
TEST_F(ShellSlotTest, ABrokenTabsTextStillReachesTheLibrary)
{
    for (const char *text : {"[1,2]", "{\"tabs\":\"x\"}", "not json"}) {
        test::Profile fresh;
        PreferencesStore::open(fresh.preferences())
            ->setString(QString::fromLatin1(kTabsPreferenceKey), QString::fromUtf8(text));
        AppHost host;
        host.messenger = &engine.appMessenger();
        AppRoot broken(host, fresh.rootOptions());
        ASSERT_TRUE(waitUntil([&] { return broken.stage() != AppRoot::Stage::progress; })) << text;
        EXPECT_EQ(broken.stage(), AppRoot::Stage::shell) << text;
        ASSERT_NE(broken.tabs(), nullptr);
        EXPECT_EQ(broken.tabs()->tabs().size(), 1u) << text;
    }
}

} // namespace
} // namespace vx
