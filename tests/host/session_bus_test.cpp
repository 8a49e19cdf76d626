// The session bus address a start gets where no bus is to be found, so that no D-Bus client
// starts a bus launcher (the accessibility bridge would wait for it on the UI thread).
#include "host/session_bus.h"
#include "src/auth/browser_opener.h"
#include "src/ui/kit/dialogs.h"
#include "tests/support/fixtures.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <vector>

namespace vx {
namespace {

TEST(SessionBus, AStartWithNoBusToFindGetsTheMissingSocketsAddress)
{
    struct Case {
        const char *address;
        const char *runtimeDir;
        bool socket;
        std::optional<QByteArray> expected;
        QStringList probed;
    };
    const QString runtimeSocket = QStringLiteral("/run/user/1000/bus");
    const Case cases[] = {
        // No socket where clients look: its address, whether or not a launcher is installed.
        {"", "/run/user/1000", false, QByteArrayLiteral("unix:path=/run/user/1000/bus"), {runtimeSocket}},
        // A bus the clients find by themselves, or an address of the user's own: unchanged.
        {"", "/run/user/1000", true, std::nullopt, {runtimeSocket}},
        {"unix:path=/tmp/elsewhere", "/run/user/1000", false, std::nullopt, {}},
        {"unix:path=/tmp/elsewhere", "", false, std::nullopt, {}},
        // No runtime folder: clients would go straight to the launcher. The user's usual socket,
        // there or not.
        {"", "", false, QByteArrayLiteral("unix:path=/run/user/1000/bus"), {}},
        {"", "", true, QByteArrayLiteral("unix:path=/run/user/1000/bus"), {}},
        // Folder names pass as the file system's bytes.
        {"",
         "/tmp/r\xc3\xa9 x",
         false,
         QByteArrayLiteral("unix:path=/tmp/r\xc3\xa9 x/bus"),
         {QStringLiteral(u"/tmp/r\u00e9 x/bus")}},
    };
    for (const Case &c : cases) {
        QStringList probed;
        SessionBusSurroundings surroundings;
        surroundings.address = c.address;
        surroundings.runtimeDir = QString::fromUtf8(c.runtimeDir);
        surroundings.userId = 1000;
        surroundings.exists = [&](const QString &path) {
            probed << path;
            return c.socket;
        };
        SCOPED_TRACE(std::string(c.address) + " | " + c.runtimeDir + (c.socket ? " | socket" : ""));
        EXPECT_EQ(sessionBusAddressToSet(surroundings), c.expected);
        EXPECT_EQ(probed, c.probed);
    }
}

// Gives back, at the end of a test, the variables it changed in this process's environment.
class SavedEnvironment {
public:
    SavedEnvironment()
    {
        for (const char *name : kNames)
            _values.push_back(qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name))
                                                              : std::nullopt);
    }
    ~SavedEnvironment()
    {
        for (size_t i = 0; i < std::size(kNames); ++i) {
            if (_values[i])
                qputenv(kNames[i], *_values[i]);
            else
                qunsetenv(kNames[i]);
        }
    }

private:
    static constexpr const char *kNames[]
        = {"DBUS_SESSION_BUS_ADDRESS", "VX_BEFORE_DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "PATH"};
    std::vector<std::optional<QByteArray>> _values;
};

TEST(SessionBus, ProgramsStartedFromHereGetTheAddressAsItWasBeforeTheStart)
{
    struct Case {
        std::optional<QByteArray> address; // DBUS_SESSION_BUS_ADDRESS at the start
        const char *childSees;
    };
    const Case cases[] = {
        // Only this process uses the missing socket's address; its children look for their bus.
        {std::nullopt, "unset"},
        {QByteArray(), "set:"},
        // An address of the user's own is passed on as it is.
        {QByteArrayLiteral("unix:path=/tmp/users-bus"), "set:unix:path=/tmp/users-bus"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address ? c.address->toStdString() : std::string("(unset)"));
        SavedEnvironment saved;
        QTemporaryDir runtime; // holds no bus socket
        QTemporaryDir tools;
        ASSERT_TRUE(runtime.isValid() && tools.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        qunsetenv("VX_BEFORE_DBUS_SESSION_BUS_ADDRESS");
        if (c.address)
            qputenv("DBUS_SESSION_BUS_ADDRESS", *c.address);
        else
            qunsetenv("DBUS_SESSION_BUS_ADDRESS");

        settleSessionBusAddress();
        const QByteArray own = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        EXPECT_EQ(own,
                  c.address && !c.address->isEmpty() ? *c.address
                                                     : "unix:path=" + QFile::encodeName(runtime.path()) + "/bus")
            << "this process's own clients must not start a bus launcher";

        // A stand-in for the desktop's opener, first on the path, notes what it was given.
        const QString opener = tools.filePath(QStringLiteral("xdg-open"));
        test::writeFileBytes(
            opener,
            QByteArrayLiteral("#!/bin/sh\n"
                              "seen=unset\n"
                              "[ \"${DBUS_SESSION_BUS_ADDRESS+x}\" ] && seen=\"set:$DBUS_SESSION_BUS_ADDRESS\"\n"
                              "[ \"${VX_BEFORE_DBUS_SESSION_BUS_ADDRESS+x}\" ] && seen=\"$seen (record)\"\n"
                              "out=\"$(dirname \"$0\")/seen-${1##*/}\"\n"
                              "printf '%s' \"$seen\" > \"$out.part\" && mv \"$out.part\" \"$out\"\n"));
        QFile::setPermissions(opener, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", QFile::encodeName(tools.path()) + ':' + qgetenv("PATH"));

        // The sign-in's browser and every outside link the screens open.
        EXPECT_TRUE(test::runTask(xdgOpenBrowser()(QUrl(QStringLiteral("https://accounts.example/signin")))));
        openExternal(QStringLiteral("https://www.example/link"));
        for (const char *address : {"signin", "link"}) {
            const QString seen = tools.filePath(QStringLiteral("seen-") + QLatin1String(address));
            ASSERT_TRUE(test::waitUntil([&] { return QFile::exists(seen); })) << address;
            EXPECT_EQ(test::readFileBytes(seen).toStdString(), c.childSees) << address;
        }
    }
}

} // namespace
} // namespace vx
