// Crash reports: at start, the crash records of this program written since the previous scan,
// each described by a few coarse categories, reported once.
// Thread contract: UI thread.
#pragma once

#include "base/metrics.h"
#include "src/telemetry/telemetry_preferences.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace vx {

class Clock;
class CrashLog;
class PreferencesStore;

inline constexpr char kCrashScanAtKey[] = "vx.crashScanAt";
inline constexpr char kCrashSeenKey[] = "vx.crashSeen";
inline constexpr char kCrashEventName[] = "app_crash";
inline constexpr char kCrashSkippedMetric[] = "crash_reports_skipped";

// Category words the service groups crashes by; fixed once.
namespace crash_module {
inline constexpr char kMpv[] = "mpv";
inline constexpr char kEngine[] = "engine";
inline constexpr char kApp[] = "app";
inline constexpr char kRunner[] = "runner";
inline constexpr char kSystem[] = "system";
inline constexpr char kOther[] = "other";
} // namespace crash_module

struct CrashScan {
    std::vector<MetricProps> events; // properties of each crash to report, oldest first
    int skipped = 0; // new crashes beyond the ones reported
};

// "access_violation", "stack_overflow", ... or "other", from an exception code ("0xC0000005").
QString crashCodeCategory(const QString &exceptionCode);
// "mpv", "engine", "app", "runner", "system" or "other", from the faulting module's file name.
QString crashModuleCategory(const QString &moduleName, const QString &executableName);
// "1.4.2" from "1.4.2.0"; empty when the text does not begin with three numbers.
QString crashVersionOf(const QString &appVersion);

// Reads the records of `executableName` since the last scan (with a 10-minute overlap),
// reports up to three new ones, remembers which it saw and when it scanned. The first scan of
// an install reports nothing. A log that cannot be read reports nothing and keeps the old scan
// time. Never fails.
QCoro::Task<CrashScan> collectCrashReports(TelemetryPreferences &preferences, QString executableName, CrashLog &log,
                                           const Clock &clock);

// The start-up step: scans the records file of this process's crash log writer and tracks
// every returned crash as "app_crash", and a skipped count above 0 as the metric
// "crash_reports_skipped" {"count"}. Any failure is swallowed.
using CrashEventTracker = std::function<void(const QString &name, const MetricProps &props)>;
QCoro::Task<void> reportCrashesAtStart(std::shared_ptr<TelemetryPreferences> preferences, CrashEventTracker track,
                                       QPointer<Metrics> metrics);

// What the root view calls at start, once, without waiting: reportCrashesAtStart over the
// application's preferences store ("vx.crashScanAt", "vx.crashSeen").
void startCrashReports(std::shared_ptr<PreferencesStore> store, CrashEventTracker track, QPointer<Metrics> metrics);

} // namespace vx
