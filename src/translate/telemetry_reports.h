// The session's report interfaces served by the telemetry services: a translation attempt of the
// analytics pipeline and the failure-scene reporter, each behind a small adapter, so that the
// telemetry room never needs to know the session.
// Thread contract: UI thread only.
#pragma once

#include "src/telemetry/failure_scenes.h"
#include "src/telemetry/translate_attempt.h"
#include "src/telemetry/viewing_tracker.h"
#include "src/translate/translate_reports.h"

#include <map>
#include <memory>

namespace vx {

class WindowView;

// What the player knows at one tick, for a viewing sample.
struct ViewingPlayerState {
    bool buffering = false;
    bool ended = false;
    bool foreground = false;
    bool playing = false;
    double duration = 0;
    double position = 0;
    double rate = 1;
    bool captionsOn = true;
};

// One viewing sample over the session's window views (by window index): the window at the
// position, its phase by telemetry name, whether it holds cues, and whether a cue shows there
// (looked up in that window and the next).
ViewingSample sampleAt(const std::map<int64_t, std::shared_ptr<WindowView>> &views, const ViewingPlayerState &player);

class AttemptReportsAdapter final : public TranslateAttemptReports {
public:
    explicit AttemptReportsAdapter(std::shared_ptr<TranslateAttempt> attempt);

    const std::shared_ptr<TranslateAttempt> &attempt() const { return _attempt; }

    QString id() const override { return _attempt->id(); }
    void playheadJumped(int64_t window) override { _attempt->playheadJumped(window); }
    void submitted() override { _attempt->submitted(); }
    void windowCreated(int64_t window) override { _attempt->windowCreated(window); }
    void windowFailed(int64_t window, const QString &code) override;
    void clientFailed(int64_t window, const std::optional<QString> &code, const ExtractDiagnostic *diagnostic,
                      std::exception_ptr error) override;
    void firstWindowTiming(const StepTimes &steps, int64_t windowMs) override;
    void firstResult(int64_t aheadMs) override { _attempt->firstResult(aheadMs); }
    void audioWindowTiming(const StepTimes &steps, std::optional<int64_t> uploadBytes,
                           double prefetchLeadSeconds) override;
    void setAbandonFacts(AbandonFacts facts) override;
    const AbandonFacts &abandonFacts() const override { return _facts; }

private:
    std::shared_ptr<TranslateAttempt> _attempt;
    AbandonFacts _facts;
};

class SceneReportsAdapter final : public FailureSceneReports {
public:
    // The reporter lives for the whole process.
    explicit SceneReportsAdapter(FailureSceneReporter &reporter) : _reporter(reporter) {}

    std::shared_ptr<FailureScene> begin(const QString &operation, const QString &attempt,
                                        std::optional<int64_t> windowStart) override;
    void record(const std::shared_ptr<FailureScene> &scene, std::exception_ptr error, const QString &cause,
                const SceneRecord &details) override;

private:
    FailureSceneReporter &_reporter;
};

} // namespace vx
