/*
 * Turns player state and window views into viewing samples, and passes the session's reports on to
 * the translation attempt and the failure-scene reporter. A scene has to come from begin, which
 * stores the reporter's context in it, before record can report it. The attempt adapter also keeps
 * the last abandon facts whole, while the attempt itself receives only their state.
 */
#include "src/translate/telemetry_reports.h"

#include "protocol/window_grid.h"
#include "src/audio/extract_diagnostic.h"
#include "src/translate/translation_session.h"

#include <cmath>

#include <algorithm>

namespace vx {

namespace {

// A scene of the reporter: the session sees the shared fields, the adapter keeps the context.
struct ReporterScene final : FailureScene {
    FailureSceneContext context;
};

} // namespace

ViewingSample sampleAt(const std::map<int64_t, std::shared_ptr<WindowView>> &views, const ViewingPlayerState &player)
{
    // A NaN or infinite value, a zero duration or a negative position falls back to window 0, so
    // windowIndexAt gets only usable numbers. The sample still carries the raw position.
    const bool placed = std::isfinite(player.duration) && player.duration > 0 && std::isfinite(player.position)
        && player.position >= 0;
    const int64_t index = placed ? windowIndexAt(player.position, player.duration) : 0;
    const auto viewAt = [&](int64_t i) -> const WindowView * {
        const auto it = views.find(i);
        return it == views.end() ? nullptr : it->second.get();
    };
    const WindowView *view = viewAt(index);
    const WindowView *next = viewAt(index + 1);
    static const CueList none;
    ViewingSample sample;
    sample.foreground = player.foreground;
    sample.playing = player.playing;
    sample.captionsOn = player.captionsOn;
    sample.buffering = player.buffering;
    sample.ended = player.ended;
    sample.position = player.position;
    sample.rate = player.rate;
    sample.windowIndex = index;
    // Without a view for this window the phase keeps its default.
    if (view)
        sample.phase = windowPhaseName(view->phase());
    sample.hasCues = view && !view->cues.empty();
    // This lookup also gets the next window's cues, while hasCues covers the current window alone,
    // so the two can differ.
    sample.cueShowing = cueAt(view ? view->cues : none, next ? next->cues : none, player.position) != nullptr;
    return sample;
}

AttemptReportsAdapter::AttemptReportsAdapter(std::shared_ptr<TranslateAttempt> attempt) : _attempt(std::move(attempt))
{}

void AttemptReportsAdapter::windowFailed(int64_t window, const QString &code)
{
    _attempt->windowFailed(window, code, {}, std::nullopt);
}

void AttemptReportsAdapter::clientFailed(int64_t window, const std::optional<QString> &code,
                                         const ExtractDiagnostic *diagnostic, std::exception_ptr error)
{
    // A null diagnostic becomes empty props; the pointer is read during this call and not kept.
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
    // The move comes first, so the state must be read from _facts and no longer from the
    // parameter.
    _facts = std::move(facts);
    _attempt->setAbandonFacts(_facts.state);
}

std::shared_ptr<FailureScene> SceneReportsAdapter::begin(const QString &operation, const QString &attempt,
                                                         std::optional<int64_t> windowStart)
{
    auto scene = std::make_shared<ReporterScene>();
    scene->operation = operation;
    scene->attempt = attempt;
    scene->windowStart = windowStart;
    // An empty attempt id reaches the reporter as absent, while the scene keeps the empty text.
    scene->context
        = _reporter.begin(operation, attempt.isEmpty() ? std::nullopt : std::optional<QString>(attempt), windowStart);
    return scene;
}

void SceneReportsAdapter::record(const std::shared_ptr<FailureScene> &scene, std::exception_ptr error,
                                 const QString &cause, const SceneRecord &details)
{
    // Only scenes this adapter began carry a context.
    auto *ours = dynamic_cast<ReporterScene *>(scene.get());
    // The cast also gives null for a null scene, so that case ends here too.
    if (!ours || ours->recorded)
        return;
    const std::vector<QString> &stages = sceneStagesOf(ours->operation);
    // A cause outside the operation's stages returns before the scene is marked, so a later call
    // with a listed cause can still be recorded.
    if (std::find(stages.begin(), stages.end(), cause) == stages.end())
        return;
    // Marked before the reporter runs: a second call for the same scene stops at the check above,
    // even if this one throws.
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
