// The real program, started twice: what a second start does with the first one running,
// hung, or not yet listening; and started once where no session bus is to be found.
#include "platform/single_instance/single_instance.h"
#include "tests/support/fixtures.h"
#include "tests/support/run_task.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <climits>
#include <csignal>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace vx {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;

// Past the second start's own search (about 5 s) and send time-out (5 s), with room to spare.
constexpr auto kPatience = 60s;

class HostProcess {
public:
    HostProcess(const QString &runtimeDir, const QStringList &arguments,
                const std::function<void(QProcessEnvironment &)> &adjust = {}, const QString &workingDirectory = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
        // Each process writes its own diagnostics log, which tells its launch events.
        env.insert(QStringLiteral("XDG_DATA_HOME"), _dataHome.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        if (adjust)
            adjust(env);
        _process.setProcessEnvironment(env);
        _process.setProcessChannelMode(QProcess::SeparateChannels);
        QObject::connect(&_process, &QProcess::readyReadStandardOutput,
                         [this] { _output += _process.readAllStandardOutput(); });
        QObject::connect(&_process, &QProcess::readyReadStandardError,
                         [this] { _errors += _process.readAllStandardError(); });
        if (!workingDirectory.isEmpty())
            _process.setWorkingDirectory(workingDirectory);
        _process.start(QStringLiteral(VX_HOST_BINARY), arguments);
    }

    ~HostProcess()
    {
        if (_process.state() != QProcess::NotRunning) {
            ::kill(pid_t(_process.processId()), SIGCONT);
            _process.kill();
            _process.waitForFinished(10000);
        }
    }

    bool waitForLine(const QByteArray &line)
    {
        return waitUntil([&] { return lines().contains(line); }, kPatience);
    }

    bool waitForExit()
    {
        return waitUntil([&] { return _process.state() == QProcess::NotRunning; }, kPatience);
    }

    // The launch events of the diagnostics log, one "<event> <arguments as a JSON list>" each.
    QList<QByteArray> lines() const
    {
        QList<QByteArray> events;
        QDirIterator logs(_dataHome.path(), {QStringLiteral("vx-diagnostics.log")}, QDir::Files,
                          QDirIterator::Subdirectories);
        while (logs.hasNext()) {
            QFile log(logs.next());
            if (!log.open(QIODevice::ReadOnly))
                continue;
            for (const QByteArray &record : log.readAll().split('\n')) {
                const qsizetype at = record.indexOf("VXMETRIC ");
                if (at < 0)
                    continue;
                const QJsonObject mark = QJsonDocument::fromJson(record.mid(at + 9)).object();
                if (mark.value(QStringLiteral("event")).toString() != QLatin1String("launch_event"))
                    continue;
                const QByteArray arguments
                    = QJsonDocument(mark.value(QStringLiteral("arguments")).toArray()).toJson(QJsonDocument::Compact);
                events.push_back(mark.value(QStringLiteral("kind")).toString().toUtf8() + ' ' + arguments);
            }
        }
        return events;
    }
    bool running() const { return _process.state() == QProcess::Running; }
    // What the program wrote to its standard error, and how it ended: for a failure's message.
    std::string errors() const
    {
        return (_errors + "\nexit status " + QByteArray::number(int(_process.exitStatus())) + " code "
                + QByteArray::number(_process.exitCode()))
            .toStdString();
    }
    int exitCode() const { return _process.exitCode(); }
    QProcess::ExitStatus exitStatus() const { return _process.exitStatus(); }
    void signal(int sig) { ::kill(pid_t(_process.processId()), sig); }

private:
    QTemporaryDir _dataHome;
    QProcess _process;
    QByteArray _output;
    QByteArray _errors;
};

// A launch event as lines() gives it.
QByteArray eventLine(const char *event, const QJsonArray &arguments)
{
    return QByteArray(event) + ' ' + QJsonDocument(arguments).toJson(QJsonDocument::Compact);
}

class HostProcessTest : public ::testing::Test {
protected:
    QString runtimeDir() const { return root.path(); }
    QString instanceDir() const { return root.path() + QStringLiteral("/veltrano"); }
    QString socketPath() const { return SingleInstance::socketPath(instanceDir()); }

