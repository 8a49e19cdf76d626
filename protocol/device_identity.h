// How the application identifies the device to the service: an installation id it makes and
// keeps itself, and the host's identity reduced to a scoped digest (the raw value is never
// kept). Loaded once at start; gives the "X-VX-Identity" header and the "identity_init"
// properties.
// Thread contract: UI thread; load() runs its three steps one after the other.
#pragma once

#include "base/completer.h"
#include "base/metrics.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace vx {

struct DeviceIdentityEntry {
    QString kind; // "windows" (the host's) or "installation"
    QString scope; // "windows-publisher", "windows-unpackaged" or "app-installation"
    QString source; // "tpm", "uefi", "registry" or "preferences"
    QString id; // the scoped id (64 hex digits) or the installation id

    // {"kind","scope","source","id"}, compact, in this order.
    QByteArray toJson() const;
    friend bool operator==(const DeviceIdentityEntry &, const DeviceIdentityEntry &) = default;
};

// The host's answer, validated: kind "windows", source tpm/uefi/registry, an even-length hex
// value of 2..256 digits (any case), and either the unpackaged scope with an empty publisher or
// the publisher scope with a publisher of [a-z0-9]{1,64}. The id is SHA-256 (hex) of the compact
// JSON [1,kind,scope,publisher,lower-cased value]. Nothing for anything else.
std::optional<DeviceIdentityEntry> scopedDeviceIdentity(const std::optional<QVariantMap> &answer);

struct ClientDeviceIdentity {
    std::optional<DeviceIdentityEntry> primary;
    std::optional<QString> installationId;
    QString availability = QStringLiteral("unsupported"); // available / unsupported / unavailable
    QString primaryAvailability = QStringLiteral("unsupported"); // the same for the host's identity
    int64_t elapsedMs = 0; // 0..60000
    std::optional<QString> failureCode; // the first failure of the load

    // base64url (no "=") of {"version":1,"usage":true,"identities":[...]}; nothing without any
    // identity.
    std::optional<QString> header() const;
    // "kind", "scope", "source", "availability", "primaryAvailability", ["failureCode"],
    // "elapsedMs".
    MetricProps observation() const;
};

class DeviceIdentityLoader {
public:
    using ReadInstallation = std::function<QCoro::Task<std::optional<QString>>()>;
    using WriteInstallation = std::function<QCoro::Task<bool>(QString id)>;
    // The host's map; nothing for a null answer. Throws when the call fails.
    using ResolveNative = std::function<QCoro::Task<std::optional<QVariantMap>>()>;
    // `count` secure random bytes; throws when none can be had.
    using RandomBytes = std::function<QByteArray(int count)>;

    static constexpr std::chrono::milliseconds kStepTimeout{3000};

    DeviceIdentityLoader(ReadInstallation read, WriteInstallation write, ResolveNative resolve, RandomBytes random = {},
                         std::chrono::milliseconds stepTimeout = kStepTimeout);

    // Never fails. The first call loads; every later call (also one made while the first is
    // still loading) gets the same result.
    QCoro::Task<ClientDeviceIdentity> load();

private:
    ReadInstallation _read;
    WriteInstallation _write;
    ResolveNative _resolve;
    RandomBytes _random;
    std::chrono::milliseconds _stepTimeout;
    std::optional<CompleterFuture<ClientDeviceIdentity>> _result;
};

// Matches ^[a-f0-9]{16,64}$.
bool isInstallationId(const QString &id);

} // namespace vx
