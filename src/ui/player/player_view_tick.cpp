// The player screen's two periodic timers, the resume position and the playback and viewing
// samples.
#include "src/ui/player/player_view.h"

#include "base/spawn.h"
#include "protocol/window_grid.h"
#include "src/store/library.h"
#include "src/ui/player/playback_failures.h"

#include <QTimer>

#include <cmath>

namespace vx {

namespace {

// Drives the player screen's recurring work on two separate beats. _tick passes the playhead to
// the session, refreshes the overlay, samples the viewing report and, on some beats, saves the
// resume position or probes for ready windows. The ticker made by _startPlaybackTicker reads the
// player's last values, opens the playback report once something plays, and samples it from then
// on. Both reports get snapshots built by _playbackSample and _viewingSample, which also supply
// the closing samples. Callbacks that may outlive the screen hold a QPointer and answer with
// nothing once it is gone.
class QtScreenTimer final : public ScreenTimer {
public:
    void start(std::chrono::milliseconds interval, std::function<void()> beat) override
    {
        // A second start must replace the beat: without this disconnect the earlier callback would
        // stay connected and both would run on each timeout.
        QObject::disconnect(&_timer, nullptr, nullptr, nullptr);
        QObject::connect(&_timer, &QTimer::timeout, &_timer, std::move(beat));
        _timer.start(interval);
    }
    void stop() override { _timer.stop(); }
    bool isActive() const override { return _timer.isActive(); }

private:
    QTimer _timer;
};

} // namespace

std::unique_ptr<ScreenTimer> qtScreenTimer()
{
    return std::make_unique<QtScreenTimer>();
}

void PlayerView::_tick()
{
    if (_disposed)
        return;
    const double playhead = position();
    // The session hears the playhead before the overlay is refreshed, because the refresh reads
    // the session's windows and current window.
    if (_session)
        _session->tick(playing(), playhead);
    _refreshOverlay();
    if (_session && _viewing) {
        if (const auto sample = _viewingSample(playhead, std::nullopt))
            _viewing->sample(*sample);
    }
    ++_ticks;
    if (_ticks % kProgressEveryTicks == 0)
        _saveProgress();
    if (_ticks % kAheadEveryTicks == 0 && !_fullscreen && _duration > 0 && _ahead) {
        const QPointer<PlayerView> self(this);
        // The probe is spawned and can still be running when the screen closes, so readiness is
        // asked through the weak pointer and a closed screen answers false. It gets
        // windowReadyHere, not windowReady, so the probe's own answers are not fed back to it.
        AheadProbe::ReadyHere readyHere = [self](int64_t index) { return self && self->windowReadyHere(index); };
        spawn(AheadProbe::probe(_ahead, windowIndexAt(playhead, _duration), std::move(readyHere)));
    }
}

void PlayerView::_startPlaybackTicker()
{
    // Calling this again while the ticker runs changes nothing. A stopped ticker is started again
    // on the same timer object.
    if (_playbackTicker && _playbackTicker->isActive())
        return;
    if (!_playbackTicker)
        _playbackTicker = makeTimer();
    _playbackTicker->start(
        std::chrono::duration_cast<std::chrono::milliseconds>(operationPolicy().duration(policy::app::tickMs)), [this] {
            if (_disposed)
                return;
            // A file that has reached its end must not open a new playback report, even if the
            // player still counts as playing.
            const bool completed = _player->lastValue(PlayerProperty::eofReached).toBool();
            if (!_playback && playing() && !completed)
                _startPlayback();
            const QVariant duration = _player->lastValue(PlayerProperty::duration);
            if (duration.isValid() && duration.toDouble() > 0)
                _failures->durationSeen();
            if (_playback)
                _playback->sample(_playbackSample(position(), std::nullopt));
            _failures->readHwdecWhileStalled();
        });
}

void PlayerView::_saveProgress()
{
    if (!_player || !_services.library)
        return;
    const QVariant duration = _player->lastValue(PlayerProperty::duration);
    // Written as a negated comparison so that NaN is turned away along with zero and negative
    // durations.
    if (!duration.isValid() || !(duration.toDouble() > 0))
        return;
    _services.library->updateProgress(libraryKey(), secondsToMicros(duration.toDouble()), secondsToMicros(position()));
}

void PlayerView::_startPlayback()
{
    const QPointer<PlayerView> self(this);
    // The sampler belongs to the report and may be called after the screen has closed, hence the
    // weak pointer and the disposed check before any state is read.
    PlaybackSampler sampler = [self]() -> std::optional<PlaybackSample> {
        if (!self || self->_disposed)
            return std::nullopt;
        return self->_playbackSample(self->position(), std::nullopt);
    };
    // The stall facts of a report that saw no playback join once the playback report exists.
    _playback = _services.reports->startPlayback(QStringLiteral("local"), _options.via, std::move(sampler));
    if (_playback)
        _playback->markPosition(position());
}

void PlayerView::_endPlayback(const QString &reason)
{
    // Here the reason alone decides the ended flag: "completed" gives true and any other reason
    // gives false, whatever eofReached says.
    if (auto report = std::move(_playback))
        report->end(reason, _playbackSample(position(), reason == QLatin1String("completed")));
}

void PlayerView::_endViewing(const QString &reason)
{
    auto report = std::move(_viewing);
    if (!report)
        return;
    // Unlike _endPlayback, a reason other than "completed" leaves the flag unset, so
    // _viewingSample falls back to the player's eofReached.
    const std::optional<bool> ended = reason == QLatin1String("completed") ? std::optional<bool>(true) : std::nullopt;
    report->endWith(reason, _session ? _viewingSample(position(), ended) : std::nullopt);
}

PlaybackSample PlayerView::_playbackSample(double playhead, std::optional<bool> ended) const
{
    PlaybackSample sample;
    sample.visible = visibleNow();
    sample.playing = playing();
    // A session that has a stop reason still exists but no longer counts as translating.
    sample.translating = _session && !_session->stopReason();
    sample.ended = ended.value_or(_player && _player->lastValue(PlayerProperty::eofReached).toBool());
    sample.positionSec = playhead;
    const QVariant rate = _player ? _player->lastValue(PlayerProperty::speed) : QVariant();
    // Until the player has reported a speed, normal speed is assumed.
    sample.rate = rate.isValid() ? rate.toDouble() : 1.0;
    return sample;
}

std::optional<ViewingSampleInput> PlayerView::_viewingSample(double playhead, std::optional<bool> ended) const
{
    if (!_session)
        return std::nullopt;
    ViewingSampleInput sample;
    for (const auto &[index, view] : _session->windows()) {
        sample.phases[index] = view->phase();
        sample.hasCues[index] = !view->cues.empty();
    }
    sample.buffering = _player && _player->lastValue(PlayerProperty::pausedForCache).toBool();
    sample.ended = ended.value_or(_player && _player->lastValue(PlayerProperty::eofReached).toBool());
    sample.visible = visibleNow();
    sample.playing = playing();
    sample.duration = _duration;
    sample.positionSec = playhead;
    const QVariant rate = _player ? _player->lastValue(PlayerProperty::speed) : QVariant();
    sample.rate = rate.isValid() ? rate.toDouble() : 1.0;
    // Any subtitle mode but source counts as translated, and so does a screen without settings.
    sample.translated = !_services.settings || _services.settings->subtitleMode() != SubtitleMode::source;
    return sample;
}

} // namespace vx
