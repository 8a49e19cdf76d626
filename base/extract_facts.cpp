/*
 * Maps the extraction enums to words and filters raw property values down to a triple fit to
 * report. The enum functions index the tables by enumerator value, so table order must follow the
 * enum order. The projection works on the wire words instead: it checks types first, then known
 * words, the range of the milliseconds and last whether stage and reason go together. One failed
 * check drops all three facts.
 */
#include "base/extract_facts.h"

#include "base/meta_type.h"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace vx {

namespace {

// The wire words and the text names differ only where an enumerator has two words, as in
// "read_pcm" and "readPcm". A new enumerator needs an entry at the same position in both tables,
// since the lookups have no bounds check.
constexpr std::array<const char *, 6> kStageValues = {"create", "setup", "open", "drain", "cleanup", "read_pcm"};
constexpr std::array<const char *, 6> kStageNames = {"create", "setup", "open", "drain", "cleanup", "readPcm"};
constexpr std::array<const char *, 7> kReasonValues
    = {"native_error", "exception", "timeout", "missing_pcm", "short_pcm", "no_audio", "file_missing"};
constexpr std::array<const char *, 7> kReasonNames
    = {"nativeError", "exception", "timeout", "missingPcm", "shortPcm", "noAudio", "fileMissing"};

// A reason only makes sense at the stages where the extractor can raise it.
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
    // "exception" is accepted at every stage and is the only reason allowed at "create". A reason
    // added to the tables without a rule here is refused everywhere.
    return reason == QLatin1String("exception");
}

template<size_t N>
bool listed(const std::array<const char *, N> &names, const QString &value)
{
    return std::any_of(names.begin(), names.end(), [&value](const char *n) { return value == QLatin1String(n); });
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

MetricProps projectExtractFacts(const QVariant &stage, const QVariant &reason, const QVariant &ms)
{
    // The types are tested before converting because QVariant would also turn text such as "12"
    // into a number.
    if (stage.typeId() != QMetaType::QString || reason.typeId() != QMetaType::QString || !isIntegerMetaType(ms.typeId()))
        return {};
    const QString stageText = stage.toString();
    const QString reasonText = reason.toString();
    if (!listed(kStageValues, stageText) || !listed(kReasonValues, reasonText))
        return {};
    // Compare as a signed 64-bit value only when it fits; a huge unsigned value is out of range.
    if ((ms.typeId() == QMetaType::ULongLong || ms.typeId() == QMetaType::ULong)
        && ms.toULongLong() > uint64_t(kMaxExtractMs))
        return {};
    const qlonglong millis = ms.toLongLong();
    // Both ends are included: 0 and 3600000 pass, 3600001 does not.
    if (millis < 0 || millis > kMaxExtractMs)
        return {};
    // For example, "timeout" at "open" passes, while "timeout" at "read_pcm" yields nothing
    // although both words are known.
    if (!pairAllowed(stageText, reasonText))
        return {};
    return {
        {QStringLiteral("extractStage"), stageText},
        {QStringLiteral("extractReason"), reasonText},
        {QStringLiteral("extractMs"), millis},
    };
}

} // namespace vx
