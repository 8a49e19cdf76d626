#include "platform/device_id/device_id_source.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>

namespace vx {
namespace {

// Scopes the machine id to this application: the same computer reads differently to any other
// program, and the id cannot be turned back into the machine id. A build setting, so a
// distribution can scope it differently without a code change.
constexpr char kApplicationIdKey[] = VX_DEVICE_ID_KEY;
constexpr qint64 kMaxMachineIdFileBytes = 4096;

DeviceIdAnswer availability(const char *word)
{
    return {{QStringLiteral("availability"), QString::fromLatin1(word)}};
}

} // namespace

QString scopedMachineId(const QByteArray &machineId)
{
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(machineId, QByteArray(kApplicationIdKey), QCryptographicHash::Sha256).toHex());
}

MachineIdSource::MachineIdSource()
    : MachineIdSource({QStringLiteral("/etc/machine-id"), QStringLiteral("/var/lib/dbus/machine-id")})
{}

MachineIdSource::MachineIdSource(QStringList candidates) : _candidates(std::move(candidates))
{}

DeviceIdAnswer MachineIdSource::resolve()
{
    static const QRegularExpression machineIdPattern(QStringLiteral("^[0-9a-f]{32}\\z"));
    for (const QString &path : _candidates) {
        if (!QFileInfo::exists(path))
            continue;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return availability("unavailable");
        const QByteArray id = file.read(kMaxMachineIdFileBytes).trimmed().toLower();
        if (!machineIdPattern.match(QString::fromLatin1(id)).hasMatch())
            return availability("unavailable");
        return {
            {QStringLiteral("kind"), QString::fromLatin1(kDeviceIdKind)},
            {QStringLiteral("scope"), QString::fromLatin1(kDeviceIdScope)},
            {QStringLiteral("source"), QString::fromLatin1(kDeviceIdSourceWord)},
            {QStringLiteral("publisher"), QString()},
            {QStringLiteral("value"), scopedMachineId(id)},
        };
    }
    return availability("unsupported");
}

} // namespace vx
