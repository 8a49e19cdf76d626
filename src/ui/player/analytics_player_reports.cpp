#include "src/ui/player/analytics_player_reports.h"

#include "src/telemetry/analytics.h"
#include "src/telemetry/failure_scenes.h"
#include "src/telemetry/translate_attempt.h"
#include "src/translate/telemetry_reports.h"

namespace vx {

namespace {

class AnalyticsOpenReport final : public OpenReport {
public:
    explicit AnalyticsOpenReport(std::shared_ptr<VideoOpenReport> report) : _report(std::move(report)) {}
    void send(const MetricProps &extra) override { _report->send(extra); }
    void beforeAttempt() override { _report->beforeAttempt(); }

private:
    std::shared_ptr<VideoOpenReport> _report;
};

// The reporter knows the scenes of the service pipeline; a screen scene it does not know yet is
// kept here in memory rather than refused (the reporter throws for an operation it does not
// know).
class ScreenScenes final : public FailureSceneReports {
public:
    explicit ScreenScenes(FailureSceneReporter *reporter)
    {
        if (reporter)
            _reporter = std::make_shared<SceneReportsAdapter>(*reporter);
    }

    std::shared_ptr<FailureScene> begin(const QString &operation, const QString &attempt, int64_t windowStart) override
    {
        if (_reporter) {
            try {
                return _reporter->begin(operation, attempt, windowStart);
            } catch (const std::invalid_argument &) {}
        }
        return _memory.begin(operation, attempt, windowStart);
    }

    void record(const std::shared_ptr<FailureScene> &scene, std::exception_ptr error, const QString &cause,
                const SceneRecord &details) override
    {
        if (_reporter)
            _reporter->record(scene, error, cause, details);
        _memory.record(scene, error, cause, details);
    }

private:
    std::shared_ptr<SceneReportsAdapter> _reporter;
    RecordingFailureScenes _memory;
};

} // namespace

AnalyticsPlayerReports::AnalyticsPlayerReports(Analytics &analytics, FailureSceneReporter *scenes)
    : _analytics(analytics), _scenes(std::make_shared<ScreenScenes>(scenes))
{}

std::unique_ptr<OpenReport> AnalyticsPlayerReports::videoOpen(const MetricProps &props)
{
    return std::make_unique<AnalyticsOpenReport>(vx::videoOpen(_analytics, props));
}

PlayerAttempt AnalyticsPlayerReports::startAttempt(const QString &source, bool autoStart,
                                                   const std::optional<QString> &mediaId)
{
    std::shared_ptr<TranslateAttempt> attempt = vx::startAttempt(_analytics, source, autoStart, std::nullopt, mediaId);
    PlayerAttempt result;
    result.reports = std::make_shared<AttemptReportsAdapter>(attempt);
    result.abandon = [attempt](const QString &reason) { attempt->abandon(reason); };
    result.cueDrawn = [attempt](const CuePtr &cue, bool translated, int64_t window, const CueList &cues) {
        attempt->cueDrawn(cue, translated, window, cues);
    };
    result.analytics = attempt;
    return result;
}

void AnalyticsPlayerReports::loginResume(const QString &source, const QString &outcome, std::optional<int64_t> ms)
{
    _analytics.loginResume(source, outcome, ms);
}

void AnalyticsPlayerReports::control(const QString &action, const PlayerAttempt *attempt, const QString &source,
                                     const std::optional<QString> &option)
{
    ControlReport report;
    report.action = action;
    report.attempt = attempt ? attempt->analytics : nullptr;
    report.option = option;
    // The screen's own controls name no source: the attempt's, if any, is the one sent.
    if (!source.isEmpty())
        report.source = source;
    _analytics.control(report);
}

void AnalyticsPlayerReports::track(const QString &name, const MetricProps &props)
{
    _analytics.track(name, props);
}

std::shared_ptr<FailureSceneReports> AnalyticsPlayerReports::failureScenes()
{
    return _scenes;
}

} // namespace vx
