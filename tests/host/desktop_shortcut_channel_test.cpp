// The host's desktop-shortcut channel as the application reaches it: "create" then "exists",
// the exact method names, and false answers when the session has no desktop folder.
#include "host/desktop_shortcut_channel.h"

#include "engine/host_channels.h"
#include "platform/desktop_link/desktop_link.h"
#include "tests/support/fixtures.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::runTask;

// Calls the shortcut channel from the application's end of two linked in-process messengers, with
// the host's end answering. SetUp points the home and config variables at a temporary folder
// before it builds the channel, so launchers land in that folder's Desk, and TearDown puts the
// variables back. The tests send method names through call, or through answer when only the
// boolean matters.
class DesktopShortcutChannelTest : public ::testing::Test {
protected:
    DesktopShortcutChannelTest() { BinaryMessenger::link(host, app); }

    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        savedHome = qgetenv("HOME");
        savedConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", home.filePath(u"config"_qs).toUtf8());
        // Desk is not the usual folder name, so a launcher found there shows that this setting was
        // followed.
        test::writeFileBytes(home.filePath(u"config/user-dirs.dirs"_qs), "XDG_DESKTOP_DIR=\"$HOME/Desk\"\n");
        ASSERT_TRUE(QDir().mkpath(home.filePath(u"Desk"_qs)));
        channel = DesktopShortcutChannel(host);
    }
    void TearDown() override
    {
        qputenv("HOME", savedHome);
        // A null value means the variable was unset before, which differs from set but empty, so
        // it is removed again.
        if (savedConfig.isNull())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", savedConfig);
    }

    MethodResult call(const QString &method)
    {
        MethodChannel caller(app, QString::fromLatin1(kDesktopShortcutChannel));
        return runTask(caller.invokeMethod(method));
    }

    // None stands for a failed call or a value that is no boolean, so an expected false can't be
    // met by an error.
    std::optional<bool> answer(const QString &method)
    {
        const MethodResult result = call(method);
        if (!result.isSuccess() || !result.value().as<bool>())
            return std::nullopt;
        return *result.value().as<bool>();
    }

    QTemporaryDir home;
    QByteArray savedHome, savedConfig;
    BinaryMessenger host;
    BinaryMessenger app;
    std::unique_ptr<MethodChannel> channel;
};

TEST_F(DesktopShortcutChannelTest, CreateThenExists)
{
    EXPECT_EQ(answer(u"exists"_qs), std::optional<bool>(false));
    EXPECT_EQ(answer(u"create"_qs), std::optional<bool>(true));
    // A missing file is not executable either, so this checks both that the launcher was written
    // and its mode.
    EXPECT_TRUE(QFileInfo(home.filePath(u"Desk/Veltrano.desktop"_qs)).isExecutable());
    EXPECT_EQ(answer(u"exists"_qs), std::optional<bool>(true));
    // Again over the existing launcher.
    EXPECT_EQ(answer(u"create"_qs), std::optional<bool>(true));
}

TEST_F(DesktopShortcutChannelTest, OnlyTheExactMethodNamesAnswer)
{
    for (const QString &method : {u"Exists"_qs, u"CREATE"_qs, u"exists "_qs, u""_qs}) {
        const MethodResult result = call(method);
        EXPECT_TRUE(result.kind() == MethodResult::Kind::notImplemented) << method.toStdString();
    }
    // "CREATE" was among the names sent, so a match that ignored case would have left a launcher
    // here.
    EXPECT_FALSE(QFileInfo::exists(home.filePath(u"Desk/Veltrano.desktop"_qs)));
    const MethodResult exists = call(u"exists"_qs);
    ASSERT_TRUE(exists.isSuccess());
    // Checks that a boolean came back, whichever it is: the channel still answers after the
    // refused names.
    ASSERT_TRUE(exists.value().as<bool>());
}

TEST_F(DesktopShortcutChannelTest, NoDesktopFolderAnswersFalseToBoth)
{
    // The folder goes after the channel is built, while user-dirs.dirs still names it.
    ASSERT_TRUE(QDir(home.filePath(u"Desk"_qs)).removeRecursively());
    for (const QString &method : {u"exists"_qs, u"create"_qs}) {
        const MethodResult result = call(method);
        ASSERT_TRUE(result.isSuccess()) << method.toStdString();
        ASSERT_TRUE(result.value().as<bool>());
        EXPECT_FALSE(*result.value().as<bool>()) << method.toStdString();
    }
    // "create" must not bring the missing folder back.
    EXPECT_FALSE(QFileInfo::exists(home.filePath(u"Desk"_qs)));
}

} // namespace
} // namespace vx
