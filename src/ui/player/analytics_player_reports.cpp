/*
 * Serves the player screen's report interfaces from the telemetry services by wrapping trackers in
 * thin forwarding objects. A playback or viewing tracker is started through a free function over
 * the analytics, gets its sampler, and then goes to the screen inside a wrapper that shares its
 * ownership. The attempt that startAttempt() stores in PlayerAttempt is what startViewing() and
 * control() later take out again, so they depend on the caller passing that same value back.
 * Failure scenes go through one object made in the constructor, which uses memory where the
 * reporter cannot serve them.
 */
#include "src/ui/player/analytics_player_reports.h"

#include "src/telemetry/analytics.h"
#include "src/telemetry/failure_scenes.h"
#include "src/telemetry/playback_tracker.h"
#include "src/telemetry/translate_attempt.h"
#include "src/telemetry/viewing_tracker.h"
#include "src/translate/telemetry_reports.h"

namespace vx {

namespace {

// Dropping the wrapper calls neither method; it only gives up its share of the report.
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

    // The reporter gets the first try with the same arguments. Only std::invalid_argument leads on
    // to the memory; a different exception still reaches the caller.
    std::shared_ptr<FailureScene> begin(const QString &operation, const QString &attempt,
                                        std::optional<int64_t> windowStart) override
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
        // Nothing here notes which side began a scene, so with a reporter present both get the
        // record, the reporter first. If its record() throws, the memory is not reached.
        if (_reporter)
            _reporter->record(scene, error, cause, details);
        _memory.record(scene, error, cause, details);
    }

private:
    std::shared_ptr<SceneReportsAdapter> _reporter;
    RecordingFailureScenes _memory;
};

// The screen's reports over the telemetry's trackers. The analytics pipeline holds each tracker
// until it ends and makes it report when the application goes to the background; the screen
// never does (that would send each report twice), and a report dropped without an end still
// answers a later going-away.
class TrackedPlayback final : public PlaybackReport {
public:
    explicit TrackedPlayback(std::shared_ptr<PlaybackTracker> tracker) : _tracker(std::move(tracker)) {}
    void markPosition(double position) override { _tracker->markPosition(position); }
    void sample(const PlaybackSample &sample) override { _tracker->sample(sample); }
    void end(const QString &reason, const PlaybackSample &last) override { _tracker->end(reason, last); }
    void translationStarted() override { _tracker->translationStarted(); }
    void seekIssued(double target, double from) override { _tracker->seekIssued(target, from); }
    // The tracker can outlive this wrapper, so whatever the function captures must stay valid
    // until the tracker ends, not just while the screen holds the report.
    void setStallFacts(std::function<MetricProps()> facts) override { _tracker->setStallFactsProvider(std::move(facts)); }

private:
    std::shared_ptr<PlaybackTracker> _tracker;
};

// Works like TrackedPlayback, for viewing. A missing last sample is passed on as an empty
// optional; the wrapper does not sample in its place.
class TrackedViewing final : public ViewingReport {
public:
    explicit TrackedViewing(std::shared_ptr<ViewingTracker> tracker) : _tracker(std::move(tracker)) {}
    void sample(const ViewingSample &sample) override { _tracker->sample(sample); }
    void endWith(const QString &reason, const std::optional<ViewingSample> &last) override
    {
        _tracker->endWith(reason, last);
    }
    void seekIssued(int64_t window, double target, double from) override
    {
        _tracker->seekIssued(window, target, from);
    }
    void cueDrawn(const CuePtr &cue, bool captionsOn, int64_t window, double position) override
    {
        _tracker->cueDrawn(cue, captionsOn, window, position);
    }

private:
    std::shared_ptr<ViewingTracker> _tracker;
};

} // namespace

AnalyticsPlayerReports::AnalyticsPlayerReports(Analytics &analytics, FailureSceneReporter *scenes)
    : _analytics(analytics), _scenes(std::make_shared<ScreenScenes>(scenes))
{}

std::unique_ptr<OpenReport> AnalyticsPlayerReports::videoOpen(const MetricProps &props)
{
    // The vx:: is needed: inside the class the bare name finds this method, which hides the free
    // function. The same holds for startAttempt, startPlayback and startViewing below.
    return std::make_unique<AnalyticsOpenReport>(vx::videoOpen(_analytics, props));
}

PlayerAttempt AnalyticsPlayerReports::startAttempt(const QString &source, bool autoStart,
                                                   const std::optional<QString> &mediaId)
{
    std::shared_ptr<TranslateAttempt> attempt = vx::startAttempt(_analytics, source, autoStart, std::nullopt, mediaId);
    PlayerAttempt result;
    result.reports = std::make_shared<AttemptReportsAdapter>(attempt);
    // Both closures hold the attempt by shared pointer, so it stays alive as long as a copy of
    // either does, even once the PlayerAttempt itself is gone.
    result.abandon = [attempt](const QString &reason) { attempt->abandon(reason); };
    result.cueDrawn = [attempt](const CuePtr &cue, bool translated, int64_t window, const CueList &cues) {
        attempt->cueDrawn(cue, translated, window, cues);
    };
    // startViewing() casts this back to a TranslateAttempt to tie the viewing to it, and control()
    // sends it along; left unset, both would treat the attempt as having no analytics.
    result.analytics = attempt;
    return result;
}

std::unique_ptr<PlaybackReport> AnalyticsPlayerReports::startPlayback(const QString &source,
                                                                     const std::optional<QString> &via,
                                                                     PlaybackSampler sampler)
{
    auto tracker = vx::startPlayback(_analytics, source, via);
    // The sampler moves into the tracker, which may outlive the returned wrapper, so it must not
    // rely on the wrapper's lifetime.
    tracker->setSampleProvider(std::move(sampler));
    return std::make_unique<TrackedPlayback>(std::move(tracker));
}

std::unique_ptr<ViewingReport> AnalyticsPlayerReports::startViewing(const PlayerAttempt &attempt,
                                                                   ViewingSampler sampler)
{
    // A PlayerAttempt whose analytics is empty or of another type casts to null, and the base
    // class answers instead. The sampler is moved on just one of the two branches, so it is still
    // whole when used.
    auto translate = std::dynamic_pointer_cast<TranslateAttempt>(attempt.analytics);
    if (!translate)
        return PlayerReports::startViewing(attempt, std::move(sampler));
    auto tracker = vx::startViewing(_analytics, std::move(translate));
    tracker->setSampleProvider(std::move(sampler));
    return std::make_unique<TrackedViewing>(std::move(tracker));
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
    // No attempt and an attempt without analytics come out the same here: a null pointer in the
    // report.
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

// Returns the same object at each call, so scenes kept in memory by one caller share a store with
// those of the next.
std::shared_ptr<FailureSceneReports> AnalyticsPlayerReports::failureScenes()
{
    return _scenes;
}

} // namespace vx
