#include "src/ui/player/player_controls_part.h"

#include "protocol/window_grid.h"

#include "base/clock.h"
#include "base/spawn.h"
#include "src/i18n/ui_text.h"
#include "src/store/preferences_store.h"
#include "src/ui/kit/kept_focus.h"
#include "src/ui/kit/layout_direction.h"
#include "src/ui/player/controls_fade.h"
#include "src/ui/player/desktop_controls.h"
#include "src/ui/player/desktop_shortcuts.h"
#include "src/ui/player/feedback_bubble.h"
#include "src/ui/player/fullscreen_switch.h"
#include "src/ui/player/hover_watch.h"
#include "src/ui/player/library_button.h"
#include "src/ui/player/player_controls_host.h"
#include "src/ui/player/player_input.h"
#include "src/ui/player/seek_bar.h"
#include "src/ui/player/translate_chip.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace vx {

namespace {

// Where the floating chip sits in the video area's top right corner.
constexpr int kFloatingChipTop = 12;
constexpr int kFloatingChipRight = 16;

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

PlayerControlsPart::PlayerControlsPart(PlayerScreenContext &context, VideoLayer *layer)
    : QObject(context.screen()), _context(context), _look(context.takeLookWriter()), _layer(layer)
{
    setUpKeys();
    makeControls();
}

PlayerControlsPart::~PlayerControlsPart()
{
    delete std::exchange(_hoverWatch, nullptr);
}

int PlayerControlsPart::controlsInset() const
{
    return _controls ? _controls->barHeight() : 0;
}

void PlayerControlsPart::setUpKeys()
{
    Clock &clock = _context.clock();
    _flashTimer = std::make_unique<ClockDelay>(clock);
    _hideTimer = std::make_unique<ClockDelay>(clock);

    _bubble = new FeedbackBubble(_context.status(), _layer);
    _layer->setFeedbackBubble(_bubble);

    const PlayerScreenServices &services = _context.services();
    DesktopWindowHost &window = services.window ? *services.window : appWindow();
    FullscreenSwitch::Hooks hooks{
        [this](const QString &action) { _context.control(action); },
        [this] {
            if (_layer)
                _layer->pinch().reset();
        },
        [this] { scheduleHide(); },
    };
    _fullscreenSwitch = new FullscreenSwitch(window, services.metrics, std::move(hooks), this);
    _fullscreenSwitch->setTitle(_context.title());
    connect(_fullscreenSwitch, &ChangeNotifier::changed, this, &PlayerControlsPart::onFullscreenSwitched);
    // The window takes this screen's title (and leaves a full screen another screen left behind).
    spawn(_fullscreenSwitch->applySystemUi());

    _input = std::make_unique<PlayerInput>(_context, *this, _layer);
}

void PlayerControlsPart::makeControls()
{
    _host = std::make_unique<PlayerControlsHost>(*this, _context);
    _controls = new DesktopControls(*_host);
    // The top row's chip offers sign-in or the start of translation while the controls show.
    _controls->setTranslateChip(new TranslateChip(_context.status()));
    _fade = new ControlsFade(_controls);
    connect(_fade, &ControlsFade::outOfSightChanged, _controls->seekBar(), &SeekBar::setOutOfSight);
    connect(_fade, &ControlsFade::shownChanged, _controls->seekBar(), &SeekBar::setControlsShown);
    _layer->setControlsLayer(_fade);
    _library = new LibraryButton(*_host);
    _layer->setLibraryButton(_library);
    // Tab follows reading order: the library button, at the top corner where reading starts,
    // comes before the controls (their top row first), though it was laid in after them.
    QWidget *previous = _library;
    for (QWidget *stop : tabStopsUnder(_controls, false)) {
        QWidget::setTabOrder(previous, stop);
        previous = stop;
    }

    // The floating chip shows itself only with content; its holder decides whether it may.
    _chipHolder = new QWidget;
    _chipHolder->setAttribute(Qt::WA_NoSystemBackground);
    _chip = new TranslateChip(_context.status(), _chipHolder);
    _layer->setTranslateChip(_chipHolder);
    // After the chip's own refresh, so it is placed with its new size.
    connect(_context.status(), &PlayerStatusModel::changed, this, &PlayerControlsPart::placeFloatingChip);

    _hoverWatch = new HoverWatch(
        _layer,
        [this] {
            // The pointer moved over the video area without a button held.
            if (!_context.disposed() && _context.screen()->isVisible())
                showControls();
        },
        [this] { backToLibrary(QStringLiteral("mouse")); }, this);
    // A control reached with Tab brings the controls up, as the pointer does. The focus also
    // moves while the screen's widgets go, one by one.
    connect(qApp, &QApplication::focusChanged, this,
            [this, controls = QPointer<QWidget>(_controls), library = QPointer<QWidget>(_library)](QWidget *,
                                                                                                   QWidget *now) {
                if (!controls || !library || _context.disposed() || !now)
                    return;
                if ((controls->isAncestorOf(now) || library == now || library->isAncestorOf(now))
                    && _context.screen()->isVisible())
                    showControls();
            });
    refresh();
}

bool PlayerControlsPart::focusInControls(const QWidget *focus) const
{
    return focus
        && ((_controls && _controls->isAncestorOf(focus))
            || (_library && (_library == focus || _library->isAncestorOf(focus))));
}

DesktopPlayerShortcuts *PlayerControlsPart::shortcuts() const
{
    return _input ? _input->shortcuts() : nullptr;
}

SeekBar *PlayerControlsPart::seekBar() const
{
    return _controls ? _controls->seekBar() : nullptr;
}

bool PlayerControlsPart::fullscreenChanging() const
{
    return _fullscreenSwitch && _fullscreenSwitch->changing();
}

void PlayerControlsPart::dispose()
{
    // No more hover over a screen on its way out.
    delete std::exchange(_hoverWatch, nullptr);
    if (_input)
        _input->dispose();
    if (_flashTimer)
        _flashTimer->stop();
    if (_hideTimer)
        _hideTimer->stop();
    // The window leaves full screen and gets its plain title back, if this screen set them last.
    // The switch goes now, while the window it talks to is certain to be there.
    delete std::exchange(_fullscreenSwitch, nullptr);
}

void PlayerControlsPart::refresh()
{
    if (_context.disposed() || !_controls)
        return;
    _controls->refresh();
    _library->refresh();
    const bool visible = _look->controlsVisible;
    _fade->setShown(visible);
    // Over the picture the cursor goes with the controls.
    const bool blank = !visible;
    if (blank != (_layer->testAttribute(Qt::WA_SetCursor) && _layer->cursor().shape() == Qt::BlankCursor)) {
        if (blank)
            _layer->setCursor(Qt::BlankCursor);
        else
            _layer->unsetCursor();
    }
    placeFloatingChip();
}

void PlayerControlsPart::placeFloatingChip()
{
    if (!_chipHolder || !_chip || !_layer)
        return;
    const bool show = !_look->controlsVisible && !_host->panelShown() && showChipWhenHidden(_context.status()->state());
    const QSize size = _chip->sizeHint();
    _chip->setGeometry(QRect(QPoint(0, 0), size));
    // At the top corner where reading ends, as the controls' chip in their top row.
    const QRect at(std::max(_layer->width() - size.width() - kFloatingChipRight, 0), kFloatingChipTop, size.width(),
                   size.height());
    _chipHolder->setGeometry(visualRect(_layer, _layer->rect(), at));
    _chipHolder->setVisible(show);
}

void PlayerControlsPart::restoreVolume()
{
    const std::shared_ptr<PreferencesStore> &preferences = _context.services().preferences;
    if (!preferences)
        return;
    if (const std::optional<double> volume = preferences->getDouble(QString::fromLatin1(kVolumePreference))) {
        _volume = std::clamp(std::isfinite(*volume) ? *volume : 100.0, 0.0, 100.0);
        _context.rebuild();
        if (PlayerFacade *player = _context.livePlayer())
            sendToPlayer(player->setVolume(_volume));
    }
}

void PlayerControlsPart::onPosition()
{
    // A seek is done once the player reports from near its target; the controls keep showing
    // the target until then, so they do not jump back to where the seek started.
    if (_seekTarget
        && (std::abs(_context.position() - *_seekTarget) < kSeekLandedSeconds
            || _context.clock().monotonicMs() - _seekTargetAtMs > kSeekShownMs))
        _seekTarget.reset();
}

// ---- play, seek, volume, captions ----

PlayerFacade *PlayerControlsPart::_playablePlayer() const
{
    // Over a file that cannot play, the keys, clicks and wheel that act on playback do nothing.
    return _context.playbackBlocked() ? nullptr : _context.livePlayer();
}

void PlayerControlsPart::togglePlay()
{
    PlayerFacade *player = _playablePlayer();
    if (!player)
        return;
    const bool paused = player->paused();
    const bool ended = player->endReached();
    if (!paused && !ended) {
        sendToPlayer(player->setPaused(true));
        return;
    }
    // The last frame stays up at the end; playing from there starts the video again.
    if (ended)
        sendToPlayer(player->seekTo(0));
    sendToPlayer(player->setPaused(false));
}

std::chrono::microseconds PlayerControlsPart::_noteUserSeek(std::chrono::microseconds target, const QString &via)
{
    const std::chrono::microseconds normalized = normalizeSeekTarget(target, _context.playbackFacts().duration);
    const double to = double(normalized.count()) / 1e6;
    const double from = _context.position();
    if (_context.translationFacts().viewingReport && _context.playbackFacts().duration > 0)
        _context.translationFacts().viewingReport->seekIssued(windowIndexAt(to, _context.playbackFacts().duration), to,
                                                              from);
    if (_context.playbackReport())
        _context.playbackReport()->seekIssued(to, from);
    if (_context.wholeVideo() && _context.playbackFacts().duration > 0)
        _context.wholeVideo()->preparer->refocus(windowIndexAt(to, _context.playbackFacts().duration));
    _context.control(QStringLiteral("seek"), via);
    _seekTarget = double(normalized.count()) / 1e6;
    _seekTargetAtMs = _context.clock().monotonicMs();
    return normalized;
}

std::chrono::microseconds PlayerControlsPart::_userSeek(std::chrono::microseconds target, const QString &via)
{
    PlayerFacade *player = _playablePlayer();
    if (!player)
        return normalizeSeekTarget(target, _context.playbackFacts().duration);
    const std::chrono::microseconds normalized = _noteUserSeek(target, via);
    sendToPlayer(player->seekTo(double(normalized.count()) / 1e6));
    // The bar stays at the target until the player reports from there.
    if (SeekBar *bar = seekBar())
        bar->setPosition(normalized);
    return normalized;
}

double PlayerControlsPart::shownPosition() const
{
    return _seekTarget ? *_seekTarget : _context.position();
}

void PlayerControlsPart::seekBy(int seconds, const QString &via)
{
    spawn(_seekByTask(QPointer<PlayerControlsPart>(this), seconds, via));
}

QCoro::Task<void> PlayerControlsPart::_seekByTask(QPointer<PlayerControlsPart> self, int seconds, QString via)
{
    PlayerFacade *player = self ? self->_playablePlayer() : nullptr;
    if (!player)
        co_return;
    const std::chrono::microseconds target
        = self->_noteUserSeek(secondsToMicros(self->_context.position() + seconds), via);
    if (SeekBar *bar = self->seekBar())
        bar->setPosition(target);
    bool done = true;
    try {
        QCoro::Task<void> seeking = player->seekTo(double(target.count()) / 1e6);
        co_await std::move(seeking);
    } catch (...) {
        // Refused (nothing loaded yet): nothing moved, so nothing is confirmed.
        done = false;
    }
    if (!self || self->_context.disposed() || !done)
        co_return;
    // The step is confirmed as asked even when the seek stopped at either end.
    const QString text
        = (seconds > 0 ? QStringLiteral("+") : QString()) + QString::number(seconds) + QStringLiteral(" s");
    self->flash(text, seconds > 0 ? StatusIcon::fastForward : StatusIcon::fastRewind);
}

void PlayerControlsPart::setVolume(double value, bool flashIt)
{
    if (_context.playbackBlocked())
        return;
    const double v = std::round(std::clamp(std::isfinite(value) ? value : _volume, 0.0, 100.0));
    _volume = v;
    _muted = false;
    if (PlayerFacade *player = _context.livePlayer())
        sendToPlayer(player->setVolume(v));
    // Written in memory now and to disk by the store later; a failed write keeps the old value.
    if (const auto &preferences = _context.services().preferences)
        preferences->setDouble(QString::fromLatin1(kVolumePreference), v);
    _context.rebuild();
    if (flashIt)
        flash(volumeText(v), v == 0 ? StatusIcon::volumeOff : StatusIcon::volume);
}

void PlayerControlsPart::toggleMute()
{
    if (_context.playbackBlocked())
        return;
    _muted = !_muted;
    if (PlayerFacade *player = _context.livePlayer())
        sendToPlayer(player->setVolume(_muted ? 0.0 : _volume));
    _context.rebuild();
    if (_muted)
        flash(UiText::mute(), StatusIcon::volumeOff);
    else
        flash(volumeText(_volume), StatusIcon::volume);
}

void PlayerControlsPart::toggleCaptions()
{
    if (_context.playbackBlocked())
        return;
    _look->captionsHidden = !_look->captionsHidden;
    _context.refreshOverlay();
    _context.rebuild();
    if (_look->captionsHidden) {
        // Hiding is not stopping: say so, and how to stop, while a translation runs.
        std::optional<QString> hint;
        if (_context.translationFacts().session)
            hint = UiText::captionsHiddenHint();
        flash(UiText::captionsHidden(), StatusIcon::captionsOff, hint, kCaptionsHiddenFlashDuration);
    } else {
        flash(UiText::captionsShown(), StatusIcon::subtitles);
    }
}

void PlayerControlsPart::setSeekPreview(std::optional<std::chrono::microseconds> target)
{
    if (_context.disposed())
        return;
    _seekPreview = target;
    const bool hasSession = bool(_context.translationFacts().session);
    const std::vector<SegmentMark> &marks = _context.captionFacts().marks;
    _context.status()->update([&](PlayerStatusState &state) {
        state.seekPreview = target ? std::optional<double>(double(target->count()) / 1e6) : std::nullopt;
        state.seekStatus = target ? seekStatusText(hasSession, marks, *target) : std::nullopt;
    });
    refresh();
}

void PlayerControlsPart::setChosenRate(double rate)
{
    if (_context.disposed())
        return;
    _rate = rate;
    if (PlayerFacade *player = _context.livePlayer())
        sendToPlayer(player->setSpeed(rate));
    _context.rebuild();
}

void PlayerControlsPart::setFit(VideoFit fit)
{
    if (_context.disposed())
        return;
    _fit = fit;
    if (PlayerFacade *player = _context.livePlayer()) {
        sendToPlayer(player->setFit(fit == VideoFit::fill        ? PlayerFit::fill
                                        : fit == VideoFit::cover ? PlayerFit::cover
                                                                 : PlayerFit::contain));
    }
    _context.rebuild();
}

void PlayerControlsPart::chooseAudioTrack(const QString &id)
{
    if (PlayerFacade *player = _context.livePlayer())
        sendToPlayer(player->setAudioTrack(id));
    Q_EMIT audioTrackChosen(id);
}

void PlayerControlsPart::flash(const QString &text, StatusIcon icon, std::optional<QString> detail,
                               std::chrono::milliseconds duration)
{
    if (_context.disposed() || !_flashTimer)
        return;
    _flashTimer->stop();
    _context.status()->update([&](PlayerStatusState &state) {
        state.flashText = text;
        state.flashIcon = icon;
        state.flashDetail = std::move(detail);
    });
    _flashTimer->start(duration, [this] {
        if (_context.disposed())
            return;
        _context.status()->update([](PlayerStatusState &state) {
            state.flashText.reset();
            state.flashDetail.reset();
        });
    });
}

// ---- the controls' visibility ----

void PlayerControlsPart::setControlsVisible(bool visible)
{
    if (_look->controlsVisible == visible)
        return;
    _look->controlsVisible = visible;
    // The captions move with the controls' edge.
    _context.refreshOverlay();
    _context.rebuild();
}

void PlayerControlsPart::scheduleHide()
{
    if (_context.disposed() || !_hideTimer)
        return;
    _hideTimer->start(kControlsHideDelay, [this] {
        if (_context.disposed())
            return;
        // The controls stay while one of them has the focus: nobody works a control they cannot
        // see.
        if (focusInControls(QApplication::focusWidget())) {
            scheduleHide();
            return;
        }
        // A paused video keeps its controls until a later restart finds it playing.
        if (_context.screen()->isVisible() && _context.playing())
            setControlsVisible(false);
    });
}

void PlayerControlsPart::holdControls()
{
    if (_hideTimer)
        _hideTimer->stop();
}

void PlayerControlsPart::toggleControls()
{
    setControlsVisible(!_look->controlsVisible);
    if (_look->controlsVisible)
        scheduleHide();
}

void PlayerControlsPart::showControls()
{
    setControlsVisible(true);
    scheduleHide();
}

void PlayerControlsPart::tap()
{
    if (_input)
        _input->click();
}

// ---- full screen and leaving ----

void PlayerControlsPart::setFullscreen(bool on, const QString &via)
{
    // Leaving full screen always works; a failed file is not worth entering it for.
    if (_context.disposed() || !_fullscreenSwitch || (on && _context.playbackBlocked()))
        return;
    spawn(_fullscreenSwitch->setFullscreen(on, via));
}

void PlayerControlsPart::onFullscreenSwitched()
{
    if (_context.disposed() || !_fullscreenSwitch)
        return;
    _look->fullscreen = _fullscreenSwitch->fullscreen();
    _context.refreshOverlay();
    _context.rebuild();
}

void PlayerControlsPart::backToLibrary(const QString &via)
{
    if (_context.disposed())
        return;
    _context.control(QStringLiteral("back_to_library"), via);
    if (_look->fullscreen)
        setFullscreen(false);
    leave();
}

void PlayerControlsPart::leave()
{
    Q_EMIT leaving();
    // The shell deletes the screen when it goes back, so it is told from the event loop, never
    // from inside the key or mouse handler that asked.
    QPointer<PlayerScreenContext> context(&_context);
    QTimer::singleShot(0, this, [context] {
        if (context && !context->disposed() && context->options().onBack)
            context->options().onBack();
    });
}

} // namespace vx
