// The player screen's video layer: what the layer asks of the screen, and the feed of the caption
// overlay and the timeline from the playhead and the session.
#include "src/ui/player/player_view.h"

#include "base/spawn.h"
#include "protocol/window_grid.h"
#include "src/ui/player/desktop_controls.h"
#include "src/ui/player/playback_failures.h"
#include "src/ui/player/player_status_line.h"
#include "src/ui/player/seek_bar.h"

#include <cmath>

namespace vx {

std::chrono::microseconds PlayerView::LayerHost::position() const
{
    return secondsToMicros(_screen.position());
}

std::chrono::microseconds PlayerView::LayerHost::duration() const
{
    return secondsToMicros(_screen._duration);
}

double PlayerView::LayerHost::rate() const
{
    const QVariant speed = _screen._player ? _screen._player->lastValue(PlayerProperty::speed) : QVariant();
    return speed.isValid() ? speed.toDouble() : 1.0;
}

void PlayerView::LayerHost::setRate(double rate)
{
    if (Player *player = _screen._livePlayer())
        sendToPlayer(player->setPropertyAsync(QStringLiteral("speed"), QVariant(rate)));
}

void PlayerView::LayerHost::userSeek(std::chrono::microseconds target, const QString &via)
{
    _screen._userSeek(target, via);
}

void PlayerView::LayerHost::control(const QString &action, const QString &option)
{
    _screen.control(action, option.isEmpty() ? std::nullopt : std::optional<QString>(option));
}

void PlayerView::LayerHost::flash(const QString &text)
{
    // The layer names its two flashes by their text (hold for speed, pinch to fill or fit).
    StatusIcon icon = StatusIcon::none;
    if (text == QString::fromUtf8(kHoldSpeedFlash))
        icon = StatusIcon::speed;
    else if (text.endsWith(UiText::aspectFill()))
        icon = StatusIcon::aspectFill;
    else if (text.endsWith(UiText::aspectFit()))
        icon = StatusIcon::aspectFit;
    _screen._flash(text, icon);
}

void PlayerView::LayerHost::tap(QPointF)
{
    _screen._onDesktopTap();
}

void PlayerView::LayerHost::setFit(VideoFit fit)
{
    _screen._setFit(fit);
}

void PlayerView::LayerHost::backToLibrary()
{
    // Only the mouse's back button over the picture comes this way.
    _screen.backToLibrary(QStringLiteral("mouse"));
}

void PlayerView::LayerHost::seekPreview(std::optional<std::chrono::microseconds> target)
{
    // The timeline and the feedback bubble follow a drag on the picture while it lasts.
    _screen._setSeekPreview(target);
}

Player *PlayerView::_livePlayer() const
{
    return !_disposed && _player && !_player->isDisposed() ? _player.get() : nullptr;
}

std::chrono::microseconds PlayerView::_userSeek(std::chrono::microseconds target, const QString &via)
{
    Player *player = _livePlayer();
    if (!player)
        return normalizeSeekTarget(target, _duration);
    const std::chrono::microseconds normalized = _noteUserSeek(target, via);
    const double seconds = double(normalized.count()) / 1e6;
    sendToPlayer(
        player->commandAsync({QStringLiteral("seek"), QString::number(seconds, 'f', 3), QStringLiteral("absolute")}));
    // The bar stays at the target until the player reports from there.
    if (SeekBar *bar = seekBar())
        bar->setPosition(normalized);
    return normalized;
}

void PlayerView::_refreshOverlay()
{
    if (_disposed || !_layer)
        return;
    const double playhead = position();
    // The status the overlay may show is read from the state refreshed first.
    _refreshStatus();
    CaptionFeedState state;
    state.session = _session;
    state.activeMediaId = _activeMediaId;
    state.actualSourceLanguage = _actualSrcLang();
    state.captionsHidden = _captionsHidden;
    // The captions keep clear of the controls while they show.
    state.controlsVisible = _controlsVisible;
    state.controlsBottomInset = _controls ? _controls->barHeight() : 0;
    // The status line under the picture stands in for the caption panel, which full screen does
    // not show: there the overlay tells the caption status itself (never the sign-in, which the
    // controls offer).
    if (_fullscreen && _translate != TranslateState::needLogin) {
        state.status = captionStatusOf(_status->state());
        state.statusBeforeSession = !_session && state.status.has_value();
    }
    if (_attempt && _attempt->cueDrawn) {
        const bool translated = !_services.settings || _services.settings->subtitleMode() != SubtitleMode::source;
        state.cueDrawn
            = [drawn = _attempt->cueDrawn, translated](const CuePtr &cue, int64_t window, const CueList &cues) {
                  drawn(cue, translated, window, cues);
              };
    }
    QPointer<PlayerView> self(this);
    _layer->feedCaptions(
        playhead, state,
        [self] {
            if (self)
                self->toggleControls();
        },
        [self](const QString &key) {
            if (self)
                self->control(QStringLiteral("caption_setting"), key);
        });

    std::vector<SegmentMark> marks;
    if (_session && _duration > 0) {
        WindowPhases phases;
        for (const auto &[index, view] : _session->windows())
            phases.emplace_back(index, view->phase());
        marks = buildSeekMarks(windowCountForDuration(_duration), phases,
                               [this](int64_t index) { return windowReady(index); });
    }
    _marks = std::move(marks);
    _refreshControls();
}

void PlayerView::_refreshStatus()
{
    if (_disposed || !_status)
        return;
    _status->update([this](PlayerStatusState &state) {
        state.banner = banner();
        state.audioOnly = audioOnly();
        // The undecodable-picture notice shows only while the controls are hidden.
        state.controlsVisible = _controlsVisible;
        state.translate = _translate;
        state.signedIn = signedIn();
        state.captionsHidden = _captionsHidden;
        state.signingIn = _services.auth && _services.auth->signInInProgress();
        state.hasSession = bool(_session);
        state.windowPhase.reset();
        state.windowErrorCode.reset();
        state.audioEnd.reset();
        state.stopReason.reset();
        if (_session) {
            const auto &windows = _session->windows();
            if (const auto found = windows.find(_session->currentWindow()); found != windows.end() && found->second) {
                state.windowPhase = found->second->phase();
                state.windowErrorCode = found->second->errorCode;
            }
            state.audioEnd = _session->audioEndSec();
            state.stopReason = _session->stopReason();
        }
        // The model lives and dies with the screen, and the rules read this only while refreshing.
        state.windowReady = [this](int64_t index) { return windowReady(index); };
        state.duration = _duration;
        state.position = position();
        // Whole-video preparation is not attached to this screen yet: the status line offers no
        // button for it until it is.
        state.sourceDecided = false;
    });
}

void PlayerView::_placeStatus()
{
    if (!_layer || !_statusLine)
        return;
    // The picture and its controls take the page; the status line, which has no place of its own
    // before the caption panel does, is a thin strip under them while it has something to say.
    const bool lineShown = !_fullscreen && !_statusLine->content().empty();
    _statusLine->setVisible(lineShown);
    const int lineHeight = lineShown ? _statusLine->heightForWidth(width()) : 0;
    const int lineTop = std::max(height() - lineHeight, 0);
    _layer->setGeometry(0, 0, width(), lineTop);
    _statusLine->setGeometry(0, lineTop, width(), lineHeight);
    _placeFloatingChip();
}

void PlayerView::_onStatusAction(StatusAction action)
{
    switch (action) {
    case StatusAction::login:
        spawn(login());
        break;
    case StatusAction::startTranslation:
        spawn(startTranslation());
        break;
    case StatusAction::closeBanner:
        _failures->setBanner(std::nullopt);
        break;
    default:
        // The subtitle sheet and whole-video runs are not on this screen yet.
        break;
    }
}

} // namespace vx
