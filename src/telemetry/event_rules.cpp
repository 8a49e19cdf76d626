/*
 * Cuts the property list of an event down to what may be sent. An unlisted event gives nothing;
 * otherwise the list is reduced to allowed names with sendable values, repeated names are merged,
 * and rules chosen by event name remove values that are malformed or lack the companion that gives
 * them meaning. The rules share one Props and read what earlier rules left in it, so their order
 * matters: removing one property can take its dependents with it. Extraction facts are the
 * exception, being rebuilt from the caller's unreduced list.
 */
#include "src/telemetry/event_rules.h"

#include "base/extract_facts.h"
#include "base/meta_type.h"
#include "src/telemetry/page_facts.h"

#include <QHash>
#include <QRegularExpression>

#include <cmath>
#include <initializer_list>
#include <limits>

namespace vx {

namespace {

// Maps an event name to the property names it may carry, built once on first use. Listing a name
// is enough for any sendable value to pass unless a rule below narrows it, so a new property with
// a fixed set of values needs both an entry here and a rule.
const QHash<QString, QStringList> &allowList()
{
    static const QHash<QString, QStringList> table = {
        {"identity_init",
         {"kind", "scope", "source", "availability", "primaryAvailability", "failureCode", "elapsedMs"}},
        {"app_open", {"firstRun", "updated", "updateVia", "osVersion", "locale", "installType", "proxy"}},
        {"app_login",
         {"result", "reason", "ms", "flow", "loopStage", "loopOpenMs", "loopHits", "failStep", "serverError",
          "exchangeRetries"}},
        {"app_login_resume", {"source", "outcome", "ms"}},
        {"app_video_open",
         {"source", "via", "container", "siteHost", "afterLogin", "sizeMiB", "durationSec", "videoCodec", "audioCodec",
          "contentKind", "nameScript", "contentRules"}},
        {"app_playback_failed",
         {"source", "stage", "container", "errorName", "durationKnown", "siteHost", "videoCodec", "audioCodec",
          "sizeMiB", "fileHeaderKind", "fileMagic", "fileExt", "fileOrigin", "backgroundMs", "gatewayRebound",
          "recovery", "recoveryStage", "recoveryStatus"}},
        {"app_translate_start", {"source", "auto", "attempt", "mediaRef"}},
        {"app_first_cue",
         {"source", "ms", "attempt", "backgroundMs", "firstWindowMs", "extractMs", "submitMs", "windowMs",
          "jumpsBeforeCue", "resultToCueMs", "cueAheadMs", "waitMs"}},
        {"app_contentful_cue", {"source", "ms", "attempt", "backgroundMs"}},
        {"app_prep_failed",
         {"source", "attempt", "code", "ms", "prepReason", "siteHost", "windowStart", "extractStage", "extractReason",
          "extractMs", "errorName", "errorFp"}},
        {"app_window_failed",
         {"source", "attempt", "code", "beforeCue", "windowStart", "siteHost", "extractStage", "extractReason",
          "extractMs", "errorName", "errorFp"}},
        {"app_translate_abandon",
         {"source", "attempt", "phase", "reason", "ms", "siteHost", "windowPhase", "windowMs", "windowPhaseMs",
          "windowCode", "extractStep", "extractStepMs", "extractHolder", "extractReadSec", "extractTries",
          "extractLastReason"}},
        {"app_viewing",
         {"source",         "attempt",      "trigger",        "endReason",       "elapsedMs",    "eligibleMs",
          "waitMs",         "stallMs",      "playedSeconds",  "captionSeconds",  "seeks",        "seekRecovered",
          "seekRecoveryMs", "seekCharged",  "windows",        "prefetchLeadSec", "extractMsP50", "extractMsMax",
          "encodeMsP50",    "encodeMsMax",  "uploadMsP50",    "uploadMsMax",     "jobMsP50",     "jobMsMax",
          "uploadKiBP50",   "uploadKiBMax", "cues",           "caption",         "playback",     "maxWaitMs",
          "firstWaitMs",    "seekWaitMs",   "firstWaitPhase", "seekWaitPhase",   "playWaitPhase"}},
        {"app_playback",
         {"source",
          "open",
          "via",
          "trigger",
          "endReason",
          "elapsedMs",
          "playedSeconds",
          "translatedSeconds",
          "seeks",
          "translated",
          "openStage",
          "openTransport",
          "openStatus",
          "openUpstreamOk",
          "openUpstreamFailed",
          "openServedKiB",
          "openFirstByteMs",
          "stallState",
          "stallVideo",
          "stallAudio",
          "stallHwdec",
          "stallError",
          "stallPositionSec",
          "stallForeground"}},
        {"app_control", {"action", "option", "source", "attempt", "level", "choice"}},
        {"app_subtitle_export", {"format", "mode", "result", "offset", "source"}},
        {"app_whole_video", {"action", "windows"}},
        {"app_fullscreen", {"via"}},
        {"app_situation_notice", {"id", "action", "copySource", "source"}},
        {"app_review_prompt", {"result", "cause", "surface"}},
        {"app_acquisition_survey", {"step", "trigger", "action", "code", "status"}},
        {"update_notice_shown", {"targetVersion", "required", "trigger", "code"}},
        {"update_notice_download_click", {"targetVersion", "required", "trigger", "code"}},
        {"update_notice_ignored", {"targetVersion"}},
        {"app_announcement", {"id", "action"}},
        {"app_activation", {"step", "hours"}},
        {"app_crash", {"code", "module", "report", "crashVersion", "uptimeSec"}},
        {"app_telemetry_send", {"result", "cause", "events"}},
    };
    return table;
}

// One hour in milliseconds.
constexpr int64_t kMaxEventMs = 3'600'000;
// Ten TiB counted in MiB: 10 * 1024 * 1024.
constexpr int64_t kMaxLocalSizeMiB = 10'485'760;
constexpr int64_t kMaxWindowStartSec = 864'000; // ten days
constexpr int64_t kWindowSeconds = 30;
// One day in seconds.
constexpr int64_t kMaxExtractReadSec = 86'400;
constexpr int64_t kMaxExtractTries = 100;

// The integer value when `value` holds an integer that fits in 64 signed bits.
std::optional<int64_t> integerOf(const QVariant *value)
{
    if (!value || !isIntegerMetaType(value->typeId()))
        return std::nullopt;
    // An unsigned value above the signed maximum would turn negative in toLongLong(), so it is
    // refused first. ULong is checked as well because it is 64 bits wide on some platforms.
    if ((value->typeId() == QMetaType::ULongLong || value->typeId() == QMetaType::ULong)
        && value->toULongLong() > uint64_t(std::numeric_limits<int64_t>::max()))
        return std::nullopt;
    return value->toLongLong();
}

// Both ends are included. A missing value fails, and so does a real such as 5.0, because only
// integer types count.
bool integerIn(const QVariant *value, int64_t low, int64_t high)
{
    const auto n = integerOf(value);
    return n && *n >= low && *n <= high;
}

// Accepts only a variant that really holds a QString. Without the type check, toString() would
// turn numbers and booleans into text that could then match a word list.
std::optional<QString> textOf(const QVariant *value)
{
    if (!value || value->typeId() != QMetaType::QString)
        return std::nullopt;
    return value->toString();
}

bool textIs(const QVariant *value, const char *word)
{
    const auto text = textOf(value);
    return text && *text == QLatin1String(word);
}

bool textIn(const QVariant *value, std::initializer_list<const char *> words)
{
    const auto text = textOf(value);
    if (!text)
        return false;
    for (const char *word : words) {
        if (*text == QLatin1String(word))
            return true;
    }
    return false;
}

// hasMatch() is also true for a match inside a longer text, so a pattern passed here must anchor
// both of its ends.
bool textMatches(const QVariant *value, const QRegularExpression &pattern)
{
    const auto text = textOf(value);
    return text && pattern.match(*text).hasMatch();
}

// The reduced property map the rules work on: ordered, one entry per key.
class Props {
public:
    explicit Props(MetricProps entries) : _entries(std::move(entries)) {}

