/*
 * Turns the wheel, the keys and the clicks over the picture into operations of the controls part,
 * and passes the video layer's gestures to the same controls. PlayerLayerHost answers position,
 * duration and rate from the context, so these work before setControls() has run, while gestures
 * that need the controls are dropped as long as there are none. PlayerInput binds the wheel and
 * the keys when it is made, but builds its click handling on the first click, so dispose() has to
 * allow for there being none.
 */
#include "src/ui/player/player_input.h"

#include "src/i18n/ui_text.h"
#include "src/ui/player/desktop_shortcuts.h"
#include "src/ui/player/player_controls_part.h"

namespace vx {

void PlayerLayerHost::setControls(PlayerControlsPart *controls)
{
    _controls = controls;
}

std::chrono::microseconds PlayerLayerHost::position() const
{
    return secondsToMicros(_context.position());
}

std::chrono::microseconds PlayerLayerHost::duration() const
{
    return secondsToMicros(_context.playbackFacts().duration);
}

double PlayerLayerHost::rate() const
{
    // Normal speed stands in both when there is no player and when the player has no speed to
    // tell, so the caller can multiply by the result without a check.
    return _context.player() ? _context.player()->speed().value_or(1.0) : 1.0;
}

void PlayerLayerHost::setRate(double rate)
{
    if (PlayerFacade *player = _context.livePlayer())
        sendToPlayer(player->setSpeed(rate));
}

void PlayerLayerHost::userSeek(std::chrono::microseconds target, const QString &via)
{
    if (_controls)
        _controls->_userSeek(target, via);
}

void PlayerLayerHost::control(const QString &action, const QString &option)
{
    // The layer passes an empty string where it has no option; the context gets an absent value
    // instead of an empty one.
    _context.control(action, option.isEmpty() ? std::nullopt : std::optional<QString>(option));
}

void PlayerLayerHost::flash(const QString &text)
{
    if (!_controls)
        return;
    // The layer names its two flashes by their text (hold for speed, pinch to fill or fit).
    StatusIcon icon = StatusIcon::none;
    // The speed text must match exactly, while the fit texts are matched by their ending, in the
    // language in use. A text that puts words after those labels still flashes, but with no icon.
    if (text == QString::fromUtf8(kHoldSpeedFlash))
        icon = StatusIcon::speed;
    else if (text.endsWith(UiText::aspectFill()))
        icon = StatusIcon::aspectFill;
    else if (text.endsWith(UiText::aspectFit()))
        icon = StatusIcon::aspectFit;
    _controls->flash(text, icon);
}

void PlayerLayerHost::tap(QPointF)
{
    if (_controls)
        _controls->tap();
}

void PlayerLayerHost::setFit(VideoFit fit)
{
    if (_controls)
        _controls->setFit(fit);
}

void PlayerLayerHost::backToLibrary()
{
    // Only the mouse's back button over the picture comes this way.
    if (_controls)
        _controls->backToLibrary(QStringLiteral("mouse"));
}

void PlayerLayerHost::seekPreview(std::optional<std::chrono::microseconds> target)
{
    // The timeline and the feedback bubble follow a drag on the picture while it lasts.
    if (_controls)
        _controls->setSeekPreview(target);
}

PlayerInput::PlayerInput(PlayerScreenContext &context, PlayerControlsPart &controls, VideoLayer *layer)
    : _context(context), _controls(controls)
{
    // The handlers below hold plain pointers to the controls, the context and the screen, so these
    // three must still exist whenever a handler runs.
    PlayerControlsPart *c = &controls;
    new VideoWheel(layer, [c](int direction) { c->setVolume(c->volume() + kVolumeStep * direction, true); });

    QWidget *screen = context.screen();
    PlayerScreenContext *ctx = &context;
    using K = KeyActivator;
    // Left is bound twice: alone it seeks back, with Alt it leaves for the library. The question
    // mark is bound as a character, since the key that types it differs between keyboard layouts.
    std::vector<KeyBinding> bindings{
        {K::key(Qt::Key_Space),
         [c] {
             c->togglePlay();
             c->showControls();
         }},
        {K::key(Qt::Key_Left), [c] { c->seekBy(-kKeySeekSeconds, QStringLiteral("key")); }},
        {K::key(Qt::Key_Right), [c] { c->seekBy(kKeySeekSeconds, QStringLiteral("key")); }},
        {K::key(Qt::Key_Up), [c] { c->setVolume(c->volume() + kVolumeStep, true); }},
        {K::key(Qt::Key_Down), [c] { c->setVolume(c->volume() - kVolumeStep, true); }},
        {K::key(Qt::Key_M), [c] { c->toggleMute(); }},
        {K::key(Qt::Key_C), [c] { c->toggleCaptions(); }},
        {K::key(Qt::Key_F), [c, ctx] { c->setFullscreen(!ctx->look().fullscreen, QStringLiteral("key")); }},
        {K::key(Qt::Key_T), [c] { Q_EMIT c->captionPanelRequested(QStringLiteral("key")); }},
        {K::key(Qt::Key_Escape),
         [c, ctx] {
             // Outside full screen the key is still taken, so it does nothing anywhere else.
             if (ctx->look().fullscreen)
                 c->setFullscreen(false);
         }},
        {K::key(Qt::Key_Backspace), [c] { c->backToLibrary(QStringLiteral("key")); }},
        {K::key(Qt::Key_Left, Qt::AltModifier), [c] { c->backToLibrary(QStringLiteral("key")); }},
        {K::character(QLatin1Char('?')), [screen] { showDesktopShortcuts(screen); }},
    };
    _shortcuts = new DesktopPlayerShortcuts(screen, std::move(bindings));
}

PlayerInput::~PlayerInput() = default;

void PlayerInput::click()
{
    if (_context.disposed())
        return;
    if (!_clicks) {
        PlayerScreenContext *ctx = &_context;
        PlayerControlsPart *c = &_controls;
        // The first handler is the single click, the second the double click. The single one tests
        // the screen again when it runs, because the screen may have been disposed of or hidden
        // since the click.
        _clicks = std::make_unique<DesktopClicks>(
            _context.clock(),
            [ctx, c] {
                if (!ctx->disposed() && ctx->screen()->isVisible())
                    c->togglePlay();
            },
            [ctx, c] { c->setFullscreen(!ctx->look().fullscreen, QStringLiteral("double_click")); });
    }
    _clicks->click();
}

void PlayerInput::dispose()
{
    if (_clicks)
        _clicks->dispose();
}

} // namespace vx