    // A first instance that has its window up and listens for later starts.
    std::unique_ptr<HostProcess> startFirst(const QStringList &arguments, const QByteArray &startLine)
    {
        auto first = std::make_unique<HostProcess>(runtimeDir(), arguments);
        EXPECT_TRUE(first->waitForLine(startLine));
        EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(socketPath()); }, kPatience));
        return first;
    }

    QTemporaryDir root;
};

// Flags, which every start hands over as they came (names are resolved first: see below).
TEST_F(HostProcessTest, ASecondStartHandsItsArgumentsOverAndEnds)
{
    auto first = startFirst({QStringLiteral("-x")}, R"(start ["-x"])");

    HostProcess second(runtimeDir(), {QStringLiteral("-a"), QStringLiteral("-b")});
    ASSERT_TRUE(second.waitForExit());
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    // It never started the application itself.
    for (const QByteArray &line : second.lines())
        EXPECT_FALSE(line.startsWith("start"));
    EXPECT_TRUE(first->waitForLine(R"(launch ["-a","-b"])"));
    EXPECT_TRUE(first->running());
}

TEST_F(HostProcessTest, EmptyArgumentListsArriveEmpty)
{
    auto first = startFirst({}, "start []");

    HostProcess none(runtimeDir(), {});
    ASSERT_TRUE(none.waitForExit());
    EXPECT_EQ(none.exitCode(), 0);
    EXPECT_TRUE(first->waitForLine("launch []"));

    HostProcess trailingEmpty(runtimeDir(), {QStringLiteral("-a"), QString()});
    ASSERT_TRUE(trailingEmpty.waitForExit());
    EXPECT_EQ(trailingEmpty.exitCode(), 0);
    EXPECT_TRUE(first->waitForLine(R"(launch ["-a",""])"));
}

TEST_F(HostProcessTest, AHungInstanceMakesTheSecondStartOpenItsOwnWindow)
{
    auto first = startFirst({}, "start []");
    first->signal(SIGSTOP);

    HostProcess second(runtimeDir(), {QStringLiteral("-c")});
    // After the send time-out it runs the application in its own window.
    EXPECT_TRUE(second.waitForLine(R"(start ["-c"])")) << second.errors();
    EXPECT_TRUE(second.running()) << second.errors();
    first->signal(SIGCONT);
}

TEST_F(HostProcessTest, AHeldLockWithNoWindowMakesTheSecondStartRunAlone)
{
    // Another instance still starting: it holds the lock and does not listen yet.
    ASSERT_TRUE(QDir().mkpath(instanceDir()));
    QLockFile lock(SingleInstance::lockFilePath(instanceDir()));
    lock.setStaleLockTime(0);
    ASSERT_TRUE(lock.tryLock(0));

    HostProcess second(runtimeDir(), {QStringLiteral("-d")});
    EXPECT_TRUE(second.waitForLine(R"(start ["-d"])")) << second.errors();
    EXPECT_TRUE(second.running()) << second.errors();
    // A second instance never takes the socket that belongs to the lock holder.
    EXPECT_FALSE(QFileInfo::exists(socketPath()));
}

TEST_F(HostProcessTest, AStartAfterACrashBecomesTheFirstInstance)
{
    auto crashed = startFirst({}, "start []");
    crashed->signal(SIGKILL);
    ASSERT_TRUE(crashed->waitForExit());
    // The crash left its lock file and its socket behind.
    EXPECT_TRUE(QFileInfo::exists(socketPath()));

    auto next = std::make_unique<HostProcess>(runtimeDir(), QStringList{QStringLiteral("-e")});
    ASSERT_TRUE(next->waitForLine(R"(start ["-e"])"));
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(socketPath()); }, kPatience));

    HostProcess later(runtimeDir(), {QStringLiteral("-f")});
    ASSERT_TRUE(later.waitForExit());
    EXPECT_EQ(later.exitCode(), 0);
    EXPECT_TRUE(next->waitForLine(R"(launch ["-f"])"));
}

