#include "host/session_bus.h"

#include <QFileInfo>
#include <QStandardPaths>
#include <QtGlobal>

namespace vx {

std::optional<QByteArray> missingSessionBusAddress(const SessionBusSurroundings &surroundings)
{
    if (!surroundings.address.isEmpty() || surroundings.runtimeDir.isEmpty())
        return std::nullopt;
    const QString socket = surroundings.runtimeDir + QStringLiteral("/bus");
    if (surroundings.exists(socket) || surroundings.launcherFound())
        return std::nullopt;
    return QByteArrayLiteral("unix:path=") + QFile::encodeName(socket);
}

void skipSessionBusLauncherWhenAbsent()
{
    SessionBusSurroundings surroundings;
    surroundings.address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    surroundings.runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    surroundings.exists = [](const QString &path) { return QFileInfo::exists(path); };
    surroundings.launcherFound
        = [] { return !QStandardPaths::findExecutable(QStringLiteral("dbus-launch")).isEmpty(); };
    if (const std::optional<QByteArray> address = missingSessionBusAddress(surroundings))
        qputenv("DBUS_SESSION_BUS_ADDRESS", *address);
}

} // namespace vx
