/*
 * Keeps one DemoPlayback, made on demand, and passes it the screen's current facts: the open media
 * id, the target language, the sign-in state and whether a translation session exists. Loading is
 * a coroutine that holds the part weakly and checks it again after the wait. A finished load and a
 * sign-in change both end by rebuilding the screen and refreshing the overlay.
 */
#include "src/ui/player/player_demo_part.h"

#include "base/spawn.h"
#include "src/store/app_settings.h"

#include <QTimer>

namespace vx {

PlayerDemoPart::PlayerDemoPart(PlayerScreenContext &context) : QObject(context.screen()), _context(context)
{}

PlayerDemoPart::~PlayerDemoPart() = default;

QString PlayerDemoPart::shownLanguage() const
{
    return _demo && _demo->captions() ? _demo->captions()->language : demoLanguage();
}

DemoPlayback *PlayerDemoPart::playback()
{
    if (!_demo) {
        const auto &sample = _context.services().demoSample;
        DemoSample *demoSample = sample ? sample() : nullptr;
        // Nothing is stored here, so the next call asks for the sample again.
        if (!demoSample)
            return nullptr;
        const QPointer<PlayerScreenContext> context(&_context);
        _demo = std::make_unique<DemoPlayback>(*demoSample, [context](const QString &event) {
            if (context)
                context->control(QStringLiteral("demo_sample"), event);
        });
    }
    return _demo.get();
}

QString PlayerDemoPart::demoLanguage() const
{
    AppSettings *settings = _context.services().settings;
    if (!settings)
        return QString::fromLatin1(kDemoFallbackLanguage);
    return DemoSample::languageFor(settings->targetLanguage(), settings->targetLanguageOptions());
}

QCoro::Task<void> PlayerDemoPart::loadDemo()
{
    return _loadTask(QPointer<PlayerDemoPart>(this));
}

QCoro::Task<void> PlayerDemoPart::_loadTask(QPointer<PlayerDemoPart> self)
{
    if (!self || self->_context.disposed())
        co_return;
    DemoPlayback *demo = self->playback();
    if (!demo)
        co_return;
    QCoro::Task<bool> load
        = demo->load(self->_context.sourceFacts().activeMediaId, self->demoLanguage(), self->_context.signedIn());
    co_await std::move(load);
    // The part or its screen may have gone during the wait, so `self` is tested before `_context`
    // is touched.
    if (!self || self->_context.disposed())
        co_return;
    // Runs whichever bool the load gave.
    self->_context.rebuild();
    self->_context.refreshOverlay();
}

bool PlayerDemoPart::demoActive() const
{
    // Signing in or starting a session turns this false at once, even with the captions still
    // loaded.
    return _demo && _demo->loaded() && !_context.signedIn() && !_context.translationFacts().session;
}

CuePtr PlayerDemoPart::demoCueAt(double seconds)
{
    if (!_demo)
        return nullptr;
    return _demo->cueAt(bool(_context.translationFacts().session), _context.signedIn(), seconds);
}

void PlayerDemoPart::_reloadIfNeeded()
{
    // Asked while the frame is drawn; the load runs after it.
    if (_reloadQueued || !_demo || !_demo->needsReload(demoLanguage(), _context.signedIn()))
        return;
    // Frames drawn before the timer fires find this set and queue no second load.
    _reloadQueued = true;
    const QPointer<PlayerDemoPart> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self)
            return;
        // Cleared as the load starts, not when it ends, so a language change during the load can
        // queue another.
        self->_reloadQueued = false;
        spawn(self->loadDemo());
    });
}

void PlayerDemoPart::completed()
{
    if (_demo)
        _demo->completed(bool(_context.translationFacts().session), _context.signedIn());
}

void PlayerDemoPart::authChanged()
{
    if (_demo)
        _demo->authChanged(_context.signedIn());
    _context.rebuild();
    _context.refreshOverlay();
}

} // namespace vx
