// What telemetry says about the device and the installation: form, operating-system version,
// locale, install type, container and codec labels, the facts of "app_open", and the update
// source on links to the service's download pages. Pure functions, except where noted.
#pragma once

#include "base/clock.h"
#include "base/metrics.h"

#include <QLocale>
#include <QString>
#include <QUrl>

#include <optional>

namespace vx {

class PreferencesStore;

namespace install_key {
inline constexpr char kInstalledAt[] = "vx.installedAt"; // integer, ms since the epoch
inline constexpr char kLastVersion[] = "vx.lastVersion"; // text
inline constexpr char kInAppUpdateTarget[] = "vx.inAppUpdateTarget"; // text
inline constexpr char kActivationPrefix[] = "vx.activation."; // + step, boolean
} // namespace install_key

// "desktop".
QString telemetryForm();

// "osVersion", "locale", "installType" and "proxy", each only when known. `distribution` is the
// distribution header's value; `proxy` whether the system proxy settings name an HTTP proxy.
MetricProps openContextProps(const QString &distribution, std::optional<bool> proxy);

// "store" or "portable" for the distribution "windows"; nothing for any other.
std::optional<QString> installTypeFor(const QString &distribution);
// True when the application runs with a package identity (never on this platform).
bool windowsPackaged();

// The platform locale as a language tag ("en-US", "zh-Hant-TW"), or nothing.
std::optional<QString> systemLocaleTag();
// The tag of `locale`: language, script only where it is not the usual one, region.
std::optional<QString> localeTagOf(const QLocale &locale);
// `tag` when it has the form of a language tag (lower-case language, up to two subtags).
std::optional<QString> acceptLocaleTag(const QString &tag);

// The first dotted number of `text` ("10.0.19045", with " Build N" of a Windows text appended
// as ".N"), at most 32 characters; nothing without one.
std::optional<QString> shortOsVersion(const QString &text);
// The text shortOsVersion reads on this platform: the kernel version.
QString platformOsVersionText();

// "mkv", "mp4", … from the file name's extension, else "other".
QString containerOf(const QString &path);
// "aac", "opus", "pcm", "dts", …, else "other".
QString audioCodecOf(const QString &name);
// "h264", "hevc", "mpeg2", …, else "other".
QString videoCodecOf(const QString &name);

// The base properties of "app_open" ("firstRun", "updated", "updateVia"), then records this
// start in `preferences`: the version, the update target consumed, the install time on a
// first run. Reads the wall clock of `clock`.
MetricProps openEventProps(PreferencesStore &preferences, bool firstRun, const QString &version,
                           Clock &clock = systemClock());

// `address` with "utm_source=app_update" when it is a page of the service site (the host of
// `serviceSite` or a subdomain of it) outside "/app/download/"; otherwise unchanged.
QString downloadPageWithSource(const QString &address, const QUrl &serviceSite);

} // namespace vx
