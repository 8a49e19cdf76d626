// The desktop launcher against a private HOME whose user-dirs name a desktop folder: where it
// goes, that it is rewritten in place and executable, that an awkward program path survives
// the Exec quoting both in a strict reader and in the system's own validator, and that a folder
// no launcher can name is started through a link.
#include "platform/desktop_link/desktop_link.h"

#include "tests/support/fixtures.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

#include <stdio.h>
#include <sys/stat.h>

namespace vx {
namespace {

// Paths as bytes: a folder name that is not UTF-8 cannot pass through a QString.
bool makeNativeFolder(const QByteArray &path)
{
    return ::mkdir(path.constData(), 0700) == 0;
}

bool writeNativeFile(const QByteArray &path, const QByteArray &bytes, mode_t mode)
{
    FILE *file = ::fopen(path.constData(), "wb");
    if (!file)
        return false;
    const bool written = ::fwrite(bytes.constData(), 1, size_t(bytes.size()), file) == size_t(bytes.size());
    return ::fclose(file) == 0 && written && ::chmod(path.constData(), mode) == 0;
}

QByteArray resolved(const QByteArray &path)
{
    char buffer[PATH_MAX];
    return ::realpath(path.constData(), buffer) ? QByteArray(buffer) : QByteArray();
}

// Program folders no launcher can name as they are: "%" (GLib looks the program up before it
// reads "%%") and bytes that are not UTF-8 (an entry is UTF-8 throughout).
const QByteArray kUnnameableFolders[] = {"100% real", "caf\xe9 \xff", "50% \xc3(", "\xe2\x82"};

// Reads an Exec value back the way a launcher does: string escapes first, then the quoting
// rule, then "%%" to "%". Field codes (%F) are left as arguments of their own.
QStringList splitExec(const QString &value)
{
    QString unescaped;
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] == u'\\' && i + 1 < value.size()) {
            const QChar next = value[++i];
            unescaped += next == u'n' ? QChar(u'\n') : next == u't' ? QChar(u'\t') : next == u'r' ? QChar(u'\r')
                       : next == u's'                                                   ? QChar(u' ')
                                                                                        : next;
        } else {
            unescaped += value[i];
        }
    }
    QStringList arguments;
    QString current;
    bool inQuotes = false, started = false;
    for (qsizetype i = 0; i < unescaped.size(); ++i) {
        const QChar c = unescaped[i];
        if (inQuotes) {
            if (c == u'\\' && i + 1 < unescaped.size()) {
                const QChar next = unescaped[i + 1];
                EXPECT_TRUE(QStringView(u"\"`$\\").contains(next)) << "stray escape in " << value.toStdString();
                current += next;
                ++i;
            } else if (c == u'"') {
                inQuotes = false;
            } else {
                current += c;
            }
        } else if (c == u'"') {
            inQuotes = started = true;
        } else if (c == u' ') {
            if (started)
                arguments << current;
            current.clear();
            started = false;
        } else {
            EXPECT_FALSE(QStringView(u"\"'\\><~|&;$*?#()`").contains(c)) << "unquoted reserved character";
            current += c;
            started = true;
        }
    }
    EXPECT_FALSE(inQuotes);
    if (started)
        arguments << current;
    for (QString &argument : arguments) {
        if (argument.startsWith(u'%') && argument.size() == 2 && argument != u"%%")
            continue; // a field code
        argument.replace(u"%%"_qs, u"%"_qs);
    }
    return arguments;
}

QString keyOf(const QByteArray &text, const QString &key)
{
    for (const QString &line : QString::fromUtf8(text).split(u'\n')) {
        if (line.startsWith(key + u'='))
            return line.mid(key.size() + 1);
    }
    return QStringLiteral("<absent>");
}

class DesktopLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        savedHome = qgetenv("HOME");
        savedConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", home.filePath(u".config"_qs).toUtf8());
        desktop = home.filePath(u"Schreibtisch"_qs);
        test::writeFileBytes(home.filePath(u".config/user-dirs.dirs"_qs), "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
        ASSERT_TRUE(QDir().mkpath(desktop));
    }
    void TearDown() override
    {
        qputenv("HOME", savedHome);
        if (savedConfig.isNull())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", savedConfig);
    }

    QTemporaryDir home;
    QByteArray savedHome, savedConfig;
    QString desktop;
};