// A file named by a relative path is the one in the folder the start was made from: the first start
// hands the application its absolute path, as a later start from another folder hands its own on,
// so one file is one card with one resume point wherever the program starts next. A name that is
// no file is the caller's too.
TEST_F(HostProcessTest, ARelativeFileReachesTheApplicationAsTheCallersFile)
{
    QTemporaryDir caller;
    ASSERT_TRUE(caller.isValid());
    ASSERT_TRUE(QDir(caller.path()).mkpath(QStringLiteral("media/other")));
    const QString clip = caller.filePath(QStringLiteral("media/clip.mp4"));
    test::writeFileBytes(clip, QByteArrayLiteral("not a video, but a file"));
    const QString absolute = QFileInfo(clip).canonicalFilePath();
    const QString missing = QFileInfo(caller.path()).canonicalFilePath() + QStringLiteral("/missing.mp4");
    const auto line = eventLine;

    HostProcess first(runtimeDir(), {QStringLiteral("media/clip.mp4"), QStringLiteral("missing.mp4")}, {},
                      caller.path());
    ASSERT_TRUE(first.waitForLine(line("start", {absolute, missing}))) << first.lines().join('\n').toStdString();
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(socketPath()); }, kPatience));

    HostProcess second(runtimeDir(), {QStringLiteral("../clip.mp4")}, {},
                       caller.filePath(QStringLiteral("media/other")));
    ASSERT_TRUE(second.waitForExit());
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(first.waitForLine(line("launch", {absolute}))) << first.lines().join('\n').toStdString();
}

// A name typed at a later start is the caller's, whether or not a file is there: the instance,
// running in a folder of its own, never looks it up where it runs. Each second start ends only
// once the instance took its message, so the file the last one opens closes the list of opens.
TEST_F(HostProcessTest, ALaterStartsNameMeansTheFileOfTheFolderItWasTypedIn)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString root = QFileInfo(temp.path()).canonicalFilePath();
    for (const char *folder : {"a", "b", "c", "d/inner"})
        ASSERT_TRUE(QDir(root).mkpath(QString::fromLatin1(folder)));
    // a: where the instance runs, with the files a wrong lookup would find.
    for (const char *file : {"a/clip.mp4", "a/clip2.mp4", "c/clip.mp4", "d/clip.mp4", "b/last.mp4"})
        test::writeFileBytes(root + QLatin1Char('/') + QLatin1String(file), QByteArrayLiteral("a file"));
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/d/inner"), root + QStringLiteral("/c/link")));
    const auto line = eventLine;
    const auto at = [&](const char *path) { return root + QLatin1Char('/') + QLatin1String(path); };

    HostProcess first(runtimeDir(), {}, {}, at("a"));
    ASSERT_TRUE(first.waitForLine("start []"));
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(socketPath()); }, kPatience));
    const auto later = [&](const QString &folder, const QString &typed, const QString &arrives) {
        HostProcess second(runtimeDir(), {typed}, {}, folder);
        ASSERT_TRUE(second.waitForExit());
        EXPECT_EQ(second.exitCode(), 0);
        EXPECT_TRUE(first.waitForLine(line("launch", {arrives}))) << first.lines().join('\n').toStdString();
    };
    later(at("b"), QStringLiteral("clip.mp4"), at("b/clip.mp4")); // not in b: nothing opens
    later(at("a"), QStringLiteral(" clip2.mp4 "), at("a/clip2.mp4"));
    later(at("c"), QStringLiteral("link/../clip.mp4"), at("d/clip.mp4"));
    later(at("b"), QStringLiteral("last.mp4"), at("b/last.mp4"));
    ASSERT_TRUE(first.waitForLine(line("open", {at("b/last.mp4")})));

    QList<QByteArray> opened;
    for (const QByteArray &event : first.lines()) {
        if (event.startsWith("open "))
            opened.push_back(event);
    }
    EXPECT_EQ(opened,
              (QList<QByteArray>{line("open", {at("a/clip2.mp4")}), line("open", {at("d/clip.mp4")}),
                                 line("open", {at("b/last.mp4")})}));
}

