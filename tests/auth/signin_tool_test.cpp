// vxdev signin and signout end to end: the desktop opener (xdg-open) hands the start address to
// a BROWSER script that first makes a stray callback with a wrong state, then follows the fake
// service's redirect back to the sign-in port; the session then outlives the process in the
// keyring of a private bus.
#include "tests/support/fake_auth.h"
#include "tests/support/fake_service.h"
#include "tests/support/fixtures.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vx {
namespace {

TEST(SignInTool, SignsInThroughTheDesktopOpenerAndKeepsTheSession)
{
    VX_REQUIRE_TOOL("dbus-run-session");
    VX_REQUIRE_TOOL("gnome-keyring-daemon");
    VX_REQUIRE_TOOL("xdg-open");
    VX_REQUIRE_TOOL("curl");
    const QString vxdev = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../../bin/vxdev"));
    ASSERT_TRUE(QFile::exists(vxdev)) << vxdev.toStdString();

    test::FakeService service;
    test::FakeAuthRoutes routes(service);
    ASSERT_TRUE(service.start());

    QTemporaryDir folder;
    const QString browser = folder.filePath(QStringLiteral("browser.sh"));
    test::writeFileBytes(browser, QByteArrayLiteral(
        "#!/bin/sh\n"
        "curl -s -o /dev/null -w 'stray %{http_code}\\n' 'http://127.0.0.1:47823/auth?state=wrong&code=evil'\n"
        "curl -sL -o /dev/null -w 'browser %{http_code}\\n' \"$1\"\n"));
    QFile::setPermissions(browser, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    const QString base = service.baseUrl().toString();
    const QString script = QStringLiteral(
        "printf 'test-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 3; "
        "\"$0\" signin --service \"$1\" 2>/dev/null || exit 4; "
        "echo ---; \"$0\" signout --service \"$1\" 2>/dev/null");
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("BROWSER"), browser);
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    child.setProcessEnvironment(env);
    child.start(QStringLiteral("dbus-run-session"),
                {QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"), script, vxdev, base});
    ASSERT_TRUE(child.waitForStarted(10000));
    // The fake service answers on this process's event loop while the tool runs.
    ASSERT_TRUE(test::waitUntil([&] { return child.state() == QProcess::NotRunning; }, std::chrono::seconds(90)));
    const QByteArray output = child.readAllStandardOutput();
    ASSERT_EQ(child.exitCode(), 0) << output.toStdString() << child.readAllStandardError().toStdString();

    const QList<QByteArray> parts = output.split('\n');
    QByteArray signin, signout;
    bool after = false;
    for (const QByteArray &line : parts) {
        if (line == "---")
            after = true;
        else if (line.startsWith('{'))
            (after ? signout : signin) = line;
    }
    EXPECT_TRUE(signin.contains("\"outcome\":\"success\"")) << signin.toStdString();
    EXPECT_TRUE(signin.contains("\"email\":\"reader@example.com\"")) << signin.toStdString();
    EXPECT_TRUE(signin.contains("\"secureStore\":\"keyring\"")) << signin.toStdString();
    EXPECT_FALSE(signin.contains("tok-")) << "the token must never be printed";
    // The stray callback did not end the attempt: one start, one exchange.
    EXPECT_EQ(routes.starts().size(), 1u);
    EXPECT_EQ(routes.tokensIssued(), 1);
    // A new process found the session in the keyring and signed it out.
    EXPECT_TRUE(signout.contains("\"hadSession\":true")) << signout.toStdString();
    ASSERT_EQ(routes.logoutAuthorizations().size(), 1u);
    EXPECT_TRUE(routes.logoutAuthorizations()[0].startsWith("Bearer tok-"));
}

} // namespace
} // namespace vx