TEST_F(DesktopLinkTest, WritesAnExecutableLauncherIntoTheUserDirsDesktopAndRewritesIt)
{
    EXPECT_EQ(userDesktopFolder(), desktop);
    const DesktopLink link;
    EXPECT_EQ(link.path(), desktop + u"/Veltrano.desktop"_qs);
    EXPECT_FALSE(link.exists());

    ASSERT_TRUE(link.create());
    EXPECT_TRUE(link.exists());
    const QFileInfo written(link.path());
    EXPECT_EQ(written.permissions() & 0x7777,
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadUser
                  | QFileDevice::WriteUser | QFileDevice::ExeUser | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                  | QFileDevice::ReadOther | QFileDevice::ExeOther);
    const QByteArray text = test::readFileBytes(link.path());
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
    EXPECT_EQ(keyOf(text, u"Type"_qs), u"Application"_qs);
    EXPECT_EQ(keyOf(text, u"Name"_qs), u"Veltrano"_qs);
    const QString program = QCoreApplication::applicationFilePath();
    EXPECT_EQ(splitExec(keyOf(text, u"Exec"_qs)), (QStringList{program, u"%F"_qs}));
    EXPECT_EQ(keyOf(text, u"Path"_qs), QFileInfo(program).absolutePath());
    EXPECT_EQ(keyOf(text, u"Icon"_qs), QFileInfo(program).absolutePath() + u"/veltrano.png"_qs);

    // Something the user put there is replaced whole, and no temporary file is left behind.
    test::writeFileBytes(link.path(), "stale");
    ASSERT_TRUE(link.create());
    EXPECT_EQ(test::readFileBytes(link.path()), text);
    EXPECT_EQ(QDir(desktop).entryList(QDir::Files | QDir::Hidden), QStringList{u"Veltrano.desktop"_qs});
}

TEST_F(DesktopLinkTest, AFolderAtThePathCountsAsPresentAndCannotBeOverwritten)
{
    ASSERT_TRUE(QDir(desktop).mkdir(u"Veltrano.desktop"_qs));
    const DesktopLink link;
    EXPECT_TRUE(link.exists());
    EXPECT_FALSE(link.create());
    EXPECT_TRUE(QFileInfo(link.path()).isDir());
}

TEST_F(DesktopLinkTest, WithoutADesktopFolderNothingExistsAndNothingIsMade)
{
    ASSERT_TRUE(QDir(desktop).removeRecursively());
    EXPECT_EQ(userDesktopFolder(), QString());
    const DesktopLink link;
    EXPECT_EQ(link.path(), QString());
    EXPECT_FALSE(link.exists());
    EXPECT_FALSE(link.create());
    EXPECT_FALSE(QFileInfo::exists(desktop));
}

TEST(DesktopExecQuoting, EveryAwkwardPathReadsBackUnchanged)
{
    const QStringList paths = {
        u"/opt/veltrano/veltrano_app"_qs,
        u"/home/a b/My \"Apps\"/100% real/veltrano_app"_qs,
        u"/tmp/$HOME/`id`/back\\slash/veltrano_app"_qs,
        u"/tmp/semi;colon/it's (1)/*?#~&|<>/veltrano_app"_qs,
        u"/tmp/%F %%/veltrano_app"_qs,
    };
    for (const QString &path : paths)
        EXPECT_EQ(splitExec(desktopExecArgument(path)), QStringList{path}) << path.toStdString();
    EXPECT_EQ(desktopExecArgument(u"/a b/100%"_qs), u"\"/a b/100%%\""_qs);
    EXPECT_EQ(desktopExecArgument(u"/a\\b"_qs), u"\"/a\\\\\\\\b\""_qs); // four backslashes in the file
}

// (A "%" takes the data folder's link: below.)
TEST_F(DesktopLinkTest, TheSystemValidatorAcceptsALauncherForASpacedQuotedPath)
{
    VX_REQUIRE_TOOL("desktop-file-validate");
    const QString folder = home.filePath(u"My \"Apps\" $HOME `id` \\x"_qs);
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString program = folder + u"/veltrano_app"_qs;
    const DesktopLink link(desktop, program);
    ASSERT_TRUE(link.create());
    EXPECT_EQ(splitExec(keyOf(test::readFileBytes(link.path()), u"Exec"_qs)), (QStringList{program, u"%F"_qs}));

    QProcess validate;
    validate.start(u"desktop-file-validate"_qs, {link.path()});
    ASSERT_TRUE(validate.waitForFinished(60000));
    EXPECT_EQ(validate.exitCode(), 0) << validate.readAllStandardOutput().toStdString()
                                      << validate.readAllStandardError().toStdString();
    // It also prints warnings with a zero exit; a clean launcher gives none.
    EXPECT_EQ(validate.readAllStandardOutput(), QByteArray());
}

