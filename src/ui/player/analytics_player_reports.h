// The player screen's reports served by the telemetry services: translation attempts, the open,
// playback and viewing reports of the analytics pipeline, login-resume and control events, and
// failure scenes.
// Thread contract: UI thread only. The analytics and the reporter live for the whole process.
#pragma once

#include "src/ui/player/player_screen_services.h"

namespace vx {

class Analytics;
class FailureSceneReporter;

class AnalyticsPlayerReports final : public PlayerReports {
public:
    // `scenes` may be null: failure scenes are then kept in memory only.
    AnalyticsPlayerReports(Analytics &analytics, FailureSceneReporter *scenes);

    std::unique_ptr<OpenReport> videoOpen(const MetricProps &props) override;
    PlayerAttempt startAttempt(const QString &source, bool autoStart, const std::optional<QString> &mediaId) override;
    std::unique_ptr<PlaybackReport> startPlayback(const QString &source, const std::optional<QString> &via,
                                                  PlaybackSampler sampler) override;
    std::unique_ptr<ViewingReport> startViewing(const PlayerAttempt &attempt, ViewingSampler sampler) override;
    void loginResume(const QString &source, const QString &outcome, std::optional<int64_t> ms) override;
    void control(const QString &action, const PlayerAttempt *attempt, const QString &source,
                 const std::optional<QString> &option = std::nullopt) override;
    void track(const QString &name, const MetricProps &props) override;
    std::shared_ptr<FailureSceneReports> failureScenes() override;

private:
    Analytics &_analytics;
    std::shared_ptr<FailureSceneReports> _scenes;
};

} // namespace vx
