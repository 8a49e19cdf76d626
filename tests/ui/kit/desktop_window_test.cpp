/*
 * Checks how the desktop window gets its size, its title and the file it opens at launch. The
 * size, title and argument helpers are called directly with plain values, and the launch helpers
 * take the file check as a callable, so most cases touch no disk. One test uses a real temporary
 * folder for that check. Another drives a real widget through a registered window control, which
 * is shared state: it has to be registered before the set-up task runs and cleared before the
 * control dies.
 */
#include "src/ui/kit/desktop_window.h"

#include "base/local_path.h"

#include "engine/message_codec.h"
#include "engine/window_control.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

namespace vx {
namespace {

// Both sizes are floating point because nine tenths of a display is not always a whole number, as
// with 921.6 below.
struct SizeCase {
    QSizeF display;
    QSizeF window;
};

class DesktopWindowSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(DesktopWindowSizeTest, NinetyPercentWithinBounds)
{
    const SizeCase c = GetParam();
    const QSizeF size = desktopWindowSize(c.display);
    EXPECT_DOUBLE_EQ(size.width(), c.window.width());
    EXPECT_DOUBLE_EQ(size.height(), c.window.height());
}

// Each side is nine tenths of the display, held between 480 and 1280 in width and between 360 and
// 800 in height. 1920x1040 would give 1728x936, so both upper bounds apply; 500x380 would give
// 450x342, so both lower ones do. The sides are bounded separately: 3840x400 is cut to 1280 in
// width while its height lands on 360 exactly.
INSTANTIATE_TEST_SUITE_P(Displays, DesktopWindowSizeTest,
                         ::testing::Values(SizeCase{{1920, 1040}, {1280, 800}}, SizeCase{{1024, 600}, {921.6, 540}},
                                           SizeCase{{800, 480}, {720, 432}}, SizeCase{{500, 380}, {480, 360}},
                                           SizeCase{{3840, 400}, {1280, 360}}),
                         [](const auto &info) {
                             // Test name suffixes may hold only letters, digits and underscores
                             // and must be unique within the suite, hence whole numbers joined by
                             // an x.
                             return "display" + std::to_string(int(info.param.display.width())) + "x"
                                 + std::to_string(int(info.param.display.height()));
                         });

// An empty optional as the expected file means that the arguments name nothing to open.
struct LaunchCase {
    QStringList arguments;
    std::optional<QString> file;
};

class LaunchFileTest : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(LaunchFileTest, TheFirstArgumentNamingAFile)
{
    // The paths are only compared as strings, so drive-letter and slash forms can be tested on one
    // system. The entry with a leading dash is listed as existing on purpose: its rejection below
    // can then come only from its form.
    const QStringList existing = {QStringLiteral("C:\\v.mp4"), QStringLiteral("/v/a.mkv"), QStringLiteral("-x.mkv")};
    const auto exists = [&](const QString &path) { return existing.contains(path); };
    EXPECT_EQ(launchFileOf(GetParam().arguments, exists), GetParam().file);
}

// Options, missing files and blank arguments are passed over rather than ending the search, and
// blanks around a path are trimmed before the lookup. With two existing files the earlier argument
// wins.
INSTANTIATE_TEST_SUITE_P(
    Arguments, LaunchFileTest,
    ::testing::Values(LaunchCase{{"-flag", "C:\\v.mp4"}, QStringLiteral("C:\\v.mp4")},
                      LaunchCase{{"C:\\missing.mp4"}, std::nullopt},
                      LaunchCase{{"   ", "  /v/a.mkv  "}, QStringLiteral("/v/a.mkv")},
                      LaunchCase{{"-x.mkv"}, std::nullopt}, // an option, even when such a file exists
                      LaunchCase{{}, std::nullopt}, LaunchCase{{"/v/a.mkv", "C:\\v.mp4"}, QStringLiteral("/v/a.mkv")}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

// The host resolved every name in its caller's folder: one still relative is never looked up in
// this process's own folder, where a file of that name may be another one.
TEST(DesktopWindowTest, OnlyAnAbsolutePathNamesALaunchFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile clip(dir.filePath(QStringLiteral("clip.mp4")));
    ASSERT_TRUE(clip.open(QIODevice::WriteOnly));
    clip.close();
    // The current folder belongs to the whole process, so it is put back before the checks and
    // before the temporary folder is removed. Both relative lookups have to run while the folder
    // is switched, since only then would the bare name find the clip.
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    const bool relative = fileExists(QStringLiteral("clip.mp4"));
    const std::optional<QString> launched = launchFileOf({QStringLiteral("clip.mp4")}, fileExists);
    QDir::setCurrent(before);
    EXPECT_FALSE(relative);
    EXPECT_EQ(launched, std::nullopt);
    EXPECT_TRUE(fileExists(clip.fileName()));
    EXPECT_FALSE(fileExists(dir.path())) << "a folder";
}

TEST(DesktopWindowTest, ChannelArgumentsOfLaunchAndDrop)
{
    const auto exists = [](const QString &path) { return path == QLatin1String("/v/a.mkv"); };
    // The integer ahead of the path is skipped, so entries that are not text do no harm in a
    // launch list. The same path outside a list gives nothing, even though the file check would
    // accept it.
    EXPECT_EQ(
        forwardedLaunchFile(ChannelValue(ChannelList{ChannelValue(int64_t(1)), ChannelValue("/v/a.mkv")}), exists),
        QStringLiteral("/v/a.mkv"));
    EXPECT_EQ(forwardedLaunchFile(ChannelValue("/v/a.mkv"), exists), std::nullopt) << "not a list";
    // Of several dropped files the first non-empty entry is taken. No file check is passed here,
    // so a dropped path is returned without asking whether it exists.
    EXPECT_EQ(droppedVideoPath(ChannelValue(QStringList{"", "/v/1.mkv", "/v/2.mkv"})), QStringLiteral("/v/1.mkv"));
    EXPECT_EQ(droppedVideoPath(ChannelValue(ChannelList{ChannelValue(false), ChannelValue("/v/x")})),
              QStringLiteral("/v/x"));
    EXPECT_EQ(droppedVideoPath(ChannelValue(QStringList{""})), std::nullopt);
    EXPECT_EQ(droppedVideoPath(ChannelValue()), std::nullopt);
}

TEST(DesktopWindowTest, TitleText)
{
    EXPECT_EQ(desktopTitleText(std::nullopt), QStringLiteral("Veltrano"));
    // An empty name counts as no name; otherwise the title would begin with a bare separator.
    EXPECT_EQ(desktopTitleText(QString()), QStringLiteral("Veltrano"));
    EXPECT_EQ(desktopTitleText(QStringLiteral("clip.mp4")), QStringLiteral("clip.mp4 - Veltrano"));
}

TEST(DesktopWindowTest, SetUpSizesAndCentresTheWindowOnThePrimaryDisplay)
{
    QWidget window;
    // Declared after the window, so it is destroyed before it.
    WidgetWindowControl control(window, nullptr);
    setDesktopWindowControl(&control);
    test::runTask(initDesktopWindow());
    const QSize display = control.primaryDisplaySize();
    const QSizeF expected = desktopWindowSize(QSizeF(display));
    // The widget takes whole pixels, so the computed size is rounded: a display 1024 wide gives
    // 921.6 and thus 922. The expectation starts from the display the control reports, which lets
    // the test run on a screen of any size.
    EXPECT_EQ(window.size(), QSize(qRound(expected.width()), qRound(expected.height())));
    EXPECT_EQ(window.minimumSize(), QSize(480, 360));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Veltrano"));
    EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);

    test::runTask(setDesktopTitle(QStringLiteral("clip.mp4")));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("clip.mp4 - Veltrano"));
    EXPECT_EQ(desktopTitle().value(), QStringLiteral("clip.mp4 - Veltrano"));
    test::runTask(setDesktopTitle(std::nullopt));
    // The registered pointer refers to a local object and must be cleared before this scope ends.
    // The checks above do not return early, so this line is reached even when one of them fails.
    setDesktopWindowControl(nullptr);
    // Without a window every call is skipped, and the notifiers still follow.
    test::runTask(setDesktopTitle(QStringLiteral("x")));
    EXPECT_EQ(desktopTitle().value(), QStringLiteral("x - Veltrano"));
    // The title value outlives this test, so it is returned to the bare form for whatever runs
    // next.
    test::runTask(setDesktopTitle(std::nullopt));
}

TEST(DesktopWindowTest, AForwardedFileNameThatIsNotUtf8ArrivesAsItsBytes)
{
    // The byte 0xE9 followed by a dot is not valid UTF-8, so a plain conversion to text and back
    // would lose it. The lookup and the final check therefore both compare the bytes that the path
    // turns back into.
    const QByteArray name("/v/caf\xe9.mkv");
    const auto exists = [&](const QString &path) { return localPathBytes(path) == name; };
    const auto file = forwardedLaunchFile(ChannelValue(ChannelList{ChannelValue("--x"), ChannelValue(name)}), exists);
    ASSERT_TRUE(file);
    EXPECT_EQ(localPathBytes(*file), name);
}

} // namespace
} // namespace vx
