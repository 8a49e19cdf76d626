/*
 * Builds the one record that says why an extraction run failed, and sorts and masks the player's
 * log lines for telemetry. The run moves its observation from stage to stage and registers the
 * errors it raises itself through generated(). Whatever failure surfaces goes to accept(), which
 * combines the registered stage and reason, the public fields filled in during the run and the
 * elapsed time into the diagnostic. The log functions at the end keep no state of their own.
 */
#include "src/audio/extract_diagnostic.h"

#include "base/ecma_text.h"
#include "base/exception_as.h"
#include "base/platform_error.h"
#include "player/player.h"
#include "player/player_metadata.h"
#include "src/audio/extract_progress.h"

#include <QRegularExpression>

#include <algorithm>
#include <array>

namespace vx {

namespace {

constexpr int kMaxSafeLogText = 200;

// The white space of the masking rules as ECMAScript reads \s (NBSP, the Unicode spaces, the
// line and paragraph separators and the BOM included), spelled out because PCRE's \s is
// narrower without Unicode properties.
#define VX_WS                                                                                                          \
    "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}"

template<size_t N>
bool listed(const std::array<const char *, N> &names, const QString &value)
{
    return std::any_of(names.begin(), names.end(), [&value](const char *n) { return value == QLatin1String(n); });
}

} // namespace

// Relies on _message being declared before _what: members initialise in declaration order, so
// _what reads the text after it was moved into _message.
AudioExtractionException::AudioExtractionException(QString message)
    : _message(std::move(message)), _what("AudioExtractionException: " + _message.toStdString())
{}

MetricProps ExtractDiagnostic::props() const
{
    return {
        {QStringLiteral("extractStage"), stageValue()},
        {QStringLiteral("extractReason"), reasonValue()},
        {QStringLiteral("extractMs"), qlonglong(extractMs)},
    };
}

MetricProps ExtractDiagnostic::project(const QVariantMap &properties)
{
    return projectExtractFacts(properties.value(QStringLiteral("extractStage")),
                               properties.value(QStringLiteral("extractReason")),
                               properties.value(QStringLiteral("extractMs")));
}

ExtractionObservation::ExtractionObservation(std::shared_ptr<ExtractProgress> progress, Clock &clock)
    : _progress(std::move(progress)), _clock(&clock), _startedMs(clock.monotonicMs())
{}

void ExtractionObservation::setStage(ExtractStage stage)
{
    // Errors raised from here on count towards the new stage, whether registered by generated() or
    // first seen by accept().
    _stage = stage;
    if (_progress)
        _progress->enter(extractStageValue(stage));
}

std::exception_ptr ExtractionObservation::generated(std::exception_ptr error, ExtractReason reason)
{
    // Holding the exception_ptr keeps the object alive, so no later exception can take its place
    // and be mistaken for it. The stage is captured now and does not follow later setStage()
    // calls.
    _generated.push_back({error, {_stage, reason}});
    return error;
}

std::optional<std::pair<ExtractStage, ExtractReason>>
ExtractionObservation::classified(const std::exception_ptr &error) const
{
    for (const auto &[made, pair] : _generated) {
        // Compares object identity, not type or message: another exception with the same text does
        // not match.
        if (made == error)
            return pair;
    }
    return std::nullopt;
}

void ExtractionObservation::accept(const std::exception_ptr &error)
{
    // A cancellation leaves _diagnostic empty, so a real failure accepted afterwards is still
    // recorded.
    if (!error || _diagnostic || exceptionAs<AudioExtractionCancelled>(error))
        return;
    const auto made = classified(error);
    const std::optional<ExtractReason> reason = made ? std::optional(made->second) : std::nullopt;
    // With both flags set, a failed output outranks the end of the file: without a writable
    // output, missing PCM says nothing about the audio.
    const bool unwritable = pcmOutputFailed && reason == ExtractReason::missingPcm;
    const bool endNoData = !unwritable && reachedEnd && reason == ExtractReason::missingPcm;
    std::optional<QString> nativeCode;
    if (reason == ExtractReason::nativeError && nativeCategory)
        nativeCode = QStringLiteral("native_") + *nativeCategory;
    const std::optional<QString> platformCode = platformErrorCode(error);

    ExtractDiagnostic d;
    // The stage where a registered error was raised wins over the current one: raised in drain but
    // accepted during cleanup, it still reports drain. Other errors take the stage reached so far.
    d.stage = made ? made->first : _stage;
    d.reason = reason.value_or(ExtractReason::exception);
    d.extractMs = std::clamp<int64_t>(_clock->monotonicMs() - _startedMs, 0, kMaxExtractMs);
    // The first cause that applies wins. A nativeError without a nativeCategory falls through to
    // the platform code, then to "unknown".
    if (unwritable)
        d.safeCauseCode = QStringLiteral("pcm_output_unwritable");
    else if (endNoData)
        d.safeCauseCode = QStringLiteral("native_eof_no_data");
    else if (nativeCode)
        d.safeCauseCode = *nativeCode;
    else if (platformCode)
        d.safeCauseCode = *platformCode;
    else
        d.safeCauseCode = QStringLiteral("unknown");
    // Must test the causes in the same order as the chain above, so that both fields describe the
    // same cause.
    if (unwritable)
        d.safeCauseMissing = QStringLiteral("none");
    else if (endNoData || nativeCode || platformCode)
        d.safeCauseMissing = QStringLiteral("unlisted");
    else if (isPlatformChannelError(error))
        d.safeCauseMissing = QStringLiteral("unmapped");
    else
        d.safeCauseMissing = QStringLiteral("platform_missing");
    _diagnostic = d;
}

bool isExtractionFatalLog(const PlayerLogMessage &log)
{
    if (log.level != QLatin1String("error"))
        return false;
    if (log.prefix == QLatin1String("ffmpeg"))
        return log.text.startsWith(QLatin1String("tcp:"));
    return log.prefix == QLatin1String("file") || log.prefix == QLatin1String("vd")
        || log.prefix == QLatin1String("cplayer") || log.prefix == QLatin1String("stream");
}

bool isAudioDecodeErrorLog(const PlayerLogMessage &log)
{
    return log.level == QLatin1String("error") && log.prefix == QLatin1String("ad");
}

QString extractErrorCategory(const QString &text, const std::optional<QString> &prefix)
{
    const QString category = mpvErrorCategory(text, prefix);
    // mid(6) drops "video_", so "video_decode_error" becomes "audio_decode_error".
    if (category == QLatin1String("video_codec_unsupported") || category == QLatin1String("video_decode_error"))
        return QStringLiteral("audio_") + category.mid(6);
    return category;
}

QString safeNativeLogText(const QString &text)
{
    static const QRegularExpression url(QStringLiteral("[A-Za-z][A-Za-z0-9+.\\-]*://[^" VX_WS "'\"<>]*"));
    static const QRegularExpression path(QStringLiteral("[^" VX_WS "'\":,]*/[^" VX_WS "'\":,]*"));
    static const QRegularExpression query(QStringLiteral("[?&;]?[A-Za-z0-9_.\\-]+=[^" VX_WS "'\"&;]*"));
    QString masked = text;
    masked.replace(url, QStringLiteral("<url>"));
    masked.replace(path, QStringLiteral("<path>"));
    // Takes the name along with the value, one pair at a time: "user=bob;id=7" becomes
    // "<query><query>".
    masked.replace(query, QStringLiteral("<query>"));
    masked = ecma::collapseSpace(masked);
    // Cutting comes after masking, since a cut address or path might no longer match its pattern.
    // The limit counts UTF-16 units.
    if (masked.size() > kMaxSafeLogText) {
        masked.truncate(kMaxSafeLogText);
        // Never leave half of a surrogate pair at the cut.
        if (masked.back().isHighSurrogate())
            masked.chop(1);
    }
    return masked;
}

QString safeNativeLogPrefix(const QString &prefix)
{
    // \z instead of $ because $ would also accept a trailing line break.
    static const QRegularExpression safe(QStringLiteral("^[A-Za-z0-9_/\\-]{1,40}\\z"));
    return safe.match(prefix).hasMatch() ? prefix : QStringLiteral("unknown");
}

QString safeNativeLogLevel(const QString &level)
{
    static const std::array<const char *, 6> kLevels = {"fatal", "error", "warn", "info", "debug", "trace"};
    return listed(kLevels, level) ? level : QStringLiteral("unknown");
}

#undef VX_WS

} // namespace vx
