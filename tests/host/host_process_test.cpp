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

#include <csignal>
#include <functional>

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
    int exitCode() const { return _process.exitCode(); }
    QProcess::ExitStatus exitStatus() const { return _process.exitStatus(); }
    void signal(int sig) { ::kill(pid_t(_process.processId()), sig); }

private:
    QTemporaryDir _dataHome;
    QProcess _process;
    QByteArray _output;
};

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

TEST_F(HostProcessTest, ASecondStartHandsItsArgumentsOverAndEnds)
{
    auto first = startFirst({QStringLiteral("x")}, R"(start ["x"])");

    HostProcess second(runtimeDir(), {QStringLiteral("a"), QStringLiteral("b")});
    ASSERT_TRUE(second.waitForExit());
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    // It never started the application itself.
    for (const QByteArray &line : second.lines())
        EXPECT_FALSE(line.startsWith("start"));
    EXPECT_TRUE(first->waitForLine(R"(launch ["a","b"])"));
    EXPECT_TRUE(first->running());
}

TEST_F(HostProcessTest, EmptyArgumentListsArriveEmpty)
{
    auto first = startFirst({}, "start []");

    HostProcess none(runtimeDir(), {});
    ASSERT_TRUE(none.waitForExit());
    EXPECT_EQ(none.exitCode(), 0);
    EXPECT_TRUE(first->waitForLine("launch []"));

    HostProcess trailingEmpty(runtimeDir(), {QStringLiteral("a"), QString()});
    ASSERT_TRUE(trailingEmpty.waitForExit());
    EXPECT_EQ(trailingEmpty.exitCode(), 0);
    EXPECT_TRUE(first->waitForLine(R"(launch ["a",""])"));
}

TEST_F(HostProcessTest, AHungInstanceMakesTheSecondStartOpenItsOwnWindow)
{
    auto first = startFirst({}, "start []");
    first->signal(SIGSTOP);

    HostProcess second(runtimeDir(), {QStringLiteral("c")});
    // After the send time-out it runs the application in its own window.
    EXPECT_TRUE(second.waitForLine(R"(start ["c"])"));
    EXPECT_TRUE(second.running());
    first->signal(SIGCONT);
}

TEST_F(HostProcessTest, AHeldLockWithNoWindowMakesTheSecondStartRunAlone)
{
    // Another instance still starting: it holds the lock and does not listen yet.
    ASSERT_TRUE(QDir().mkpath(instanceDir()));
    QLockFile lock(SingleInstance::lockFilePath(instanceDir()));
    lock.setStaleLockTime(0);
    ASSERT_TRUE(lock.tryLock(0));

    HostProcess second(runtimeDir(), {QStringLiteral("d")});
    EXPECT_TRUE(second.waitForLine(R"(start ["d"])"));
    EXPECT_TRUE(second.running());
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

    auto next = std::make_unique<HostProcess>(runtimeDir(), QStringList{QStringLiteral("e")});
    ASSERT_TRUE(next->waitForLine(R"(start ["e"])"));
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(socketPath()); }, kPatience));

    HostProcess later(runtimeDir(), {QStringLiteral("f")});
    ASSERT_TRUE(later.waitForExit());
    EXPECT_EQ(later.exitCode(), 0);
    EXPECT_TRUE(next->waitForLine(R"(launch ["f"])"));
}

// A file named by a relative path is the one in the folder the start was made from: the first start
// hands the application its absolute path, as a later start from another folder hands its own on,
// so one file is one card with one resume point wherever the program starts next. A name that is
// no file is left as it came.
TEST_F(HostProcessTest, ARelativeFileReachesTheApplicationAsTheCallersFile)
{
    QTemporaryDir caller;
    ASSERT_TRUE(caller.isValid());
    ASSERT_TRUE(QDir(caller.path()).mkpath(QStringLiteral("media/other")));
    const QString clip = caller.filePath(QStringLiteral("media/clip.mp4"));
    test::writeFileBytes(clip, QByteArrayLiteral("not a video, but a file"));
    const QString absolute = QFileInfo(clip).canonicalFilePath();
    const auto line = [](const char *event, const QJsonArray &arguments) {
        return QByteArray(event) + ' ' + QJsonDocument(arguments).toJson(QJsonDocument::Compact);
    };

    HostProcess first(runtimeDir(), {QStringLiteral("media/clip.mp4"), QStringLiteral("missing.mp4")}, {},
                      caller.path());
    ASSERT_TRUE(first.waitForLine(line("start", {absolute, QStringLiteral("missing.mp4")})))
        << first.lines().join('\n').toStdString();
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(socketPath()); }, kPatience));

    HostProcess second(runtimeDir(), {QStringLiteral("../clip.mp4")}, {},
                       caller.filePath(QStringLiteral("media/other")));
    ASSERT_TRUE(second.waitForExit());
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(first.waitForLine(line("launch", {absolute}))) << first.lines().join('\n').toStdString();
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
