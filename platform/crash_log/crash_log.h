// Crash records: a fatal signal writes one record of the dying process into a file in the
// application-support folder, and the next start reads the records back, newest first, in the
// event shape the crash reports parse.
// Thread contract: install the writer once, early, on the main thread; the signal handler may
// then run on any thread and uses only async-signal-safe calls. The reader is a plain function
// for any thread.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace vx {

inline constexpr char kCrashRecordsFileName[] = "vx-crash-records.log";

// Record data names, shared by the writer and whoever reads the records.
namespace crash_record {
inline constexpr char kAppName[] = "AppName";
inline constexpr char kAppVersion[] = "AppVersion";
inline constexpr char kModuleName[] = "ModuleName";
inline constexpr char kExceptionCode[] = "ExceptionCode";
inline constexpr char kSignal[] = "Signal";
} // namespace crash_record

// "vx-crash-records.log" in the application-support folder (needs the Qt application object).
QString defaultCrashRecordsPath();

// Opens (creating it and its folder) the records file for appending and installs handlers for
// SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and SIGTRAP that append one record and then let the
// signal end the process as it would have. `appName` defaults to the running executable's
// file name. A file grown past 256 KiB is started afresh. False when the file cannot be opened
// (the process then runs without crash records). A second call replaces the first.
bool installCrashLogWriter(const QString &recordsPath, const QString &appVersion,
                           std::optional<QString> appName = std::nullopt);

// The running executable's file name (the last component of its resolved path).
QString runningExecutableName();

// Which events a reader wants: records of `appName` (compared without regard to case) not
// older than `windowMs` before `nowMs`, at most `maxEvents`, newest first.
struct CrashLogQuery {
    QString appName;
    int64_t windowMs = 0;
    int64_t nowMs = 0;
    int maxEvents = 50;
};

// Where crash records are read from.
class CrashLog {
public:
    virtual ~CrashLog() = default;
    // The matching records as one text, one event after another; empty when there are none.
    // None when the log cannot be read at all.
    virtual std::optional<QByteArray> query(const CrashLogQuery &query) = 0;
};

// The records file the writer appends to. A missing file holds no records.
class FileCrashLog final : public CrashLog {
public:
    explicit FileCrashLog(QString path) : _path(std::move(path)) {}
    std::optional<QByteArray> query(const CrashLogQuery &query) override;

private:
    QString _path;
};

} // namespace vx
