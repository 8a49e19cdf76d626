// The session bus address a start gets where no bus is to be found, so that no D-Bus client
// starts a bus launcher (the accessibility bridge would wait for it on the UI thread).
#include "host/session_bus.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <optional>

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

} // namespace
} // namespace vx
