#include "src/translate/telemetry_reports.h"

#include "src/audio/extract_diagnostic.h"

#include <algorithm>

namespace vx {

namespace {

// A scene of the reporter: the session sees the shared fields, the adapter keeps the context.
struct ReporterScene final : FailureScene {
    FailureSceneContext context;
};

} // namespace

AttemptReportsAdapter::AttemptReportsAdapter(std::shared_ptr<TranslateAttempt> attempt) : _attempt(std::move(attempt))
{}

void AttemptReportsAdapter::windowFailed(int64_t window, const QString &code)
{
    _attempt->windowFailed(window, code, {}, std::nullopt);
}

void AttemptReportsAdapter::clientFailed(int64_t window, const std::optional<QString> &code,
                                         const ExtractDiagnostic *diagnostic, std::exception_ptr error)
{
    _attempt->clientFailed(window, code, diagnostic ? diagnostic->props() : MetricProps(), std::move(error));
}

void AttemptReportsAdapter::firstWindowTiming(const StepTimes &steps, int64_t windowMs)
{
    _attempt->firstWindowTiming(steps, windowMs);
}

void AttemptReportsAdapter::audioWindowTiming(const StepTimes &steps, std::optional<int64_t> uploadBytes,
                                              double prefetchLeadSeconds)
{
    _attempt->audioWindowTiming(steps, uploadBytes, prefetchLeadSeconds);
}

void AttemptReportsAdapter::setAbandonFacts(AbandonFacts facts)
{
    _facts = std::move(facts);
    _attempt->setAbandonFacts(_facts.state);
}

std::shared_ptr<FailureScene> SceneReportsAdapter::begin(const QString &operation, const QString &attempt,
                                                         int64_t windowStart)
{
    auto scene = std::make_shared<ReporterScene>();
    scene->operation = operation;
    scene->attempt = attempt;
    scene->windowStart = windowStart;
    scene->context
        = _reporter.begin(operation, attempt.isEmpty() ? std::nullopt : std::optional<QString>(attempt), windowStart);
    return scene;
}

void SceneReportsAdapter::record(const std::shared_ptr<FailureScene> &scene, std::exception_ptr error,
                                 const QString &cause, const SceneRecord &details)
{
    // Only scenes this adapter began carry a context.
    auto *ours = dynamic_cast<ReporterScene *>(scene.get());
    if (!ours || ours->recorded)
        return;
    const std::vector<QString> &stages = sceneStagesOf(ours->operation);
    if (std::find(stages.begin(), stages.end(), cause) == stages.end())
        return;
    ours->recorded = true;
    SceneDetails sceneDetails;
    sceneDetails.failureCode = details.failureCode;
    sceneDetails.safeCauseCode = details.safeCauseCode;
    sceneDetails.safeCauseMissing = details.safeCauseMissing;
    sceneDetails.extractStage = details.extractStage;
    sceneDetails.stack = details.stack;
    _reporter.record(ours->context, std::move(error), cause, sceneDetails);
}

} // namespace vx
