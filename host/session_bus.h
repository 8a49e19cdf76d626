// The session bus address of a process started where there is no bus to find.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace vx {

// What the address lookup of D-Bus clients would find.
struct SessionBusSurroundings {
    // DBUS_SESSION_BUS_ADDRESS as set (empty: unset).
    QByteArray address;
    // XDG_RUNTIME_DIR as set (empty: unset).
    QString runtimeDir;
    // Whether a file exists at a path (the bus socket).
    std::function<bool(const QString &path)> exists;
    // Whether the bus launcher ("dbus-launch") can be found on the path.
    std::function<bool()> launcherFound;
};

// With no address set, D-Bus clients look for the bus at the runtime folder's "bus" socket and
// then start the bus launcher, each forking this large process first (one of them, for the
// accessibility bridge, while the UI thread waits). When there is neither a socket nor a
// launcher, that fork can only fail: this gives the address of the socket that is missing, so
// every client fails at once as it would have anyway, and learns of a bus that appears there
// later. None when an address is set, the socket is there, there is no runtime folder, or a
// launcher could start a bus.
std::optional<QByteArray> missingSessionBusAddress(const SessionBusSurroundings &surroundings);

// Sets DBUS_SESSION_BUS_ADDRESS from missingSessionBusAddress over this process's environment.
// Call before any other thread runs.
void skipSessionBusLauncherWhenAbsent();

} // namespace vx
