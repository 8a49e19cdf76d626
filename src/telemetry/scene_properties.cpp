/*
 * Builds the ordered property object that reports one failure scene. sceneProperties is the entry
 * point: it gets the cause from sceneCause, the failure code from sceneFailureCode and an optional
 * stage from sceneExtractStage, then writes them between the context's own fields. The helpers
 * change nothing outside themselves, so the result depends on the arguments alone. A cause outside
 * the fixed cases is taken from the error only after isSafeCode has accepted its normalised form.
 */
#include "src/telemetry/scene_properties.h"

#include "base/exception_as.h"
#include "base/platform_error.h"
#include "protocol/request_errors.h"
#include "src/media/local_media.h"
#include "src/telemetry/error_facts.h"

#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <vector>

namespace vx {

namespace {

bool isSafeCode(const QString &code)
{
    // The pattern ends in \z because $ would also match before a final newline. An empty code, or
    // one of 65 characters, is refused too.
    static const QRegularExpression pattern(QStringLiteral("^[a-z0-9_]{1,64}\\z"));
    return pattern.match(code).hasMatch();
}

// The local-media reason of the error, when it is a local-media failure.
std::optional<QString> localMediaReason(const std::exception_ptr &error)
{
    if (const auto *e = exceptionAs<LocalMediaUnavailable>(error))
        return e->reason();
    return std::nullopt;
}

// The detail of a job-wait time-out of the service client.
std::optional<QString> jobWaitDetail(const std::exception_ptr &error)
{
    const auto *e = exceptionAs<VxApiException>(error);
    if (!e || e->code != QLatin1String(client_code::kJobWaitTimeout))
        return std::nullopt;
    // The client keeps why the wait ended in `reason`; `detail` is the transport's text.
    if (e->reason)
        return e->reason;
    return e->detail;
}

std::optional<QString> platformCodeRaw(const std::exception_ptr &error)
{
    if (const auto *e = exceptionAs<PlatformChannelError>(error))
        return e->code();
    return std::nullopt;
}

// "causeCode" and "causeMissing" of a scene.
struct SceneCause {
    QString code;
    QString missing;
};

// Settles the code first, then explains it in `missing`. A job-wait time-out whose reason is
// "Queue-Full" gives "queue_full" and "unlisted". With "queue full" the space fails isSafeCode, so
// the result is "unknown" and "platform_missing".
SceneCause sceneCause(const FailureSceneContext &context, const std::exception_ptr &error, const QString &stage,
                      const SceneDetails &details)
{
    // A global scene returns before the error or the caller's details are looked at.
    if (context.isGlobal())
        return {QStringLiteral("unknown"), QStringLiteral("unattributed")};
    QString causeCode = QStringLiteral("unknown");
    const std::optional<QString> mediaReason = localMediaReason(error);
    // The caller's code comes first, and its presence also turns off the search of the error
    // below, even when its value is "unknown".
    if (details.safeCauseCode) {
        causeCode = *details.safeCauseCode;
    } else if (context.operation == QLatin1String(scene_operation::kPlayerOpen) && stage == QLatin1String("open")
               && mediaReason
               && (*mediaReason == QLatin1String("missing") || *mediaReason == QLatin1String("denied")
                   || *mediaReason == QLatin1String("timeout"))) {
        // Reached for three reasons only, so "denied" gives "local_source_denied" with "none" as
        // missing. Any other media reason goes through the search below and ends up as "unlisted".
        causeCode = QStringLiteral("local_source_") + *mediaReason;
    }
    // A cause the table does not list, when the error itself names one.
    const std::optional<QString> platformCode = platformCodeRaw(error);
    std::optional<QString> unlisted;
    if (!details.safeCauseCode && causeCode == QLatin1String("unknown")) {
        // The first source present wins: job wait, platform code, media reason. When its text is
        // not a safe code, the later ones are not tried.
        std::optional<QString> raw;
        if (const std::optional<QString> detail = jobWaitDetail(error))
            raw = detail;
        else if (platformCode)
            raw = platformCode;
        else if (mediaReason)
            raw = QStringLiteral("local_source_") + *mediaReason;
        if (raw) {
            // Case and hyphens are the only differences repaired; any other character outside the
            // safe set rejects the whole text.
            QString normalised = raw->toLower().replace(QLatin1Char('-'), QLatin1Char('_'));
            if (isSafeCode(normalised))
                unlisted = std::move(normalised);
        }
    }
    SceneCause cause;
    cause.code = unlisted ? *unlisted : causeCode;
    // The caller's word overrides the derived ones. While the code is still "unknown", "unmapped"
    // says that the error carried a platform code or a media reason, and "platform_missing" that
    // it carried neither.
    if (details.safeCauseMissing)
        cause.missing = *details.safeCauseMissing;
    else if (unlisted)
        cause.missing = QStringLiteral("unlisted");
    else if (causeCode == QLatin1String("unknown"))
        cause.missing = (platformCode || mediaReason) ? QStringLiteral("unmapped") : QStringLiteral("platform_missing");
    else
        cause.missing = QStringLiteral("none");
    return cause;
}

QString sceneFailureCode(const FailureSceneContext &context, const SceneDetails &details)
{
    if (context.isGlobal())
        return QStringLiteral("unknown");
    // An empty or malformed code from the caller falls through to the fallbacks: "window_failed"
    // for the three operations below, "unknown" for the rest.
    if (isSafeCode(details.failureCode))
        return details.failureCode;
    if (context.operation == QLatin1String(scene_operation::kAudioExtract)
        || context.operation == QLatin1String(scene_operation::kTranslationWindow)
        || context.operation == QLatin1String(scene_operation::kWholeVideo))
        return QStringLiteral("window_failed");
    return QStringLiteral("unknown");
}

// The extraction stage a whole-video scene that failed in extraction names, when it is one of
// the extraction scene's stages.
std::optional<QString> sceneExtractStage(const FailureSceneContext &context, const QString &stage,
                                         const SceneDetails &details)
{
    if (context.operation != QLatin1String(scene_operation::kWholeVideo)
        || stage != QLatin1String(scene_stage::kTerminalExtract) || !details.extractStage)
        return std::nullopt;
    // The caller's stage is compared with the extraction scene's own list, so a name outside it
    // leaves the property out.
    const std::vector<QString> &extractStages = sceneStagesOf(QString::fromLatin1(scene_operation::kAudioExtract));
    if (std::find(extractStages.begin(), extractStages.end(), *details.extractStage) == extractStages.end())
        return std::nullopt;
    return details.extractStage;
}

} // namespace

OrderedJson sceneProperties(const FailureSceneContext &context, const QString &stage, const SceneDetails &details,
                            const std::exception_ptr &error, int64_t now)
{
    const bool global = context.isGlobal();
    const SceneCause cause = sceneCause(context, error, stage, details);
    const ErrorFacts facts = errorFacts(error);
    // The assignments below run in wire order, so moving or inserting one changes the order of the
    // report.
    OrderedJson p = OrderedJson::object();
    p["schema"] = 1;
    p["operation"] = toStd(context.operation);
    p["stage"] = toStd(stage);
    p["operationId"] = toStd(context.operationId);
    // A global scene says "unavailable" even if its context holds an attempt. The "attempt" key is
    // written only together with "present".
    p["attemptState"] = global ? "unavailable" : (context.attempt ? "present" : "not_started");
    if (!global && context.attempt)
        p["attempt"] = toStd(*context.attempt);
    p["causeCode"] = toStd(cause.code);
    p["causeMissing"] = toStd(cause.missing);
    p["failureCode"] = toStd(sceneFailureCode(context, details));
    p["appVersion"] = toStd(context.appVersion);
    p["appBuild"] = toStd(context.appBuild);
    p["platform"] = toStd(context.platform);
    p["occurredAt"] = now;
    // An unknown window start leaves the key out instead of sending null.
    if (!global && context.windowStart)
        p["windowStart"] = *context.windowStart;
    p["errorName"] = toStd(facts.errorName);
    p["errorFp"] = toStd(facts.errorFp);
    if (const std::optional<QString> extractStage = sceneExtractStage(context, stage, details))
        p["extractStage"] = toStd(*extractStage);
    return p;
}

} // namespace vx