    // The pointer aims into the entry list, so remove() and append() can invalidate it. The rules
    // therefore look a property up again for each check instead of keeping the pointer.
    const QVariant *get(const QString &key) const
    {
        for (const auto &[name, value] : _entries) {
            if (name == key)
                return &value;
        }
        return nullptr;
    }
    const QVariant *get(const char *key) const { return get(QString::fromLatin1(key)); }
    bool has(const char *key) const { return get(key) != nullptr; }

    void remove(const char *key)
    {
        const QString name = QString::fromLatin1(key);
        _entries.removeIf([&name](const auto &entry) { return entry.first == name; });
    }
    void removeAll(std::initializer_list<const char *> keys)
    {
        for (const char *key : keys)
            remove(key);
    }
    // Keeps `key` only when `condition` holds (a missing key stays missing).
    void keepIf(const char *key, bool condition)
    {
        if (!condition)
            remove(key);
    }
    // Does not look for an existing entry. The caller must have removed the key first, or the list
    // would hold it twice and get() would find only the older value.
    void append(const QString &key, const QVariant &value) { _entries.append({key, value}); }

    // Moves the list out, so this must be the last call on the object.
    MetricProps take() { return std::move(_entries); }

private:
    MetricProps _entries;
};

// Gives null when the name is absent. The pointer aims into `raw` and is good only while that list
// is unchanged.
const QVariant *rawValue(const MetricProps &raw, const char *key)
{
    const QString name = QString::fromLatin1(key);
    const QVariant *found = nullptr;
    for (const auto &[k, v] : raw) {
        if (k == name)
            found = &v; // a later entry of the same name wins, as it would in a map
    }
    return found;
}

constexpr std::initializer_list<const char *> kExtractReasons
    = {"native_error", "exception", "timeout", "missing_pcm", "short_pcm", "no_audio", "file_missing"};

// A host stays only if pageSiteHost() gives back exactly the same text for an https address built
// from it. A value that the function would change is dropped, not corrected, and so is one that is
// not text.
void siteHostRule(const QString &name, Props &p)
{
    if (const auto host = textOf(p.get("siteHost"))) {
        if (pageSiteHost(QStringLiteral("https://") + *host) != *host)
            p.remove("siteHost");
    } else {
        p.remove("siteHost");
    }
    // For these events even a well-formed host needs a web source: an app_prep_failed whose source
    // is "local" loses its siteHost.
    static const QStringList webOnly
        = {"app_video_open", "app_playback_failed", "app_prep_failed", "app_window_failed", "app_translate_abandon"};
    if (webOnly.contains(name))
        p.keepIf("siteHost", textIn(p.get("source"), {"web_page", "app_player"}));
}

void localFileFactsRule(Props &p)
{
    // Facts about a file on this machine mean nothing (and may say too much) for a web source.
    if (!textIs(p.get("source"), "local"))
        p.removeAll({"sizeMiB", "durationSec", "videoCodec", "audioCodec", "fileHeaderKind", "fileMagic", "fileExt",
                     "fileOrigin"});
}

// Handles two separate groups: the recovery facts need the source "app_player", the file facts
// need "local". The early return leaves no file fact unchecked, because localFileFactsRule() has
// already removed them for other sources; it has to run first.
void playbackFailedRule(Props &p)
{
    if (!textIs(p.get("source"), "app_player"))
        p.removeAll({"backgroundMs", "gatewayRebound", "recovery", "recoveryStage", "recoveryStatus"});
    if (!textIs(p.get("source"), "local"))
        return;
    p.keepIf("sizeMiB", integerIn(p.get("sizeMiB"), 0, kMaxLocalSizeMiB));
    p.keepIf("fileHeaderKind",
             textIn(p.get("fileHeaderKind"),
                    {"ebml",      "isobmff", "avi",  "html",       "zero_prefix", "asf",        "flv",     "mpeg_ps",
                     "realmedia", "mpegts",  "m2ts", "mpeg_es",    "riff_wave",   "riff_other", "ogg",     "mxf",
                     "dv",        "id3",     "flac", "mpeg_audio", "qt_atom",     "image",      "archive", "unknown"}));
    // One to eight bytes as pairs of lower-case hex digits: "00ff10" passes as three pairs, "00f"
    // fails on its odd digit. The end is marked with \z because $ would also accept a trailing
    // line break.
    static const QRegularExpression magic(QStringLiteral("^(?:[0-9a-f]{2}){1,8}\\z"));
    // The leading bytes go out only when the header kind is "unknown", and the extension below
    // only when the container is "other", that is, when the broader label says little by itself.
    p.keepIf("fileMagic", textIs(p.get("fileHeaderKind"), "unknown") && textMatches(p.get("fileMagic"), magic));
    static const QRegularExpression extension(QStringLiteral("^(?:[a-z0-9]{1,5}|none)\\z"));
    p.keepIf("fileExt", textIs(p.get("container"), "other") && textMatches(p.get("fileExt"), extension));
    p.keepIf("fileOrigin", textIn(p.get("fileOrigin"), {"app", "icloud", "provider", "content", "path"}));
}

void failureRules(const QString &name, Props &p, const MetricProps &raw)
{
    // A prepReason explains only the code "source_changed"; beside any other code it is removed,
    // even when its own value is on the list.
    if (name == QLatin1String("app_prep_failed"))
        p.keepIf("prepReason",
                 textIs(p.get("code"), "source_changed")
                     && textIn(p.get("prepReason"),
                               {"no_video", "drm", "ad", "binding_mismatch", "request_stale", "page_changed",
                                "bridge_unavailable"}));
    // Derived from what the caller handed in, so a fact the value filter let through on its own
    // never travels without the two that make it meaningful.
    p.removeAll({"extractStage", "extractReason", "extractMs"});
    // An invalid QVariant stands for a fact the caller did not give, so the projection gets three
    // arguments in each case.
    const auto missing = QVariant();
    const QVariant *stage = rawValue(raw, "extractStage");
    const QVariant *reason = rawValue(raw, "extractReason");
    const QVariant *ms = rawValue(raw, "extractMs");
    for (const auto &[key, value] :
         projectExtractFacts(stage ? *stage : missing, reason ? *reason : missing, ms ? *ms : missing))
        p.append(key, value);
    const auto start = integerOf(p.get("windowStart"));
    // A start must lie on a 30-second step, both limits included: 90 passes, 95 leaves a remainder
    // of 5 and is dropped, and 864000 still passes.
    p.keepIf("windowStart", start && *start >= 0 && *start <= kMaxWindowStartSec && *start % kWindowSeconds == 0);
}

// Checks a chain in which each link needs the one before: windowPhase, then windowMs, then
// windowPhaseMs, then extractStepMs. With ms 5000, the values 3000, 1000 and 400 all stay while
// the phase is "extracting". If windowMs were 6000 it would exceed ms and be removed, and the two
// shorter times would fall with it. Moving a check above the one it depends on would let through
// values that have no valid parent.
void abandonRules(Props &p)
{
    p.keepIf("windowPhase",
             textIn(p.get("phase"), {"prep", "wait"})
                 && textIn(p.get("windowPhase"),
                           {"lookup", "extracting", "submitting", "waiting", "ready", "no_speech", "gap", "failed"}));
    // Has to come before the dereferences in the conditions below: integerOf() is empty for a
    // missing or non-integer value, and the short-circuit keeps it from being dereferenced then.
    const auto validMs = [&p](const char *key) { return integerIn(p.get(key), 0, kMaxEventMs); };
    p.keepIf("windowMs",
             p.has("windowPhase") && validMs("ms") && validMs("windowMs")
                 && *integerOf(p.get("ms")) >= *integerOf(p.get("windowMs")));
    p.keepIf("windowPhaseMs",
             p.has("windowMs") && validMs("windowPhaseMs")
                 && *integerOf(p.get("windowPhaseMs")) <= *integerOf(p.get("windowMs")));
    // The code only has to be text; its value is not compared with a list.
    p.keepIf("windowCode", textIs(p.get("windowPhase"), "failed") && textOf(p.get("windowCode")).has_value());

    // The remaining facts describe an extraction under way, so in any other window phase, or
    // without a valid one, they go together.
    if (!textIs(p.get("windowPhase"), "extracting")) {
        p.removeAll(
            {"extractStep", "extractStepMs", "extractHolder", "extractReadSec", "extractTries", "extractLastReason"});
        return;
    }
    p.keepIf(
        "extractStep",
        textIn(p.get("extractStep"), {"queued", "plan", "create", "setup", "open", "drain", "cleanup", "read_pcm"}));
    // Needs no upper limit of its own: windowPhaseMs has passed its range check if it is still
    // present, and the step may not be longer than that.
    const auto stepMs = integerOf(p.get("extractStepMs"));
    const auto phaseMs = integerOf(p.get("windowPhaseMs"));
    p.keepIf("extractStepMs", p.has("extractStep") && stepMs && *stepMs >= 0 && phaseMs && *phaseMs >= *stepMs);
    // A holder is meaningful only while the step waits in the queue, as the read position below is
    // only for "drain".
    p.keepIf("extractHolder",
             textIs(p.get("extractStep"), "queued")
                 && textIn(p.get("extractHolder"), {"whole", "playback", "other", "none"}));
    p.keepIf("extractReadSec",
             textIs(p.get("extractStep"), "drain") && integerIn(p.get("extractReadSec"), 0, kMaxExtractReadSec));
    p.keepIf("extractTries", integerIn(p.get("extractTries"), 0, kMaxExtractTries));
    // A last reason needs at least one try. With extractTries at 0 the count itself stays, but the
    // reason is removed.
    p.keepIf("extractLastReason",
             integerIn(p.get("extractTries"), 1, kMaxExtractTries)
                 && textIn(p.get("extractLastReason"), kExtractReasons));
}

} // namespace

std::optional<QStringList> allowedEventProperties(const QString &name)
{
    const auto &table = allowList();
    const auto it = table.find(name);
    if (it == table.end())
        return std::nullopt;
    return *it;
}

// Lists, maps, byte arrays and invalid variants are refused along with NaN and the infinities.
bool isSendableEventValue(const QVariant &value)
{
    const int type = value.typeId();
    if (type == QMetaType::QString || type == QMetaType::Bool || isIntegerMetaType(type))
        return true;
    if (type == QMetaType::Double || type == QMetaType::Float)
        return std::isfinite(value.toDouble());
    return false;
}

std::optional<MetricProps> acceptEventProperties(const QString &name, const MetricProps &properties)
{
    const auto &table = allowList();
    const auto allowed = table.find(name);
    if (allowed == table.end())
        return std::nullopt;

    MetricProps reduced;
    for (const auto &[key, value] : properties) {
        if (!allowed->contains(key) || !isSendableEventValue(value))
            continue;
        // A repeated name keeps its first position and takes its last sendable value: a=1, b=2,
        // a=3 becomes a=3, b=2. A later repeat with an unsendable value was skipped above, so it
        // does not erase the earlier one.
        auto existing
            = std::find_if(reduced.begin(), reduced.end(), [&key](const auto &entry) { return entry.first == key; });
        if (existing != reduced.end())
            existing->second = value;
        else
            reduced.append({key, value});
    }
    Props p(std::move(reduced));

    if (name == QLatin1String("app_login_resume")) {
        // This is the one rule that drops a whole event; the others only remove properties from
        // it.
        if (!textIn(p.get("outcome"), {"continued", "background", "page_changed", "not_started", "left"}))
            return std::nullopt;
        p.keepIf("ms", integerIn(p.get("ms"), 0, kMaxEventMs));
    }
    // Runs for every event, and has no effect where siteHost is not on the allow-list.
    siteHostRule(name, p);
    if (name == QLatin1String("app_video_open") || name == QLatin1String("app_playback_failed"))
        localFileFactsRule(p);
    if (name == QLatin1String("app_video_open")) {
        // A local source opened through "sample" loses the content facts here, yet it keeps its
        // size, duration and codecs, because localFileFactsRule() looks at the source alone.
        const bool localFile = textIs(p.get("source"), "local") && !textIs(p.get("via"), "sample");
        if (!localFile)
            p.removeAll({"contentKind", "nameScript", "contentRules"});
    }
    if (name == QLatin1String("app_playback_failed"))
        playbackFailedRule(p);
    // Passes the caller's own list too, since the extraction facts are derived from the values
    // before filtering.
    if (name == QLatin1String("app_prep_failed") || name == QLatin1String("app_window_failed"))
        failureRules(name, p, properties);
    if (name == QLatin1String("app_translate_abandon"))
        abandonRules(p);
    // The list may be empty. That still means an accepted event, unlike the empty optional
    // returned for a refused one.
    return p.take();
}

} // namespace vx
