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
    // This process's user: the runtime folder is /run/user/<id> when none is set.
    uint userId = 0;
    // Whether a file exists at a path (the bus socket).
    std::function<bool(const QString &path)> exists;
};

// With no address set, D-Bus clients look for the bus at the runtime folder's "bus" socket and,
// when it is not there, start the bus launcher ("dbus-launch"), forking this large process first
// and waiting seconds for a bus to come up. One of those clients is Qt's accessibility bridge on
// the UI thread, asked from the first label that gets a text, before the window shows. So the
// socket's address is set whenever it is not found there: every client then fails at once (the
// keyring turns to memory, the power requests do nothing) and learns of a bus that appears there
// later. Without a runtime folder, clients never look for a socket: the user's usual one is set.
// None when an address is set or the socket is where the clients look.
std::optional<QByteArray> sessionBusAddressToSet(const SessionBusSurroundings &surroundings);

// Sets DBUS_SESSION_BUS_ADDRESS from sessionBusAddressToSet over this process's environment, for
// this process alone: the socket may well be missing, and a browser or any other program started
// from here must look for its bus (or start one) the usual way, so children get the variable as
// it was (childEnvironment). Call before any other thread runs.
void settleSessionBusAddress();

} // namespace vx
