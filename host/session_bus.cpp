/*
 * Decides from a plain struct whether D-Bus clients need an address, apart from the code that
 * fills that struct from the real environment, user id and file system and applies the result.
 */
#include "host/session_bus.h"

#include "base/child_environment.h"

#include <QFile>
#include <QFileInfo>
#include <QtGlobal>

#include <unistd.h>

namespace vx {

std::optional<QByteArray> sessionBusAddressToSet(const SessionBusSurroundings &surroundings)
{
    if (!surroundings.address.isEmpty())
        return std::nullopt;
    QString socket;
    if (surroundings.runtimeDir.isEmpty()) {
        // Not checked for existence, as clients would miss even a live socket here: user 1000 gets
        // "unix:path=/run/user/1000/bus".
        socket = QStringLiteral("/run/user/%1/bus").arg(surroundings.userId);
    } else {
        // Only this branch calls `exists`, which must then hold a function.
        socket = surroundings.runtimeDir + QStringLiteral("/bus");
        if (surroundings.exists(socket))
            return std::nullopt;
    }
    return QByteArrayLiteral("unix:path=") + QFile::encodeName(socket);
}

void settleSessionBusAddress()
{
    SessionBusSurroundings surroundings;
    surroundings.address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    surroundings.runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    surroundings.userId = uint(::getuid());
    surroundings.exists = [](const QString &path) { return QFileInfo::exists(path); };
    // Without a value the environment stays untouched.
    if (const std::optional<QByteArray> address = sessionBusAddressToSet(surroundings))
        setForThisProcessOnly("DBUS_SESSION_BUS_ADDRESS", *address);
}

} // namespace vx
