/*
 * Supplies the defaults the player screen runs on when a service is left empty: a sign-in that
 * fails at once, reports that send nothing, and a media id resolver. The report factories return
 * real objects whose methods do nothing, so callers need no special case.
 */
#include "src/ui/player/player_screen_services.h"

#include "src/media/media_id_resolution.h"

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
    // The id is 64 random bits as 16 hex digits, padded on the left so that its length never
    // varies: 0xabc becomes "0000000000000abc".
    attempt.reports
        = std::make_shared<RecordingTranslateAttempt>(QString::number(id, 16).rightJustified(16, QLatin1Char('0')));
    return attempt;
}

std::shared_ptr<FailureSceneReports> PlayerReports::failureScenes()
{
    // Made on first use and then shared, so scenes from the screen and from its sessions land in
    // the same object.
    if (!_scenes)
        _scenes = std::make_shared<RecordingFailureScenes>();
    return _scenes;
}

QCoro::Task<std::optional<QString>> resolveScreenMediaId(const PlayerScreenServices &services, QString path)
{
    if (services.resolveMediaId) {
        // The copy lives in the coroutine's frame, so the resolver and what it captured stay alive
        // during the wait even if `services`, a reference, is gone by then.
        const auto resolver = services.resolveMediaId;
        co_return co_await resolver(std::move(path));
    }
    Metrics *metrics = services.metrics;
    // Named first: g++ 12 destroys a closure made inside the awaited expression twice.
    QCoro::Task<std::optional<QString>> resolving = resolveMediaId(
        std::move(path), [metrics](const QString &name, const MetricProps &p) { metrics->mark(name, p); });
    co_return co_await std::move(resolving);
}

} // namespace vx
