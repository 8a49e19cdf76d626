/*
 * Turns a window request into ordered query parameters and the service's JSON replies into checked
 * values. On the way out the media id is tested before any parameter is built. On the way in, the
 * small member readers treat null as absent and throw ServiceProtocolError for a wrong type, and
 * LookupResult relies on Job::fromJson, so one malformed job fails the whole lookup. A single
 * status table serves the wire texts in both directions as well as the printable names.
 */
#include "protocol/window_query.h"

#include "base/json.h"
#include "base/number_format.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace vx {

namespace {

// Whole doubles below this limit are exact and fit int64_t, so the cast in formatSeconds loses
// nothing.
constexpr double kWholeDigitsLimit = 1e15;
constexpr char kRefusedMediaIdPrefix[] = "vx-vod-";

struct StatusText {
    JobStatus status;
    const char *wire;
    const char *member;
};

// The wire text and the member name differ in one row, no_speech against noSpeech. A status
// without a row here would print as an empty text and be refused as unknown when parsed.
constexpr StatusText kStatusTexts[] = {
    {JobStatus::pending, "pending", "pending"}, {JobStatus::running, "running", "running"},
    {JobStatus::done, "done", "done"},          {JobStatus::noSpeech, "no_speech", "noSpeech"},
    {JobStatus::failed, "failed", "failed"},    {JobStatus::expired, "expired", "expired"},
};

[[noreturn]] void fault(const std::string &what)
{
    throw ServiceProtocolError(what);
}

// A member that must have a given type when present; JSON null counts as absent.
const Json *member(const Json &object, const char *key)
{
    // On a JSON value that is not an object, find returns end(), so such a reply reads as having
    // no members instead of raising an error here.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

std::optional<QString> optionalString(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (!value)
        return std::nullopt;
    // The type test has to come before get_ref, which would otherwise throw the JSON library's own
    // exception instead of ServiceProtocolError.
    if (!value->is_string())
        fault(std::string("reply member \"") + key + "\" is not a string");
    return fromStd(value->get_ref<const std::string &>());
}

QString requiredString(const Json &object, const char *key)
{
    auto value = optionalString(object, key);
    if (!value)
        fault(std::string("reply member \"") + key + "\" is missing");
    return *value;
}

// Checks the type and discards the value: a number or an absent member passes, a text such as "30"
// is a fault.
void optionalNumber(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (value && !value->is_number())
        fault(std::string("reply member \"") + key + "\" is not a number");
}

JobStatus parseStatus(const QString &text)
{
    const auto status = jobStatusFromWire(text);
    if (!status)
        fault("unknown job status: " + toStd(text));
    return *status;
}

} // namespace

QString formatSeconds(double seconds)
{
    if (!std::isfinite(seconds))
        throw std::invalid_argument("seconds must be finite");
    // 30.0 equals its truncation and prints as "30"; 30.5 does not and goes to formatNumber.
    if (seconds == std::trunc(seconds) && std::fabs(seconds) < kWholeDigitsLimit)
        return QString::number(int64_t(seconds)); // also turns -0 into "0"
    return formatNumber(seconds);
}

InvalidMediaIdentity::InvalidMediaIdentity() : std::invalid_argument("media_identity_invalid")
{}

void checkWindowMediaId(const QString &mediaId)
{
    // Skipping the blanks first means "  VX-VOD-1" is refused like "vx-vod-1". For an empty or
    // all-blank id, i ends at size(), the slice is empty and the id passes this check.
    qsizetype i = 0;
    while (i < mediaId.size() && mediaId.at(i).isSpace())
        ++i;
    if (QStringView(mediaId).sliced(i).startsWith(QLatin1String(kRefusedMediaIdPrefix), Qt::CaseInsensitive))
        throw InvalidMediaIdentity();
}

QList<QPair<QString, QString>> WindowQuery::toParams() const
{
    checkWindowMediaId(mediaId);
    QList<QPair<QString, QString>> params;
    params.reserve(6);
    params.append({QStringLiteral("mediaId"), mediaId});
    params.append({QStringLiteral("rangeStart"), formatSeconds(double(range.rangeStart))});
    params.append({QStringLiteral("rangeEnd"), formatSeconds(range.rangeEnd)});
    params.append({QStringLiteral("duration"), formatSeconds(duration)});
    params.append({QStringLiteral("tgtLang"), tgtLang});
    if (srcLang)
        params.append({QStringLiteral("srcLang"), *srcLang});
    return params;
}

QString jobStatusWireText(JobStatus status)
{
    for (const auto &entry : kStatusTexts) {
        if (entry.status == status)
            return QString::fromLatin1(entry.wire);
    }
    return {};
}

std::optional<JobStatus> jobStatusFromWire(const QString &text)
{
    for (const auto &entry : kStatusTexts) {
        // The comparison is exact, so "Done" or "done " is not recognised and parseStatus reports
        // it as unknown.
        if (text == QLatin1String(entry.wire))
            return entry.status;
    }
    return std::nullopt;
}

QString toString(JobStatus status)
{
    for (const auto &entry : kStatusTexts) {
        if (entry.status == status)
            return QStringLiteral("JobStatus.") + QLatin1String(entry.member);
    }
    return {};
}

Job Job::fromJson(const Json &object)
{
    if (!object.is_object())
        fault("job is not an object");
    Job job;
    job.jobKey = requiredString(object, "jobKey");
    job.status = parseStatus(requiredString(object, "status"));
    // Absent or null cues leave the list empty, whatever the status says; the two are not checked
    // against each other.
    if (const Json *cues = member(object, "cues")) {
        if (!cues->is_array())
            fault("reply member \"cues\" is not an array");
        job.cues.reserve(cues->size());
        for (const Json &cue : *cues) {
            if (!cue.is_object())
                fault("a cue is not an object");
            // A cue's own error is rethrown as ServiceProtocolError, so callers meet one exception
            // type for a malformed cue and a malformed job alike. One bad cue discards the whole
            // job.
            try {
                job.cues.push_back(std::make_shared<const Cue>(Cue::fromJson(cue)));
            } catch (const MalformedCue &error) {
                fault(std::string("malformed cue: ") + error.what());
            }
        }
    }
    job.errorCode = optionalString(object, "errorCode");
    if (const Json *updated = member(object, "updatedAt")) {
        if (!updated->is_number())
            fault("reply member \"updatedAt\" is not a number");
        // Integer stamps are read as integers, because a double holds 53 significant bits and
        // would round large ones.
        if (updated->is_number_integer()) {
            // A value above INT64_MAX is stored as unsigned, and reading it as int64_t would turn
            // it negative.
            if (updated->is_number_unsigned() && updated->get<uint64_t>() > uint64_t(INT64_MAX))
                fault("reply member \"updatedAt\" is out of range");
            job.updatedAt = updated->get<int64_t>();
        } else {
            // Truncation goes toward zero, so 1700.9 becomes 1700. The bounds below lie just
            // inside the int64_t range of about 9.22e18, and the negated test also catches NaN,
            // for which both comparisons are false.
            const double value = std::trunc(updated->get<double>());
            // A stamp beyond 64 bits is no stamp: refuse it rather than overflow.
            if (!(value >= -9.2e18 && value <= 9.2e18))
                fault("reply member \"updatedAt\" is out of range");
            job.updatedAt = int64_t(value);
        }
    }
    // The results of these three calls are dropped on purpose: they make a member of the wrong
    // type fail the job although Job does not keep it.
    optionalString(object, "resultNotice");
    optionalNumber(object, "rangeStart");
    optionalNumber(object, "rangeEnd");
    return job;
}

LookupResult LookupResult::fromJson(const Json &reply)
{
    LookupResult result;
    if (const Json *job = member(reply, "job"))
        result.job = Job::fromJson(*job);
    const auto ready = reply.find("asrReady");
    // A missing, null or non-boolean asrReady reads as false instead of a fault, unlike the
    // members checked by the helpers above.
    result.asrReady = ready != reply.end() && ready->is_boolean() && ready->get<bool>();
    optionalString(reply, "resolvedMediaId");
    return result;
}

SubmitResult SubmitResult::fromJson(const Json &reply, int httpStatus)
{
    SubmitResult result;
    result.jobKey = requiredString(reply, "jobKey");
    // The status must be present and known, but it is not kept; callers get the key and whether
    // the job is new.
    parseStatus(requiredString(reply, "status"));
    optionalString(reply, "resolvedMediaId");
    result.created = httpStatus == 202;
    return result;
}

} // namespace vx
