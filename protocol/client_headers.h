// The words this client speaks on the wire about itself, and where the service lives.
// Every header name and self-description word is defined here once; pure functions.
#pragma once

#include "base/http_client.h"

#include <QString>
#include <QUrl>

namespace vx::wire {

inline constexpr char kHeaderClientKind[] = "X-VX-Client-Kind";
inline constexpr char kHeaderClientVersion[] = "X-VX-Client-Version";
inline constexpr char kHeaderClientDistribution[] = "X-VX-Client-Distribution";
inline constexpr char kHeaderIdentity[] = "X-VX-Identity";
inline constexpr char kHeaderMediaIdentity[] = "X-VX-Media-Identity";

// The service knows this client as its desktop distribution for Windows, whatever system it
// runs on; these words are protocol, not a description of the machine.
inline constexpr char kClientKind[] = "app";
inline constexpr char kDistribution[] = "windows";
inline constexpr char kOperatingSystem[] = "windows";
inline constexpr char kTelemetryForm[] = "desktop";

// The build's service address; VX_SERVICE_BASE in the environment overrides it.
inline constexpr char kServiceBaseVariable[] = "VX_SERVICE_BASE";

} // namespace vx::wire

namespace vx {

// "X-VX-Client-Kind", "X-VX-Client-Version", "X-VX-Client-Distribution", in that order.
HttpHeaders clientHeaders(const QString &appVersion);

// The service base address: VX_SERVICE_BASE when it names an https address (or an http one on
// a loopback host, for tests and local runs), else the build setting. A token is never sent
// in clear text to another machine, so any other override is ignored with a warning.
QUrl serviceBaseUrl();
// The same rule applied to a given override text (empty: the build setting).
QUrl serviceBaseUrlFrom(const QString &override);

} // namespace vx
