// The computer's identity as the host hands it to the application. On Linux it is derived from
// the machine id: an HMAC-SHA-256 of it under a key of this application, so every program sees
// a different id for the same computer and the raw machine id never leaves this process.
// Thread contract: any thread; reads a small file.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <map>

namespace vx {

// The reply of "resolve": either the identity keys ("kind", "scope", "source", "publisher",
// "value") or only "availability" ("unsupported" or "unavailable").
using DeviceIdAnswer = std::map<QString, QString>;

class DeviceIdSource {
public:
    virtual ~DeviceIdSource() = default;
    virtual DeviceIdAnswer resolve() = 0;
};

// The wire words of the identity shape: the service knows this client as its unpackaged
// Windows distribution, with an id kept in the system's own store.
inline constexpr char kDeviceIdKind[] = "windows";
inline constexpr char kDeviceIdScope[] = "windows-unpackaged";
inline constexpr char kDeviceIdSourceWord[] = "registry";

class MachineIdSource final : public DeviceIdSource {
public:
    // /etc/machine-id, then /var/lib/dbus/machine-id.
    MachineIdSource();
    explicit MachineIdSource(QStringList candidates);

    // No candidate file exists: "unsupported". A file that exists but cannot be read or does
    // not hold a machine id (32 hex digits): "unavailable".
    DeviceIdAnswer resolve() override;

private:
    QStringList _candidates;
};

// Lower-case hex of HMAC-SHA-256(application key, machine id).
QString scopedMachineId(const QByteArray &machineId);

} // namespace vx
