// What a failed audio extraction tells: its stages and reasons, the exceptions of extraction,
// the diagnostic record and its telemetry form, the per-run observation that makes it, and the
// classification and masking of libmpv's log lines. Thread contract: UI thread; the pure
// functions anywhere.
#pragma once

#include "base/clock.h"
#include "base/extract_facts.h"
#include "base/metrics.h"

#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vx {

class ExtractProgress;
struct PlayerLogMessage;

// Extraction failures; every text form reads "AudioExtractionException: " + message.
class AudioExtractionException : public std::exception {
public:
    explicit AudioExtractionException(QString message);
    const QString &message() const { return _message; }
    QString toString() const { return QString::fromStdString(_what); }
    const char *what() const noexcept override { return _what.c_str(); }

private:
    QString _message;
    std::string _what;
};

// The caller's cancellation test became true.
class AudioExtractionCancelled : public AudioExtractionException {
public:
    AudioExtractionCancelled() : AudioExtractionException(QStringLiteral("cancelled")) {}
};

// The file's audio ends (at `at` seconds) before the span starts.
class AudioExtractionEnded : public AudioExtractionException {
public:
    explicit AudioExtractionEnded(double at) : AudioExtractionException(QStringLiteral("audio ended")), _at(at) {}
    double at() const { return _at; }

private:
    double _at;
};

// libmpv's core player logged a fatal message.
class AudioExtractionFatal : public AudioExtractionException {
public:
    AudioExtractionFatal() : AudioExtractionException(QStringLiteral("native fatal")) {}
};

// The facts of one failed extraction.
struct ExtractDiagnostic {
    ExtractStage stage = ExtractStage::create;
    ExtractReason reason = ExtractReason::exception;
    int64_t extractMs = 0; // 0 … 3 600 000
    QString
        safeCauseCode; // "pcm_output_unwritable", "native_eof_no_data", "native_<category>", a platform code, "unknown"
    QString safeCauseMissing; // "none", "unlisted", "unmapped", "platform_missing"

    QString stageValue() const { return extractStageValue(stage); }
    QString reasonValue() const { return extractReasonValue(reason); }
    // Exactly "extractStage", "extractReason", "extractMs", in this order.
    MetricProps props() const;

    // The allow-listed extraction facts of a property map: the three entries when the stage,
    // the reason, the integer milliseconds and their pairing are all valid, else nothing.
    static MetricProps project(const QVariantMap &properties);

    friend bool operator==(const ExtractDiagnostic &, const ExtractDiagnostic &) = default;
};

// The companion of one extraction run: its stage, what the native log said, which errors the
// run raised itself, and the diagnostic of the first failure it accepted.
class ExtractionObservation {
public:
    explicit ExtractionObservation(std::shared_ptr<ExtractProgress> progress = nullptr, Clock &clock = systemClock());

    ExtractStage stage() const { return _stage; }
    // Also tells the bound progress to enter the stage's telemetry value.
    void setStage(ExtractStage stage);

    // Notes (current stage, reason) for this very error object and hands it back to be thrown.
    std::exception_ptr generated(std::exception_ptr error, ExtractReason reason);
    template<typename E>
    std::exception_ptr generated(E error, ExtractReason reason)
    {
        return generated(std::make_exception_ptr(std::move(error)), reason);
    }
    // The stage and reason noted for an error, if the run raised it itself.
    std::optional<std::pair<ExtractStage, ExtractReason>> classified(const std::exception_ptr &error) const;

    // Turns the first non-cancellation failure into the diagnostic; later ones change nothing.
    void accept(const std::exception_ptr &error);
    const std::optional<ExtractDiagnostic> &diagnostic() const { return _diagnostic; }

    bool pcmOutputFailed = false;
    bool reachedEnd = false;
    int64_t decodeErrors = 0;
    std::optional<QString> nativeCategory;
    std::optional<std::pair<QString, QString>> lastError; // (prefix, text)

private:
    std::shared_ptr<ExtractProgress> _progress;
    Clock *_clock;
    int64_t _startedMs;
    ExtractStage _stage = ExtractStage::create;
    std::vector<std::pair<std::exception_ptr, std::pair<ExtractStage, ExtractReason>>> _generated;
    std::optional<ExtractDiagnostic> _diagnostic;
};

// A log line that ends an extraction: level "error" with prefix "file", "vd", "cplayer" or
// "stream", or with prefix "ffmpeg" and a text starting "tcp:" (a lost connection).
bool isExtractionFatalLog(const PlayerLogMessage &log);
// Level "error" with prefix "ad".
bool isAudioDecodeErrorLog(const PlayerLogMessage &log);
// mpvErrorCategory, with the video codec and decode categories read as audio ones.
QString extractErrorCategory(const QString &text, const std::optional<QString> &prefix);
// A log text safe for telemetry: addresses, paths and query values masked, white space
// collapsed, at most 200 characters.
QString safeNativeLogText(const QString &text);
// The prefix when it is 1 to 40 ASCII word characters, "/" or "-", else "unknown".
QString safeNativeLogPrefix(const QString &prefix);
// "fatal", "error", "warn", "info", "debug", "trace", else "unknown".
QString safeNativeLogLevel(const QString &level);

} // namespace vx
