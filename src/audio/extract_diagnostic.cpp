#include "src/audio/extract_diagnostic.h"

#include "base/platform_error.h"
#include "player/player.h"
#include "player/player_metadata.h"
#include "src/audio/extract_progress.h"

#include <QRegularExpression>

#include <algorithm>
#include <array>

namespace vx {

namespace {

constexpr std::array<const char *, 6> kStageValues = {"create", "setup", "open", "drain", "cleanup", "read_pcm"};
constexpr std::array<const char *, 6> kStageNames = {"create", "setup", "open", "drain", "cleanup", "readPcm"};
constexpr std::array<const char *, 7> kReasonValues = {"native_error", "exception", "timeout", "missing_pcm",
                                                       "short_pcm", "no_audio", "file_missing"};
constexpr std::array<const char *, 7> kReasonNames = {"nativeError", "exception", "timeout", "missingPcm",
                                                      "shortPcm", "noAudio", "fileMissing"};

constexpr int kMaxSafeLogText = 200;

// The white space of the masking rules as ECMAScript reads \s (NBSP, the Unicode spaces, the
// line and paragraph separators and the BOM included), spelled out because PCRE's \s is
// narrower without Unicode properties.
#define VX_WS "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}"

bool isEcmaSpace(QChar c)
{
    static const QRegularExpression space(QStringLiteral("^[" VX_WS "]$"));
    return space.match(QString(c)).hasMatch();
}

QString trimEcma(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isEcmaSpace(text.at(begin)))
        ++begin;
    while (end > begin && isEcmaSpace(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

bool isIntegerVariant(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
        return true;
    default:
        return false;
    }
}

bool pairAllowed(const QString &stage, const QString &reason)
{
    const auto stageIn = [&stage](std::initializer_list<const char *> names) {
        return std::any_of(names.begin(), names.end(), [&stage](const char *n) { return stage == QLatin1String(n); });
    };
    if (reason == QLatin1String("missing_pcm") || reason == QLatin1String("short_pcm"))
        return stage == QLatin1String("read_pcm");
    if (reason == QLatin1String("timeout"))
        return stageIn({"setup", "open", "drain", "cleanup"});
    if (reason == QLatin1String("file_missing") || reason == QLatin1String("no_audio"))
        return stageIn({"open", "drain", "read_pcm"});
    if (reason == QLatin1String("native_error"))
        return stageIn({"open", "drain", "cleanup"});
    return reason == QLatin1String("exception");
}

template<size_t N>
bool listed(const std::array<const char *, N> &names, const QString &value)
{
    return std::any_of(names.begin(), names.end(), [&value](const char *n) { return value == QLatin1String(n); });
}

bool isCancellation(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const AudioExtractionCancelled &) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

QString extractStageValue(ExtractStage stage)
{
    return QString::fromLatin1(kStageValues[size_t(stage)]);
}

QString extractReasonValue(ExtractReason reason)
{
    return QString::fromLatin1(kReasonValues[size_t(reason)]);
}

QString extractStageText(ExtractStage stage)
{
    return QStringLiteral("ExtractStage.") + QString::fromLatin1(kStageNames[size_t(stage)]);
}

QString extractReasonText(ExtractReason reason)
{
    return QStringLiteral("ExtractReason.") + QString::fromLatin1(kReasonNames[size_t(reason)]);
}

AudioExtractionException::AudioExtractionException(QString message)
    : _message(std::move(message)), _what("AudioExtractionException: " + _message.toStdString())
{
}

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
    const QVariant stage = properties.value(QStringLiteral("extractStage"));
    const QVariant reason = properties.value(QStringLiteral("extractReason"));
    const QVariant ms = properties.value(QStringLiteral("extractMs"));
    if (stage.typeId() != QMetaType::QString || reason.typeId() != QMetaType::QString || !isIntegerVariant(ms))
        return {};
    const QString stageText = stage.toString();
    const QString reasonText = reason.toString();
    if (!listed(kStageValues, stageText) || !listed(kReasonValues, reasonText))
        return {};
    // Compare as a signed 64-bit value only when it fits; a huge unsigned value is out of range.
    if (ms.typeId() == QMetaType::ULongLong && ms.toULongLong() > uint64_t(kMaxExtractMs))
        return {};
    const qlonglong millis = ms.toLongLong();
    if (millis < 0 || millis > kMaxExtractMs)
        return {};
    if (!pairAllowed(stageText, reasonText))
        return {};
    return {
        {QStringLiteral("extractStage"), stageText},
        {QStringLiteral("extractReason"), reasonText},
        {QStringLiteral("extractMs"), millis},
    };
}

ExtractionObservation::ExtractionObservation(std::shared_ptr<ExtractProgress> progress, Clock &clock)
    : _progress(std::move(progress)), _clock(&clock), _startedMs(clock.monotonicMs())
{
}

void ExtractionObservation::setStage(ExtractStage stage)
{
    _stage = stage;
    if (_progress)
        _progress->enter(extractStageValue(stage));
}

std::exception_ptr ExtractionObservation::generated(std::exception_ptr error, ExtractReason reason)
{
    _generated.push_back({error, {_stage, reason}});
    return error;
}

std::optional<std::pair<ExtractStage, ExtractReason>> ExtractionObservation::classified(const std::exception_ptr &error) const
{
    for (const auto &[made, pair] : _generated) {
        if (made == error)
            return pair;
    }
    return std::nullopt;
}

void ExtractionObservation::accept(const std::exception_ptr &error)
{
    if (!error || _diagnostic || isCancellation(error))
        return;
    const auto made = classified(error);
    const std::optional<ExtractReason> reason = made ? std::optional(made->second) : std::nullopt;
    const bool unwritable = pcmOutputFailed && reason == ExtractReason::missingPcm;
    const bool endNoData = !unwritable && reachedEnd && reason == ExtractReason::missingPcm;
    std::optional<QString> nativeCode;
    if (reason == ExtractReason::nativeError && nativeCategory)
        nativeCode = QStringLiteral("native_") + *nativeCategory;
    const std::optional<QString> platformCode = platformErrorCode(error);

    ExtractDiagnostic d;
    d.stage = made ? made->first : _stage;
    d.reason = reason.value_or(ExtractReason::exception);
    d.extractMs = std::clamp<int64_t>(_clock->monotonicMs() - _startedMs, 0, kMaxExtractMs);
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
    return log.prefix == QLatin1String("file") || log.prefix == QLatin1String("vd") ||
           log.prefix == QLatin1String("cplayer") || log.prefix == QLatin1String("stream");
}

bool isAudioDecodeErrorLog(const PlayerLogMessage &log)
{
    return log.level == QLatin1String("error") && log.prefix == QLatin1String("ad");
}

QString extractErrorCategory(const QString &text, const std::optional<QString> &prefix)
{
    const QString category = mpvErrorCategory(text, prefix);
    if (category == QLatin1String("video_codec_unsupported") || category == QLatin1String("video_decode_error"))
        return QStringLiteral("audio_") + category.mid(6);
    return category;
}

QString safeNativeLogText(const QString &text)
{
    static const QRegularExpression url(QStringLiteral("[A-Za-z][A-Za-z0-9+.\\-]*://[^" VX_WS "'\"<>]*"));
    static const QRegularExpression path(QStringLiteral("[^" VX_WS "'\":,]*/[^" VX_WS "'\":,]*"));
    static const QRegularExpression query(QStringLiteral("[?&;]?[A-Za-z0-9_.\\-]+=[^" VX_WS "'\"&;]*"));
    static const QRegularExpression spaces(QStringLiteral("[" VX_WS "]+"));
    QString masked = text;
    masked.replace(url, QStringLiteral("<url>"));
    masked.replace(path, QStringLiteral("<path>"));
    masked.replace(query, QStringLiteral("<query>"));
    masked.replace(spaces, QStringLiteral(" "));
    masked = trimEcma(masked);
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
    static const QRegularExpression safe(QStringLiteral("^[A-Za-z0-9_/\\-]{1,40}$"));
    return safe.match(prefix).hasMatch() ? prefix : QStringLiteral("unknown");
}

QString safeNativeLogLevel(const QString &level)
{
    static const std::array<const char *, 6> kLevels = {"fatal", "error", "warn", "info", "debug", "trace"};
    return listed(kLevels, level) ? level : QStringLiteral("unknown");
}

#undef VX_WS

} // namespace vx
