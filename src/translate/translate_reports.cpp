/*
 * Keeps what a session reports in plain containers, so that a caller can inspect them afterwards.
 * Window events go straight into the attempt's lists, maps and counters; a jump has to arrive
 * before the window it led to is created, or that window is not charged to the seek. Failures take
 * two steps: begin() hands out a shared scene, and record() checks the cause against the scene's
 * operation before it stores a copy. The scene's own flag carries the state between the two calls.
 */
#include "src/translate/translate_reports.h"

#include "base/exception_as.h"
#include "src/audio/extract_diagnostic.h"

#include <cstdlib>

namespace vx {

namespace {

// A ninth jump pushes out the oldest one, so a window created much later is no longer charged to
// it.
constexpr size_t kRecentJumps = 8;

// Which causes a scene of each operation accepts.
bool causeFits(const QString &operation, const QString &cause)
{
    if (operation == QLatin1String(scene_op::kTranslationWindow) || operation == QLatin1String("whole_video")) {
        return cause == QLatin1String(scene_cause::kTerminalExtract)
            || cause == QLatin1String(scene_cause::kTerminalRequest)
            || cause == QLatin1String(scene_cause::kTerminalJob)
            || cause == QLatin1String(scene_cause::kTerminalUnexpected);
    }
    if (operation == QLatin1String(scene_op::kAudioExtract)) {
        static const QStringList stages
            = {QStringLiteral("create"), QStringLiteral("setup"),   QStringLiteral("open"),
               QStringLiteral("drain"),  QStringLiteral("cleanup"), QStringLiteral("read_pcm")};
        return stages.contains(cause);
    }
    // The player screen's scenes.
    if (operation == QLatin1String("player_boot"))
        return cause == QLatin1String("construct") || cause == QLatin1String("native_property");
    if (operation == QLatin1String("player_open"))
        return cause == QLatin1String("open") || cause == QLatin1String("metadata");
    // An operation not listed above accepts no cause, so record() drops the failure.
    return false;
}

} // namespace

QString errorText(const std::exception_ptr &error)
{
    // A null pointer gives a null string, while a thrown value that is not a std::exception gives
    // "unknown".
    if (!error)
        return {};
    if (const auto *e = exceptionAs<std::exception>(error))
        return QString::fromUtf8(e->what());
    return QStringLiteral("unknown");
}

void RecordingTranslateAttempt::playheadJumped(int64_t window)
{
    recentJumps.push_back(window);
    while (recentJumps.size() > kRecentJumps)
        recentJumps.pop_front();
}

void RecordingTranslateAttempt::windowCreated(int64_t window)
{
    createdWindows.push_back(window);
    // A jump to 5 charges window 5 and also window 6, as 5 == 6 - 1. Jumps are not used up by a
    // match, but the return keeps one creation from being charged twice when several jumps fit.
    for (int64_t jump : recentJumps) {
        if (jump == window || jump == window - 1) {
            ++seekCharged;
            return;
        }
    }
}

void RecordingTranslateAttempt::windowFailed(int64_t window, const QString &code)
{
    // try_emplace leaves an existing entry alone, so a second failure of the same window does not
    // replace its first code.
    failedWindows.try_emplace(window, telemetryCode(code, QStringLiteral("window_failed")));
}

void RecordingTranslateAttempt::clientFailed(int64_t window, const std::optional<QString> &code,
                                             const ExtractDiagnostic *diagnostic, std::exception_ptr error)
{
    ClientFailure failure;
    failure.window = window;
    failure.code = code.value_or(QStringLiteral("window_failed"));
    failure.errorType = error ? errorTypeName(error) : QString();
    if (diagnostic) {
        failure.diagnosticStage = diagnostic->stageValue();
        failure.diagnosticReason = diagnostic->reasonValue();
    }
    // Unlike failedWindows, this list grows with every call, so repeated failures of one window
    // all stay visible.
    clientFailures.push_back(std::move(failure));
}

void RecordingTranslateAttempt::firstWindowTiming(const StepTimes &steps, int64_t windowMs)
{
    if (!firstWindow)
        firstWindow.emplace(steps, windowMs);
}

void RecordingTranslateAttempt::firstResult(int64_t aheadMs)
{
    if (!firstResultAheadMs)
        firstResultAheadMs = aheadMs;
}

void RecordingTranslateAttempt::audioWindowTiming(const StepTimes &steps, std::optional<int64_t> uploadBytes,
                                                  double prefetchLeadSeconds)
{
    audioTimings.push_back({steps, uploadBytes, prefetchLeadSeconds});
}

std::shared_ptr<FailureScene> RecordingFailureScenes::begin(const QString &operation, const QString &attempt,
                                                            std::optional<int64_t> windowStart)
{
    ++begun;
    auto scene = std::make_shared<FailureScene>();
    scene->operation = operation;
    scene->attempt = attempt;
    scene->windowStart = windowStart;
    return scene;
}

void RecordingFailureScenes::record(const std::shared_ptr<FailureScene> &scene, std::exception_ptr error,
                                    const QString &cause, const SceneRecord &details)
{
    // A cause that does not fit returns before the flag is set, so the scene can still take a
    // later failure that fits.
    if (!scene || scene->recorded || !causeFits(scene->operation, cause))
        return;
    scene->recorded = true;
    // The scene is copied by value after the flag is set: the entry shows recorded as true, and
    // later changes to the shared scene do not reach it.
    records.push_back({*scene, cause, details, errorText(error)});
}

} // namespace vx
