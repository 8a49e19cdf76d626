#include "host/launch_arguments.h"

#include "base/local_path.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vx {
namespace {

QByteArray bytes(const char *text, qsizetype n)
{
    return QByteArray(text, n);
}

TEST(LaunchPayload, JoinsWithNulAndSplitsBack)
{
    struct Case {
        const char *name;
        LaunchArguments arguments;
        QByteArray payload;
        LaunchArguments arrives;
    };
    const Case cases[] = {
        {"nothing", {}, "", {}},
        {"two", {"a", "b"}, bytes("a\0b", 3), {"a", "b"}},
        // One empty argument cannot be told from no arguments: both travel as nothing.
        {"one empty", {""}, "", {}},
        {"trailing empty", {"a", ""}, bytes("a\0", 2), {"a", ""}},
        {"leading empty", {"", "a"}, bytes("\0a", 2), {"", "a"}},
        {"two empty", {"", ""}, bytes("\0", 1), {"", ""}},
        {"utf-8 kept",
         {"\xc3\xa9t\xc3\xa9.mkv", "--x"},
         bytes("\xc3\xa9t\xc3\xa9.mkv\0--x", 13),
         {"\xc3\xa9t\xc3\xa9.mkv", "--x"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JoinLaunchArguments(c.arguments).toHex(' '), c.payload.toHex(' '));
        EXPECT_EQ(SplitLaunchPayload(c.payload), c.arrives);
    }
    EXPECT_EQ(SplitLaunchPayload(QByteArrayView()), LaunchArguments{});
    EXPECT_EQ(SplitLaunchPayload(bytes("\0\0", 2)), (LaunchArguments{"", "", ""}));
}

TEST(LaunchPayload, AForwardedMessageBringsInBoundedArguments)
{
    // A message of nothing but separators must not become millions of arguments.
    const QByteArray separators(4 * 1024 * 1024, '\0');
    const LaunchArguments many = SplitLaunchPayload(separators);
    ASSERT_EQ(many.size(), kMaxForwardedArguments);
    EXPECT_TRUE(many.back().isEmpty());

    const QByteArray atTheCap(kMaxForwardedArguments - 1, '\0');
    EXPECT_EQ(SplitLaunchPayload(atTheCap).size(), kMaxForwardedArguments);
    EXPECT_EQ(SplitLaunchPayload(atTheCap + "x").back(), "x");
    EXPECT_EQ(SplitLaunchPayload(atTheCap + '\0' + "x").size(), kMaxForwardedArguments);

    const QByteArray longest(kMaxForwardedArgumentBytes, 'a');
    const LaunchArguments lengths
        = SplitLaunchPayload("a" + QByteArray(1, '\0') + longest + '\0' + longest + "a" + '\0' + "z");
    ASSERT_EQ(lengths.size(), 4);
    EXPECT_EQ(lengths[0], "a");
    EXPECT_EQ(lengths[1], longest);
    EXPECT_EQ(lengths[2], "") << "one byte past the cap";
    EXPECT_EQ(lengths[3], "z");
}

TEST(LaunchArguments, OnlyStrictUtf8SurvivesConversion)
{
    struct Case {
        const char *name;
        const char *argument;
        QByteArray expected;
    };
    const Case cases[] = {
        {"null", nullptr, ""},
        {"plain", "movie.mkv", "movie.mkv"},
        {"accented", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {"astral", "\xf0\x9f\x8e\xac", "\xf0\x9f\x8e\xac"},
        {"latin-1 byte", "caf\xe9", ""},
        {"overlong", "\xc0\xae", ""},
        {"encoded surrogate", "\xed\xa0\x80", ""},
        {"cut short", "ab\xe2\x82", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WideToUtf8(c.argument), c.expected);
    }
}

TEST(LaunchArguments, LongArgumentsAreCutAtTheUnitCap)
{
    const auto convert = [](const QByteArray &argument) { return WideToUtf8(argument.constData()); };
    const QByteArray full(kMaxArgumentUnits, 'a');
    EXPECT_EQ(convert(full), full);
    EXPECT_EQ(convert(full + "b"), full);
    // Three-byte characters take one unit each.
    const QByteArray euros = QByteArray("\xe2\x82\xac").repeated(kMaxArgumentUnits);
    EXPECT_EQ(convert(euros + "\xe2\x82\xac"), euros);
    // A character outside the BMP takes two units: it is kept whole or not at all.
    const QByteArray smile("\xf0\x9f\x98\x80");
    EXPECT_EQ(convert(QByteArray(kMaxArgumentUnits - 2, 'a') + smile), QByteArray(kMaxArgumentUnits - 2, 'a') + smile);
    EXPECT_EQ(convert(QByteArray(kMaxArgumentUnits - 1, 'a') + smile), QByteArray(kMaxArgumentUnits - 1, 'a'));
    // Whatever lies past the cap is never looked at.
    EXPECT_EQ(convert(full + "\xff"), full);
}

TEST(LaunchArguments, EveryArgumentKeepsItsPlace)
{
    const char *argv[] = {"/opt/veltrano/veltrano_app", "a", "bad\xff", "", "b"};
    // A name that is not UTF-8 keeps its bytes: it is still a file on this system.
    EXPECT_EQ(ReadLaunchArguments(5, argv), (LaunchArguments{"a", "bad\xff", "", "b"}));
    EXPECT_EQ(ReadLaunchArguments(1, argv), LaunchArguments{});

    const QStringList texts = LaunchArgumentTexts({"\xc3\xa9", "bad\xff", "\xef\xbb\xbfx"});
    EXPECT_EQ(texts, (QStringList{QStringLiteral("\u00e9"), localPathText("bad\xff"), QStringLiteral("\ufeffx")}));
    EXPECT_EQ(localPathBytes(texts[1]), QByteArray("bad\xff"));
}

// Changes the current folder for one scope; the test binary's own folder comes back after.
class InFolder {
public:
    explicit InFolder(const QByteArray &path) : _back(::open(".", O_RDONLY | O_DIRECTORY)) { _ok = ::chdir(path) == 0; }
    ~InFolder()
    {
        if (_back >= 0) {
            [[maybe_unused]] const int rc = ::fchdir(_back);
            ::close(_back);
        }
    }
    bool ok() const { return _ok; }

private:
    int _back;
    bool _ok = false;
};

// Every name the launch file's rule could take is the caller's, file or not, and means what the
// shell means by it; what the rule skips stays as it came.
TEST(LaunchArguments, EveryNameIsResolvedInTheCallersFolder)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QByteArray root = QFile::encodeName(QFileInfo(temp.path()).canonicalFilePath());
    ASSERT_TRUE(QDir().mkpath(QString::fromUtf8(root + "/caller/sub")));
    ASSERT_TRUE(QDir().mkpath(QString::fromUtf8(root + "/elsewhere/inner")));
    for (const char *file : {"/caller/clip.mp4", "/elsewhere/clip.mp4"}) {
        QFile made(QString::fromUtf8(root + file));
        ASSERT_TRUE(made.open(QIODevice::WriteOnly));
    }
    // caller/link leads to elsewhere/inner: its ".." is elsewhere, not caller.
    ASSERT_EQ(::symlink((root + "/elsewhere/inner").constData(), (root + "/caller/link").constData()), 0);
    const QByteArray caller = root + "/caller";
    const struct {
        QByteArray typed;
        QByteArray handedOn;
    } cases[] = {
        {"clip.mp4", caller + "/clip.mp4"},
        {" clip.mp4\t", caller + "/clip.mp4"},
        {"missing.mp4", caller + "/missing.mp4"},
        {"./sub/../clip.mp4", caller + "/clip.mp4"},
        {"sub//.//x.mp4", caller + "/sub/x.mp4"},
        {"link/../clip.mp4", root + "/elsewhere/clip.mp4"},
        {caller + "/link/../clip.mp4", root + "/elsewhere/clip.mp4"},
        // No such folder to step out of: the system finds nothing there, and neither does the name.
        {"nowhere/../clip.mp4", caller + "/nowhere/../clip.mp4"},
        {"clip.mp4/", caller + "/clip.mp4/"},
        {"sub/..", caller + "/"},
        {"caf\xe9.mkv", caller + "/caf\xe9.mkv"},
        {"-flag", "-flag"},
        {" -x", " -x"},
        {"", ""},
        {"   ", "   "},
        {"https://example.com/v.mp4", "https://example.com/v.mp4"},
    };
    LaunchArguments typed;
    for (const auto &c : cases)
        typed.append(c.typed);
    InFolder in(caller);
    ASSERT_TRUE(in.ok());
    const LaunchArguments handedOn = AbsoluteFileArguments(typed);
    ASSERT_EQ(handedOn.size(), typed.size());
    for (qsizetype i = 0; i < handedOn.size(); ++i)
        EXPECT_EQ(handedOn[i], cases[i].handedOn) << "typed: " << cases[i].typed.toStdString();
}

// A folder whose path is longer than the system takes cannot be read: nothing is resolved against
// the root in its place.
TEST(LaunchArguments, AFolderThatCannotBeReadResolvesNothing)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    InFolder in(QFile::encodeName(temp.path()));
    ASSERT_TRUE(in.ok());
    const QByteArray step(200, 'd');
    for (int depth = 0; depth * (step.size() + 1) <= PATH_MAX; ++depth)
        ASSERT_TRUE(::mkdir(step.constData(), 0700) == 0 && ::chdir(step.constData()) == 0);
    QFile clip(QStringLiteral("clip.mp4"));
    ASSERT_TRUE(clip.open(QIODevice::WriteOnly));
    EXPECT_EQ(AbsoluteFileArguments({"clip.mp4", "../clip.mp4"}), (LaunchArguments{"clip.mp4", "../clip.mp4"}));
    EXPECT_EQ(absoluteLocalPath(QStringLiteral("clip.mp4")), QStringLiteral("./clip.mp4"));
    // QTemporaryDir's removal takes whole paths; this one is too long for them.
    EXPECT_EQ(std::system(("rm -rf '" + QFile::encodeName(temp.path()) + "/" + step + "'").constData()), 0);
}

} // namespace
} // namespace vx
