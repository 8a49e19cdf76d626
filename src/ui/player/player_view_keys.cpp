// The player screen's keys, clicks, wheel and flash, its full screen, and the operations they
// share with the controls: play/pause, relative seek, volume and mute, hiding the captions,
// the controls' auto-hide and going back to the library.
#include "src/ui/player/player_view.h"

#include "base/clock.h"
#include "base/spawn.h"
#include "src/i18n/ui_text.h"
#include "src/store/preferences_store.h"
#include "src/ui/player/feedback_bubble.h"
#include "src/ui/player/seek_bar.h"
#include "src/ui/player/seek_marks.h"

#include <QTimer>

#include <algorithm>
#include <cmath>

namespace vx {

namespace {

// The window every screen of this process changes unless it is handed another.
DesktopWindowHost &appWindow()
{
    static AppDesktopWindow window;
    return window;
}

QString volumeText(double volume)
{
    return UiText::volume() + QLatin1Char(' ') + QString::number(std::lround(volume)) + QLatin1Char('%');
}

} // namespace

Clock &PlayerView::_clock() const
{
    return _services.clock ? *_services.clock : systemClock();
}

void PlayerView::_setUpKeys()
{
    _flashTimer = std::make_unique<ClockDelay>(_clock());
    _hideTimer = std::make_unique<ClockDelay>(_clock());

    _bubble = new FeedbackBubble(_status, _layer);
    _layer->setFeedbackBubble(_bubble);

    DesktopWindowHost &window = _services.window ? *_services.window : appWindow();
    FullscreenSwitch::Hooks hooks{
        [this](const QString &action) { control(action); },
        [this] {
            if (_layer)
                _layer->pinch().reset();
        },
        [this] { scheduleHide(); },
    };
    _fullscreenSwitch = new FullscreenSwitch(window, _services.metrics, std::move(hooks), this);
    _fullscreenSwitch->setTitle(_title);
    connect(_fullscreenSwitch, &ChangeNotifier::changed, this, &PlayerView::_onFullscreenSwitched);
    // The window takes this screen's title (and leaves a full screen another screen left behind).
    spawn(_fullscreenSwitch->applySystemUi());

    new VideoWheel(_layer, [this](int direction) { setVolume(_volume + kVolumeStep * direction, true); });

    using K = KeyActivator;
    std::vector<KeyBinding> bindings{
        {K::key(Qt::Key_Space),
         [this] {
             togglePlay();
             showControls();
         }},
        {K::key(Qt::Key_Left), [this] { seekBy(-kKeySeekSeconds, QStringLiteral("key")); }},
        {K::key(Qt::Key_Right), [this] { seekBy(kKeySeekSeconds, QStringLiteral("key")); }},
        {K::key(Qt::Key_Up), [this] { setVolume(_volume + kVolumeStep, true); }},
        {K::key(Qt::Key_Down), [this] { setVolume(_volume - kVolumeStep, true); }},
        {K::key(Qt::Key_M), [this] { toggleMute(); }},
        {K::key(Qt::Key_C), [this] { toggleCaptions(); }},
        {K::key(Qt::Key_F), [this] { setFullscreen(!_fullscreen, QStringLiteral("key")); }},
        {K::key(Qt::Key_T), [this] { Q_EMIT captionPanelRequested(QStringLiteral("key")); }},
        {K::key(Qt::Key_Escape),
         [this] {
             // Outside full screen the key is still taken, so it does nothing anywhere else.
             if (_fullscreen)
                 setFullscreen(false);
         }},
        {K::key(Qt::Key_Backspace), [this] { backToLibrary(QStringLiteral("key")); }},
        {K::key(Qt::Key_Left, Qt::AltModifier), [this] { backToLibrary(QStringLiteral("key")); }},
        {K::character(QLatin1Char('?')), [this] { showDesktopShortcuts(this); }},
    };
    _shortcuts = new DesktopPlayerShortcuts(this, std::move(bindings));
}

void PlayerView::_disposeKeys()
{
    if (_clicks)
        _clicks->dispose();
    if (_flashTimer)
        _flashTimer->stop();
    if (_hideTimer)
        _hideTimer->stop();
    // The window leaves full screen and gets its plain title back, if this screen set them last.
    // The switch goes now, while the window it talks to is certain to be there.
    delete std::exchange(_fullscreenSwitch, nullptr);
}

// ---- play, seek, volume, captions ----

void PlayerView::togglePlay()
{
    Player *player = _livePlayer();
    if (!player)
        return;
    const bool paused = player->lastValue(PlayerProperty::pause).toBool();
    const bool ended = player->lastValue(PlayerProperty::eofReached).toBool();
    if (!paused && !ended) {
        sendToPlayer(player->setPropertyAsync(QStringLiteral("pause"), QStringLiteral("yes")));
        return;
    }
    // The last frame stays up at the end; playing from there starts the video again.
    if (ended)
        sendToPlayer(player->commandAsync({QStringLiteral("seek"), QStringLiteral("0"), QStringLiteral("absolute")}));
    sendToPlayer(player->setPropertyAsync(QStringLiteral("pause"), QStringLiteral("no")));
}

std::chrono::microseconds PlayerView::_noteUserSeek(std::chrono::microseconds target, const QString &via)
{
    const std::chrono::microseconds normalized = normalizeSeekTarget(target, _duration);
    // The viewing, playback and whole-video trackers learn of seeks once they exist here.
    control(QStringLiteral("seek"), via);
    _seekTarget = double(normalized.count()) / 1e6;
    _seekTargetAtMs = _clock().monotonicMs();
    return normalized;
}

double PlayerView::_shownPosition() const
{
    return _seekTarget ? *_seekTarget : position();
}

void PlayerView::seekBy(int seconds, const QString &via)
{
    spawn(_seekByTask(QPointer<PlayerView>(this), seconds, via));
}

QCoro::Task<void> PlayerView::_seekByTask(QPointer<PlayerView> self, int seconds, QString via)
{
    Player *player = self ? self->_livePlayer() : nullptr;
    if (!player)
        co_return;
    const std::chrono::microseconds target = self->_noteUserSeek(secondsToMicros(self->position() + seconds), via);
    if (SeekBar *bar = self->seekBar())
        bar->setPosition(target);
    const QStringList seek{QStringLiteral("seek"), QString::number(double(target.count()) / 1e6, 'f', 3),
                           QStringLiteral("absolute")};
    bool done = true;
    try {
        QCoro::Task<void> seeking = player->commandAsync(seek);
        co_await std::move(seeking);
    } catch (...) {
        // Refused (nothing loaded yet): nothing moved, so nothing is confirmed.
        done = false;
    }
    if (!self || self->_disposed || !done)
        co_return;
    // The step is confirmed as asked even when the seek stopped at either end.
    const QString text
        = (seconds > 0 ? QStringLiteral("+") : QString()) + QString::number(seconds) + QStringLiteral(" s");
    self->_flash(text, seconds > 0 ? StatusIcon::fastForward : StatusIcon::fastRewind);
}

void PlayerView::setVolume(double value, bool flash)
{
    const double v = std::round(std::clamp(std::isfinite(value) ? value : _volume, 0.0, 100.0));
    _volume = v;
    _muted = false;
    if (Player *player = _livePlayer())
        sendToPlayer(player->setPropertyAsync(QStringLiteral("volume"), QVariant(v)));
    // Written in memory now and to disk by the store later; a failed write keeps the old value.
    if (_services.preferences)
        _services.preferences->setDouble(QString::fromLatin1(kVolumePreference), v);
    _rebuild();
    if (flash)
        _flash(volumeText(v), v == 0 ? StatusIcon::volumeOff : StatusIcon::volume);
}

void PlayerView::toggleMute()
{
    _muted = !_muted;
    if (Player *player = _livePlayer())
        sendToPlayer(player->setPropertyAsync(QStringLiteral("volume"), QVariant(_muted ? 0.0 : _volume)));
    _rebuild();
    if (_muted)
        _flash(UiText::mute(), StatusIcon::volumeOff);
    else
        _flash(volumeText(_volume), StatusIcon::volume);
}

void PlayerView::toggleCaptions()
{
    _captionsHidden = !_captionsHidden;
    _refreshOverlay();
    _rebuild();
    if (_captionsHidden) {
        // Hiding is not stopping: say so, and how to stop, while a translation runs.
        std::optional<QString> hint;
        if (_session)
            hint = UiText::captionsHiddenHint();
        _flash(UiText::captionsHidden(), StatusIcon::captionsOff, hint, kCaptionsHiddenFlashDuration);
    } else {
        _flash(UiText::captionsShown(), StatusIcon::subtitles);
    }
}

void PlayerView::_flash(const QString &text, StatusIcon icon, std::optional<QString> detail,
                        std::chrono::milliseconds duration)
{
    if (_disposed || !_flashTimer)
        return;
    _flashTimer->stop();
    _status->update([&](PlayerStatusState &state) {
        state.flashText = text;
        state.flashIcon = icon;
        state.flashDetail = std::move(detail);
    });
    _flashTimer->start(duration, [this] {
        if (_disposed)
            return;
        _status->update([](PlayerStatusState &state) {
            state.flashText.reset();
            state.flashDetail.reset();
        });
    });
}

// ---- controls ----

void PlayerView::control(const QString &action, const std::optional<QString> &option)
{
    // Telemetry never holds up or fails a control.
    try {
        _services.reports->control(action, _attempt ? &*_attempt : nullptr, QString(), option);
    } catch (...) {
        reportSpawnError(std::current_exception());
    }
}

void PlayerView::_setControlsVisible(bool visible)
{
    if (_controlsVisible == visible)
        return;
    _controlsVisible = visible;
    // The captions move with the controls' edge.
    _refreshOverlay();
    _rebuild();
}

void PlayerView::scheduleHide()
{
    if (_disposed || !_hideTimer)
        return;
    _hideTimer->start(kControlsHideDelay, [this] {
        // A paused video keeps its controls until a later restart finds it playing.
        if (!_disposed && isVisible() && playing())
            _setControlsVisible(false);
    });
}

void PlayerView::toggleControls()
{
    _setControlsVisible(!_controlsVisible);
    if (_controlsVisible)
        scheduleHide();
}

void PlayerView::showControls()
{
    _setControlsVisible(true);
    scheduleHide();
}

// ---- clicks ----

void PlayerView::_onDesktopTap()
{
    if (_disposed)
        return;
    if (!_clicks) {
        _clicks = std::make_unique<DesktopClicks>(
            _clock(),
            [this] {
                if (!_disposed && isVisible())
                    togglePlay();
            },
            [this] { setFullscreen(!_fullscreen, QStringLiteral("double_click")); });
    }
    _clicks->click();
}

// ---- full screen and leaving ----

void PlayerView::setFullscreen(bool on, const QString &via)
{
    if (_disposed || !_fullscreenSwitch)
        return;
    spawn(_fullscreenSwitch->setFullscreen(on, via));
}

void PlayerView::_onFullscreenSwitched()
{
    if (_disposed || !_fullscreenSwitch)
        return;
    _fullscreen = _fullscreenSwitch->fullscreen();
    _refreshOverlay();
    _rebuild();
}

void PlayerView::backToLibrary(const QString &via)
{
    if (_disposed)
        return;
    control(QStringLiteral("back_to_library"), via);
    if (_fullscreen)
        setFullscreen(false);
    _leave();
}

void PlayerView::_leave()
{
    // A whole-video preparation's "continues in the background" notice joins here once runs
    // attach to the screen. The shell deletes the screen when it goes back, so it is told from
    // the event loop, never from inside the key or mouse handler that asked.
    QTimer::singleShot(0, this, [this] {
        if (!_disposed && _options.onBack)
            _options.onBack();
    });
}

} // namespace vx
