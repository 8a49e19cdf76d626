// Named local measurements ("marks") and the diagnostics log "vx-diagnostics.log".
// Thread contract: one instance for the process, used on the UI thread only; marks hand their
// records to the state-file writer, which appends them in order on its own thread.
#pragma once

#include "base/change_notifier.h"
#include "base/clock.h"

#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace vx {

// Mark properties in the order they are written.
using MetricProps = QList<std::pair<QString, QVariant>>;

inline constexpr char kDiagnosticsLogName[] = "vx-diagnostics.log";
// Past this size after an append the log keeps only its newer half.
inline constexpr int64_t kDiagnosticsLogMaxBytes = 1048576;

// A property value that is not plain JSON (a non-finite real, a map with non-text keys, a
// value of some other type). Handed to the error sink once per mark and property name.
class UnloggableMetricValue : public std::runtime_error {
public:
    UnloggableMetricValue(QString markName, QString propertyName, QString kind);
    QString markName;
    QString propertyName;
    QString kind; // "NaN", "Infinity", or the value's type name
};

class Metrics : public ChangeNotifier {
    Q_OBJECT
public:
    using EventHook = std::function<void(const QString &name, const MetricProps &props)>;
    // The error and a stack trace (empty: this build captures none).
    using ErrorSink = std::function<void(std::exception_ptr error, const QString &stack)>;

    explicit Metrics(Clock &clock = systemClock(), QObject *parent = nullptr);
    ~Metrics() override;

    // The log file; none (the default) logs to the debug output only. The composition root
    // sets defaultLogPath(). A file-system failure sets it back to none for the run.
    void setLogFile(std::optional<QString> path);
    const std::optional<QString> &logFile() const { return _logFile; }
    // "vx-diagnostics.log" in the application-support folder.
    static QString defaultLogPath();

    void setEventHook(EventHook hook) { _eventHook = std::move(hook); }
    void setErrorSink(ErrorSink sink) { _errorSink = std::move(sink); }

    // Offers the mark to the event hook, writes "VXMETRIC {json}" to the debug output and the
    // log, and notifies listeners. Never fails for the caller.
    void mark(const QString &name, const MetricProps &props = {});
    int64_t elapsedMs() const;
    Clock &clock() const { return _clock; }

    // A video was opened: restarts the clock marks are timed from and marks "open". The window
    // and cue measurements of a video live with the translation telemetry.
    void opened(const QString &label);

private:
    void report(std::exception_ptr error) noexcept;
    void append(const QString &line);

    Clock &_clock;
    int64_t _videoStartMs;
    std::optional<QString> _logFile;
    EventHook _eventHook;
    ErrorSink _errorSink;
    std::set<QString> _reportedKeys;
};

// The code failures are reported under: "maintenance" → "http_503", "track_unavailable" →
// "caption_track_unavailable", the invalid-reply codes → "job_protocol_invalid"; then kept
// when it matches ^[a-z0-9_]{1,64}$, else `fallback`.
QString telemetryCode(const std::optional<QString> &code, const QString &fallback);

} // namespace vx
