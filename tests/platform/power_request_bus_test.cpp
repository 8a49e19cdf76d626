// The power-request backends against stand-ins of login1 and the screen saver on a private bus:
// what they ask, that the sleep inhibitor is held while set and let go when cleared, and that the
// screen-saver cookie is handed back. Needs dbus-daemon; skipped without it outside CI.
#include "platform/power_request/keep_awake.h"
#include "platform/power_request/power_request.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QDeadlineTimer>
#include <QObject>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

#include <mutex>
#include <poll.h>
#include <unistd.h>

namespace vx {

// login1's manager: Inhibit hands out the write end of a pipe and keeps the read end, which sees
// the end of the pipe once the caller lets its descriptor go.
class FakeLogin1 : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    ~FakeLogin1() override
    {
        if (readEnd >= 0)
            ::close(readEnd);
    }

    std::mutex mutex;
    QStringList arguments;
    int readEnd = -1;

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &who, const QString &why, const QString &mode)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return {};
        const QDBusUnixFileDescriptor handed(fds[1]); // a duplicate; ours is closed right away
        ::close(fds[1]);
        std::lock_guard lock(mutex);
        arguments = {what, who, why, mode};
        readEnd = fds[0];
        return handed;
    }
};

class FakeScreenSaver : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public:
    std::mutex mutex;
    QStringList arguments;
    QList<uint> released;

public slots:
    uint Inhibit(const QString &application, const QString &reason)
    {
        std::lock_guard lock(mutex);
        arguments = {application, reason};
        return 4711;
    }
    void UnInhibit(uint cookie)
    {
        std::lock_guard lock(mutex);
        released << cookie;
    }
};

namespace {

// True once every write end of the pipe is closed.
bool pipeClosed(int readEnd)
{
    pollfd watch{readEnd, POLLIN, 0};
    return ::poll(&watch, 1, 0) == 1 && (watch.revents & POLLHUP);
}

class PowerRequestBusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty()) {
            if (qEnvironmentVariable("CI") == QLatin1String("true"))
                FAIL() << "dbus-daemon is missing";
            GTEST_SKIP() << "dbus-daemon is missing";
        }
        _daemon.start(QStringLiteral("dbus-daemon"), {"--session", "--nofork", "--print-address=1"});
        ASSERT_TRUE(_daemon.waitForStarted(10000));
        ASSERT_TRUE(_daemon.waitForReadyRead(10000));
        const QByteArray address = _daemon.readLine().trimmed();
        ASSERT_FALSE(address.isEmpty());
        // Both buses are the private one; read by the connections on their first use, here.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address);
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);

        // The stand-ins answer on their own connection and thread: the backends' calls block the
        // calling thread until the reply comes.
        _services.start();
        login1.moveToThread(&_services);
        screenSaver.moveToThread(&_services);
        QDBusConnection bus
            = QDBusConnection::connectToBus(QString::fromUtf8(address), QStringLiteral("vx-fake-services"));
        ASSERT_TRUE(bus.isConnected());
        ASSERT_TRUE(
            bus.registerObject(QStringLiteral("/org/freedesktop/login1"), &login1, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/ScreenSaver"), &screenSaver,
                                       QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.login1")));
        ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.ScreenSaver")));
    }

    void TearDown() override
    {
        QDBusConnection::disconnectFromBus(QStringLiteral("vx-fake-services"));
        _services.quit();
        _services.wait();
        _daemon.kill();
        _daemon.waitForFinished(5000);
    }

    FakeLogin1 login1;
    FakeScreenSaver screenSaver;

private:
    QProcess _daemon;
    QThread _services;
};

TEST_F(PowerRequestBusTest, InhibitorsAreHeldWhileSetAndHandedBackWhenCleared)
{
    KeepAwake keepAwake(sleepInhibitorRequest());
    ASSERT_TRUE(keepAwake.set(true));
    int readEnd = -1;
    {
        std::lock_guard lock(login1.mutex);
        EXPECT_EQ(login1.arguments,
                  (QStringList{u"sleep"_qs, u"Veltrano"_qs, u"Veltrano: preparing subtitles"_qs, u"block"_qs}));
        readEnd = login1.readEnd;
    }
    ASSERT_GE(readEnd, 0);
    // The stand-in's own copy of the descriptor goes with its reply message, a moment after the
    // reply arrived; only the caller's copy may keep the pipe open after that.
    QThread::msleep(200);
    EXPECT_FALSE(pipeClosed(readEnd)) << "held while set";
    ASSERT_TRUE(keepAwake.set(false));
    const QDeadlineTimer deadline(10000);
    while (!pipeClosed(readEnd) && !deadline.hasExpired())
        QThread::msleep(10);
    EXPECT_TRUE(pipeClosed(readEnd)) << "let go when cleared";

    // The process keeps one connection per bus, so both backends are checked in this one test.
    KeepAwake screen(screenSaverRequest());
    ASSERT_TRUE(screen.set(true));
    ASSERT_TRUE(screen.set(false));
    std::lock_guard lock(screenSaver.mutex);
    EXPECT_EQ(screenSaver.arguments, (QStringList{u"Veltrano"_qs, u"Veltrano: preparing subtitles"_qs}));
    EXPECT_EQ(screenSaver.released, QList<uint>{4711});
}

} // namespace
} // namespace vx

#include "power_request_bus_test.moc"