// A folder a launcher cannot name is reached through a plain link in the data folder, and
// that launcher is as clean as any.
TEST_F(DesktopLinkTest, AnUnnameableProgramFolderIsReachedThroughTheDataFolderLink)
{
    VX_REQUIRE_TOOL("desktop-file-validate");
    const QString data = home.filePath(u"data/Veltrano"_qs);
    const QString link = data + u"/program"_qs;
    for (const QByteArray &name : kUnnameableFolders) {
        SCOPED_TRACE(name.toHex().toStdString());
        const QByteArray folder = QFile::encodeName(home.path()) + '/' + name;
        ASSERT_TRUE(makeNativeFolder(folder));
        const DesktopLink link_(desktop, folder + "/veltrano_app", data);
        ASSERT_TRUE(link_.create());
        const QByteArray text = test::readFileBytes(link_.path());
        EXPECT_TRUE(text.isValidUtf8());
        EXPECT_EQ(splitExec(keyOf(text, u"Exec"_qs)), (QStringList{link + u"/veltrano_app"_qs, u"%F"_qs}));
        EXPECT_EQ(keyOf(text, u"Path"_qs), link);
        EXPECT_EQ(keyOf(text, u"Icon"_qs), link + u"/veltrano.png"_qs);
        // The link now points at this folder (the one before it was replaced).
        EXPECT_EQ(resolved(QFile::encodeName(link)), resolved(folder));

        QProcess validate;
        validate.start(u"desktop-file-validate"_qs, {link_.path()});
        ASSERT_TRUE(validate.waitForFinished(60000));
        EXPECT_EQ(validate.exitCode(), 0) << validate.readAllStandardError().toStdString();
        EXPECT_EQ(validate.readAllStandardOutput(), QByteArray());
    }
    EXPECT_EQ(QDir(data).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList{u"program"_qs});

    // A program whose own name cannot be named, or a data folder that cannot be, is declined.
    const QByteArray plain = QFile::encodeName(home.path());
    EXPECT_FALSE(DesktopLink(desktop, plain + "/veltrano%app", data).create());
    EXPECT_FALSE(DesktopLink(desktop, plain + "/100% real/veltrano_app", home.filePath(u"50% data"_qs)).create());
}

TEST_F(DesktopLinkTest, TheSystemLauncherStartsTheProgramAtAnAwkwardPath)
{
    VX_REQUIRE_TOOL("gio");
    // Every character that needs quoting; a "%" takes the data folder's link (below).
    const QString folder = home.filePath(u"My \"Apps\" $HOME `id` \\x"_qs);
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString program = folder + u"/veltrano_app"_qs;
    const QString mark = home.filePath(u"started"_qs);
    test::writeFileBytes(program, "#!/bin/sh\nprintf '%s' \"$0\" > \"" + mark.toUtf8() + "\"\n");
    ASSERT_TRUE(QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const DesktopLink link(desktop, program);
    ASSERT_TRUE(link.create());

    QProcess launch;
    launch.start(u"gio"_qs, {u"launch"_qs, link.path()});
    ASSERT_TRUE(launch.waitForFinished(60000));
    ASSERT_EQ(launch.exitCode(), 0) << launch.readAllStandardError().toStdString();
    ASSERT_TRUE(test::waitUntil([&] { return QFileInfo(mark).size() > 0; }));
    EXPECT_EQ(QString::fromUtf8(test::readFileBytes(mark)), program);
}

// The folders a launcher cannot name start too: through the data folder's link, in the
// program's own folder.
TEST_F(DesktopLinkTest, TheSystemLauncherStartsTheProgramInAnUnnameableFolder)
{
    VX_REQUIRE_TOOL("gio");
    const QString data = home.filePath(u"data/Veltrano"_qs);
    const QByteArray mark = QFile::encodeName(home.filePath(u"started"_qs));
    for (const QByteArray &name : kUnnameableFolders) {
        SCOPED_TRACE(name.toHex().toStdString());
        QFile::remove(QFile::decodeName(mark));
        const QByteArray folder = QFile::encodeName(home.path()) + "/" + name;
        ASSERT_TRUE(makeNativeFolder(folder));
        const QByteArray program = folder + "/veltrano_app";
        ASSERT_TRUE(
            writeNativeFile(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$(pwd -P)\" > '" + mark + "'\n", 0700));
        const DesktopLink link(desktop, program, data);
        ASSERT_TRUE(link.create());

        QProcess launch;
        launch.start(u"gio"_qs, {u"launch"_qs, link.path()});
        ASSERT_TRUE(launch.waitForFinished(60000));
        ASSERT_EQ(launch.exitCode(), 0) << launch.readAllStandardError().toStdString();
        ASSERT_TRUE(test::waitUntil([&] { return QFileInfo(QFile::decodeName(mark)).size() > 0; }));
        const QList<QByteArray> lines = test::readFileBytes(QFile::decodeName(mark)).split('\n');
        ASSERT_GE(lines.size(), 2);
        EXPECT_EQ(lines[0], QFile::encodeName(data) + "/program/veltrano_app");
        EXPECT_EQ(resolved(lines[0]), resolved(program));
        EXPECT_EQ(lines[1], resolved(folder));
    }
}

} // namespace
} // namespace vx
