// The secure store against a real keyring. The parent tests start this executable again on a
// private session bus (dbus-run-session), once with an unlocked keyring and once without any,
// and the child tests (which skip unless started that way) do the work there.
#include "tests/auth/auth_test_harness.h"

#include "platform/secure_store/secure_store.h"
#include "tests/support/fixtures.h"
#include "tests/support/private_bus.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

namespace vx {
namespace {

using test::runTask;

void runChild(const char *filter, bool withKeyring)
{
    test::runOnPrivateBus(QLatin1String(filter), withKeyring ? QStringLiteral("keyring") : QStringLiteral("none"),
                          withKeyring);
}

// Runs the child tests of `filter` with no session bus at all. Looking for one then means
// starting a bus launcher; the one found first on the path stands in for it: it says it started,
// waits (up to 15 s) for the child's UI thread to answer through a file, notes whether it saw
// that answer, and fails like a launcher that found no bus.
void runChildWithoutBus(const char *filter)
{
    QTemporaryDir folder;
    const QString bin = folder.filePath(QStringLiteral("bin"));
    const QString runtime = folder.filePath(QStringLiteral("runtime"));
    ASSERT_TRUE(QDir().mkpath(bin));
    ASSERT_TRUE(QDir().mkpath(runtime));
    const QString launcher = bin + QStringLiteral("/dbus-launch");
    test::writeFileBytes(launcher, QByteArrayLiteral("#!/bin/sh\n"
                                                     ": > \"$VX_LAUNCHER_STARTED\"\n"
                                                     "i=0\n"
                                                     "while [ $i -lt 150 ]; do\n"
                                                     "  if [ -e \"$VX_UI_ANSWERED\" ]; then : > \"$VX_LAUNCHER_SAW\"; exit 1; fi\n"
                                                     "  sleep 0.1; i=$((i + 1))\n"
                                                     "done\n"
                                                     "exit 1\n"));
    ASSERT_TRUE(QFile::setPermissions(launcher, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(test::kPrivateBusModeVariable), QStringLiteral("nobus"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("PATH"), bin + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
    env.insert(QStringLiteral("VX_LAUNCHER_STARTED"), folder.filePath(QStringLiteral("started")));
    env.insert(QStringLiteral("VX_UI_ANSWERED"), folder.filePath(QStringLiteral("answered")));
    env.insert(QStringLiteral("VX_LAUNCHER_SAW"), folder.filePath(QStringLiteral("saw")));
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + QLatin1String(filter)});
    test::expectChildPassed(child);
}

TEST(KeyringStore, SessionSurvivesARestartWithAKeyring)
{
    if (!test::privateBusMode().isEmpty())
        GTEST_SKIP() << "parent test";
    VX_REQUIRE_TOOL("dbus-run-session");
    VX_REQUIRE_TOOL("gnome-keyring-daemon");
    runChild("KeyringChild.WithKeyring*", true);
}

TEST(KeyringStore, WithoutAKeyringTheSessionLivesInMemoryOnly)
{
    if (!test::privateBusMode().isEmpty())
        GTEST_SKIP() << "parent test";
    VX_REQUIRE_TOOL("dbus-run-session");
    runChild("KeyringChild.NoKeyring*", false);
}

TEST(KeyringChild, WithKeyringStoresReadsAndRemoves)
{
    if (test::privateBusMode() != QLatin1String("keyring"))
        GTEST_SKIP() << "runs on a private bus only";
    KeychainSecureStore store(QStringLiteral("VeltranoTest"));
    int memoryOnly = 0;
    QObject::connect(&store, &KeychainSecureStore::memoryOnlyStarted, [&memoryOnly] { ++memoryOnly; });
    EXPECT_EQ(runTask(store.read(QStringLiteral("k"))), std::nullopt);
    runTask(store.write(QStringLiteral("k"), QStringLiteral("secret-1")));
    EXPECT_FALSE(store.isMemoryOnly());
    KeychainSecureStore again(QStringLiteral("VeltranoTest"));
    EXPECT_EQ(runTask(again.read(QStringLiteral("k"))), QStringLiteral("secret-1"));
    runTask(again.write(QStringLiteral("k"), QStringLiteral("secret-2")));
    EXPECT_EQ(runTask(store.read(QStringLiteral("k"))), QStringLiteral("secret-2"));
    runTask(store.remove(QStringLiteral("k")));
    runTask(store.remove(QStringLiteral("k")));
    EXPECT_EQ(runTask(again.read(QStringLiteral("k"))), std::nullopt);
    EXPECT_EQ(memoryOnly, 0);
}

// A keyring that answers after the time-out: the store runs from memory, and what the keyring
// still did (a late write) or still holds (an earlier sign-in) is removed, so the next start does
// not load a token the user signed out of.
TEST(KeyringChild, WithKeyringALateKeyringKeepsNothing)
{
    if (test::privateBusMode() != QLatin1String("keyring"))
        GTEST_SKIP() << "runs on a private bus only";
    const QString service = QStringLiteral("VeltranoLateTest");
    KeychainSecureStore keyring(service);
    runTask(keyring.write(QStringLiteral("earlier"), QStringLiteral("old-token")));

    // No time at all to answer: every call times out, while the keyring still does the work.
    KeychainSecureStore late(service, std::chrono::milliseconds(0));
    int cleanups = 0;
    QObject::connect(&late, &KeychainSecureStore::keyringCleanedUp, [&cleanups] { ++cleanups; });
    runTask(late.write(QStringLiteral("k"), QStringLiteral("late-secret")));
    if (!late.isMemoryOnly()) {
        // The keyring answered before a zero time-out: nothing came late.
        SUCCEED();
        return;
    }
    EXPECT_EQ(runTask(late.read(QStringLiteral("k"))), QStringLiteral("late-secret"));
    ASSERT_TRUE(test::waitUntil([&] { return cleanups >= 1; })) << "the late write is taken back";
    EXPECT_EQ(runTask(keyring.read(QStringLiteral("k"))), std::nullopt);

    // A sign-out while memory-only reaches the keyring too.
    runTask(late.remove(QStringLiteral("earlier")));
    ASSERT_TRUE(test::waitUntil([&] { return cleanups >= 2; }));
    EXPECT_EQ(runTask(keyring.read(QStringLiteral("earlier"))), std::nullopt);
}

TEST(KeyringChild, WithKeyringASignInSurvivesARestart)
{
    if (test::privateBusMode() != QLatin1String("keyring"))
        GTEST_SKIP() << "runs on a private bus only";
    test::AuthHarness h;
    h.options.store = std::make_shared<KeychainSecureStore>();
    AuthService &auth = h.make();
    runTask(auth.load());
    ASSERT_FALSE(auth.token());
    ASSERT_EQ(runTask(auth.login()), LoginOutcome::success);
    const QString token = *auth.token();

    // A restart: a new store and a new service over the same keyring and service origin.
    h.options.store = std::make_shared<KeychainSecureStore>();
    AuthService restarted(h.service.baseUrl(), HttpHeaders{}, h.options);
    runTask(restarted.load());
    EXPECT_EQ(restarted.token(), token);
    ASSERT_TRUE(restarted.account());
    EXPECT_EQ(restarted.account()->email, QStringLiteral("reader@example.com"));

    runTask(restarted.logout());
    h.options.store = std::make_shared<KeychainSecureStore>();
    AuthService afterSignOut(h.service.baseUrl(), HttpHeaders{}, h.options);
    runTask(afterSignOut.load());
    EXPECT_FALSE(afterSignOut.token());
}

TEST(KeyringChild, NoKeyringKeepsSecretsInMemoryForTheRun)
{
    if (test::privateBusMode() != QLatin1String("none"))
        GTEST_SKIP() << "runs on a private bus only";
    KeychainSecureStore store(QStringLiteral("VeltranoTest"), std::chrono::milliseconds(5000));
    int memoryOnly = 0;
    QObject::connect(&store, &KeychainSecureStore::memoryOnlyStarted, [&memoryOnly] { ++memoryOnly; });
    runTask(store.write(QStringLiteral("k"), QStringLiteral("secret")));
    EXPECT_TRUE(store.isMemoryOnly());
    EXPECT_EQ(runTask(store.read(QStringLiteral("k"))), QStringLiteral("secret"));
    runTask(store.write(QStringLiteral("k"), QStringLiteral("secret-2")));
    EXPECT_EQ(memoryOnly, 1);
    // Nothing reached a file: another store of the same run finds nothing.
    KeychainSecureStore other(QStringLiteral("VeltranoTest"), std::chrono::milliseconds(5000));
    EXPECT_EQ(runTask(other.read(QStringLiteral("k"))), std::nullopt);
    runTask(store.remove(QStringLiteral("k")));
    EXPECT_EQ(runTask(store.read(QStringLiteral("k"))), std::nullopt);
}

TEST(KeyringStore, TheUiGoesOnWhileTheKeyringLooksForABus)
{
    if (!test::privateBusMode().isEmpty())
        GTEST_SKIP() << "parent test";
    runChildWithoutBus("KeyringChild.NoBus*");
}

// The launcher stands still until the UI thread answers it: the UI can only answer while the
// keyring is being asked if that asking happens off the UI thread.
TEST(KeyringChild, NoBusTheUiAnswersWhileTheKeyringIsAsked)
{
    if (test::privateBusMode() != QLatin1String("nobus"))
        GTEST_SKIP() << "runs without a session bus only";
    const QString started = qEnvironmentVariable("VX_LAUNCHER_STARTED");
    const QString answered = qEnvironmentVariable("VX_UI_ANSWERED");
    KeychainSecureStore store(QStringLiteral("VeltranoTest"), std::chrono::milliseconds(30000));
    QTimer ui;
    ui.setInterval(10);
    QObject::connect(&ui, &QTimer::timeout, [&] {
        if (QFile::exists(started) && !QFile::exists(answered))
            test::writeFileBytes(answered, QByteArrayLiteral("1"));
    });
    ui.start();
    EXPECT_EQ(runTask(store.read(QStringLiteral("k"))), std::nullopt);
    ui.stop();
    ASSERT_TRUE(QFile::exists(started)) << "the keyring looked for a bus launcher";
    EXPECT_TRUE(QFile::exists(qEnvironmentVariable("VX_LAUNCHER_SAW")))
        << "the UI thread stood still while the keyring was asked";
    EXPECT_TRUE(store.isMemoryOnly());
}

} // namespace
} // namespace vx
