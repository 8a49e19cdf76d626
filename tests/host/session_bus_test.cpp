// The session bus address a start without a bus gets, so that no client forks a launcher that is
// not there.
#include "host/session_bus.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <optional>

namespace vx {
namespace {

TEST(SessionBus, OnlyAStartWithNeitherBusNorLauncherGetsTheMissingSocketsAddress)
{
    struct Case {
        const char *address;
        const char *runtimeDir;
        bool socket;
        bool launcher;
        std::optional<QByteArray> expected;
    };
    const Case cases[] = {
        {"", "/run/user/1000", false, false, QByteArrayLiteral("unix:path=/run/user/1000/bus")},
        // A bus to find, a launcher that may start one, or an address of the user's own: unchanged.
        {"", "/run/user/1000", true, false, std::nullopt},
        {"", "/run/user/1000", false, true, std::nullopt},
        {"unix:path=/tmp/elsewhere", "/run/user/1000", false, false, std::nullopt},
        // No runtime folder: no socket address to give.
        {"", "", false, false, std::nullopt},
    };
    for (const Case &c : cases) {
        QStringList probed;
        SessionBusSurroundings surroundings;
        surroundings.address = c.address;
        surroundings.runtimeDir = QString::fromUtf8(c.runtimeDir);
        surroundings.exists = [&](const QString &path) {
            probed << path;
            return c.socket;
        };
        surroundings.launcherFound = [&] { return c.launcher; };
        EXPECT_EQ(missingSessionBusAddress(surroundings), c.expected) << c.address << " " << c.runtimeDir;
        if (c.expected)
            EXPECT_EQ(probed, QStringList{QStringLiteral("/run/user/1000/bus")});
    }
}

} // namespace
} // namespace vx