// A folder whose path is longer than the system takes cannot be read: the name goes on as it
// came, and the instance, whose own folder holds such a file, opens nothing.
TEST_F(HostProcessTest, ANameFromAFolderThatCannotBeReadOpensNothing)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString root = QFileInfo(temp.path()).canonicalFilePath();
    test::writeFileBytes(root + QStringLiteral("/clip.mp4"), QByteArrayLiteral("a file"));
    HostProcess first(runtimeDir(), {}, {}, root);
    ASSERT_TRUE(first.waitForLine("start []"));
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(socketPath()); }, kPatience));

    // Deeper than PATH_MAX, reached a step at a time (the path as a whole is too long for chdir);
    // the same name is a file there. The later start begins in this process's folder.
    const QByteArray step(200, 'd');
    std::unique_ptr<HostProcess> deep;
    {
        const struct Back {
            int folder = ::open(".", O_RDONLY | O_DIRECTORY);
            ~Back()
            {
                [[maybe_unused]] const int rc = ::fchdir(folder);
                ::close(folder);
            }
        } back;
        ASSERT_GE(back.folder, 0);
        ASSERT_EQ(::chdir(QFile::encodeName(root).constData()), 0);
        for (int depth = 0; depth * (step.size() + 1) <= PATH_MAX; ++depth)
            ASSERT_TRUE(::mkdir(step.constData(), 0700) == 0 && ::chdir(step.constData()) == 0);
        const int made = ::open("clip.mp4", O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(made, 0);
        ::close(made);
        deep = std::make_unique<HostProcess>(runtimeDir(), QStringList{QStringLiteral("clip.mp4")});
    }
    ASSERT_TRUE(deep->waitForExit());
    EXPECT_EQ(deep->exitCode(), 0);
    EXPECT_TRUE(first.waitForLine(R"(launch ["clip.mp4"])")) << first.lines().join('\n').toStdString();

    HostProcess last(runtimeDir(), {root + QStringLiteral("/clip.mp4")}, {}, root);
    ASSERT_TRUE(last.waitForExit());
    ASSERT_TRUE(first.waitForLine(eventLine("open", {root + QStringLiteral("/clip.mp4")})));
    int opens = 0;
    for (const QByteArray &event : first.lines())
        opens += event.startsWith("open ") ? 1 : 0;
    EXPECT_EQ(opens, 1);
    // QTemporaryDir's removal takes whole paths; this tree is too deep for them.
    QProcess::execute(QStringLiteral("rm"),
                      {QStringLiteral("-rf"), root + QLatin1Char('/') + QString::fromLatin1(step)});
}

// No session bus and a bus launcher on the path: a D-Bus client that looked for the bus would
// start the launcher and wait for it (the accessibility bridge on the UI thread, the keyring on
// its own). The keyring is asked before the start is told, and nothing ever starts the launcher.
TEST_F(HostProcessTest, AStartWithNoSessionBusNeverStartsTheBusLauncher)
{
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    const QString launcher = bin.filePath(QStringLiteral("dbus-launch"));
    const QString started = bin.filePath(QStringLiteral("started"));
    test::writeFileBytes(launcher, QByteArrayLiteral("#!/bin/sh\n: > \"$VX_LAUNCHER_STARTED\"\nexit 1\n"));
    ASSERT_TRUE(QFile::setPermissions(launcher, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    HostProcess app(runtimeDir(), {}, [&](QProcessEnvironment &env) {
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        env.insert(QStringLiteral("PATH"), bin.path() + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
        env.insert(QStringLiteral("VX_LAUNCHER_STARTED"), started);
        // D-Bus clients start a launcher only for a display; the stand-in needs no real one.
        if (!env.contains(QStringLiteral("DISPLAY")))
            env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":99"));
    });
    ASSERT_TRUE(app.waitForLine("start []"));
    EXPECT_FALSE(QFileInfo::exists(started)) << "a D-Bus client started the bus launcher";
    EXPECT_TRUE(app.running());
}

} // namespace
} // namespace vx
