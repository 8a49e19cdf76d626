/*
 * Reruns the current test executable as a child under dbus-run-session and judges it by its exit
 * code and printed output. A parent test calls runOnPrivateBus, which prepares the bus
 * configuration, the environment and the shell command, then hands the started process to
 * expectChildPassed. The child learns its role from one environment variable, read back through
 * privateBusMode.
 */
#include "tests/support/private_bus.h"

#include "tests/support/fixtures.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vx::test {

QString privateBusMode()
{
    return qEnvironmentVariable(kPrivateBusModeVariable);
}

// A failed ASSERT leaves only this function, so the calling test goes on after a child that did
// not start or finish.
void expectChildPassed(QProcess &child)
{
    ASSERT_TRUE(child.waitForStarted(10000));
    ASSERT_TRUE(child.waitForFinished(90000));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ]")) << output.toStdString();
    // googletest exits with 0 when tests skip, so a child that missed its mode would otherwise
    // count as passed.
    EXPECT_FALSE(output.contains("[  SKIPPED ]")) << output.toStdString();
}

void runOnPrivateBus(const QString &filter, const QString &mode, bool withKeyring)
{
    const QString self = QCoreApplication::applicationFilePath();
    QString script = QStringLiteral("exec \"$0\" --gtest_filter=%1").arg(filter);
    if (withKeyring)
        script.prepend(QStringLiteral(
            "printf 'test-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 3; "));
    QProcess child;
    // A bus that activates nothing: no keyring can answer on it.
    QTemporaryDir folder;
    const QString config = folder.filePath(QStringLiteral("bus.conf"));
    writeFileBytes(config,
                   QByteArrayLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                     " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                     "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
                                     "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                     "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kPrivateBusModeVariable), mode);
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    QStringList arguments;
    // With a keyring, dbus-run-session uses its default session configuration instead.
    if (!withKeyring)
        arguments << QStringLiteral("--config-file=") + config;
    // The argument after the script becomes $0 in sh, so the executable's path reaches exec quoted
    // and may hold spaces.
    arguments << QStringLiteral("--") << QStringLiteral("sh") << QStringLiteral("-c") << script << self;
    child.start(QStringLiteral("dbus-run-session"), arguments);
    expectChildPassed(child);
}

} // namespace vx::test
