#include "src/ui/player/player_screen_services.h"

#include <QRandomGenerator>

namespace vx {

QCoro::Task<SignInOutcome> SignedOutAuth::signInToTranslate()
{
    // No sign-in exists in this build of the application yet.
    co_return SignInOutcome::failed;
}

std::unique_ptr<OpenReport> PlayerReports::videoOpen(const MetricProps &)
{
    return std::make_unique<OpenReport>();
}

std::unique_ptr<PlaybackReport> PlayerReports::startPlayback(const QString &, const std::optional<QString> &,
                                                             PlaybackSampler)
{
    return std::make_unique<PlaybackReport>();
}

std::unique_ptr<ViewingReport> PlayerReports::startViewing(const PlayerAttempt &, ViewingSampler)
{
    return std::make_unique<ViewingReport>();
}

PlayerAttempt PlayerReports::startAttempt(const QString &, bool, const std::optional<QString> &)
{
    const quint64 id = QRandomGenerator::system()->generate64();
    PlayerAttempt attempt;
    attempt.reports
        = std::make_shared<RecordingTranslateAttempt>(QString::number(id, 16).rightJustified(16, QLatin1Char('0')));
    return attempt;
}

std::shared_ptr<FailureSceneReports> PlayerReports::failureScenes()
{
    if (!_scenes)
        _scenes = std::make_shared<RecordingFailureScenes>();
    return _scenes;
}

} // namespace vx
