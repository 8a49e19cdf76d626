/*
 * Turns analytics events into changes of the message state, using a small map that ties an attempt
 * id to a site and a media reference. noteAttemptStarted() supplies the site and
 * app_translate_start the media, in either order; later failure and cue events look the attempt up
 * to learn what they belong to. Event properties are read strictly by type, so a value of the
 * wrong type counts as absent. The map is changed in place, while the message state is replaced by
 * a new one.
 */
#include "src/messages/failure_memory.h"

#include <QVariant>

#include <limits>

namespace vx {

namespace {

const QVariant *prop(const MetricProps &props, const char *key)
{
    const QLatin1StringView name(key);
    for (const auto &[k, v] : props)
        if (k == name)
            return &v;
    return nullptr;
}

std::optional<QString> textProp(const MetricProps &props, const char *key)
{
    const QVariant *value = prop(props, key);
    if (!value || value->typeId() != QMetaType::QString)
        return std::nullopt;
    return value->toString();
}

std::optional<int64_t> integerProp(const MetricProps &props, const char *key)
{
    const QVariant *value = prop(props, key);
    if (!value)
        return std::nullopt;
    switch (value->typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Long:
    case QMetaType::Short:
        return value->toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::UShort:
        return int64_t(value->toULongLong());
    case QMetaType::ULongLong:
        // Above the signed range the cast would wrap: 9223372036854775808 would come out as the
        // lowest negative number.
        if (value->toULongLong() > uint64_t(std::numeric_limits<int64_t>::max()))
            return std::nullopt;
        return int64_t(value->toULongLong());
    default:
        return std::nullopt;
    }
}

} // namespace

// The pointer leads into the vector, so the next set() may leave it dangling; copy what is needed
// first.
const AttemptEntry *AttemptMap::find(const QString &attempt) const
{
    for (const auto &entry : _entries)
        if (entry.first == attempt)
            return &entry.second;
    return nullptr;
}

// Place follows first insertion, not last use: in a full map an attempt updated a moment ago is
// still the next to go if it was added first.
void AttemptMap::set(const QString &attempt, AttemptEntry entry)
{
    for (auto &existing : _entries) {
        if (existing.first == attempt) {
            existing.second = std::move(entry);
            return;
        }
    }
    _entries.emplace_back(attempt, std::move(entry));
    while (_entries.size() > size_t(kMaxTrackedAttempts))
        _entries.erase(_entries.begin());
}

void noteAttemptStarted(AttemptMap &attempts, const QString &attempt, const std::optional<QString> &source,
                        const std::optional<QString> &siteHost)
{
    const AttemptEntry *old = attempts.find(attempt);
    // Copied before set() touches the entries, and carried over so that a media reference which
    // came first is not lost.
    std::optional<QString> mediaRef = old ? old->mediaRef : std::nullopt;
    attempts.set(attempt, {hostOfSource(source, siteHost), std::move(mediaRef)});
}

MessageStatePtr observeEvent(AttemptMap &attempts, const MessageStatePtr &state, const QString &name,
                             const MetricProps &props, const ObserveContext &context)
{
    const std::optional<QString> attempt = textProp(props, "attempt");
    const std::optional<QString> source = textProp(props, "source");
    if (name == QLatin1String("app_translate_start")) {
        const std::optional<QString> mediaRef = textProp(props, "mediaRef");
        if (attempt && mediaRef && !mediaRef->isEmpty()) {
            const AttemptEntry *old = attempts.find(*attempt);
            // A host already noted may rest on a site host, which is not read here; without an
            // entry the result is "local" or "web".
            QString host = old ? old->host : hostOfSource(source, std::nullopt);
            attempts.set(*attempt, {std::move(host), *mediaRef});
        }
        return state;
    }
    if (name == QLatin1String("app_prep_failed") || name == QLatin1String("app_window_failed")) {
        const AttemptEntry *entry = attempt ? attempts.find(*attempt) : nullptr;
        QString host;
        if (source == QStringLiteral("local"))
            host = QStringLiteral("local");
        else if (const auto siteHost = textProp(props, "siteHost"))
            host = issueHostForDomain(siteHost);
        else if (entry)
            host = entry->host;
        else
            host = hostOfSource(source, std::nullopt);
        const std::optional<QString> code = textProp(props, "code");
        // Failures met while the user looks elsewhere say little about what they saw.
        if (!code || !context.foreground)
            return state;
        // Without a known media reference the attempt id stands in, so "a7" gives
        // "app-attempt:a7"; with neither, the reference stays empty and recordFailure() drops the
        // record.
        QString mediaRef;
        if (entry && entry->mediaRef)
            mediaRef = *entry->mediaRef;
        else if (attempt)
            mediaRef = QStringLiteral("app-attempt:") + *attempt;
        FailureRecord record;
        record.code = *code;
        record.host = host;
        record.at = context.nowMs;
        record.mediaRef = mediaRef;
        record.clientVer = context.clientVersion;
        if (name == QLatin1String("app_window_failed"))
            record.windowStart = integerProp(props, "windowStart");
        record.detail = failureDetail(props);
        return recordFailure(state, std::move(record), context.frequency, context.nowMs);
    }
    if (name == QLatin1String("app_first_cue") || name == QLatin1String("app_contentful_cue")) {
        const AttemptEntry *entry = attempt ? attempts.find(*attempt) : nullptr;
        // A success needs the real media reference; the attempt id is no substitute here, and the
        // foreground is not asked about.
        if (entry && entry->mediaRef)
            return recordSuccess(state, context.frequency, entry->host, *entry->mediaRef, context.nowMs);
    }
    return state;
}

} // namespace vx
