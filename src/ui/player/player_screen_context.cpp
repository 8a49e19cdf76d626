/*
 * Gives the parts of the player screen one place to ask about the player, the policy, the captions
 * and the visibility. The constructor fills in missing services, so the methods below use reports
 * and sign-in without null checks. The answers are computed on each call from the player and the
 * shared facts, except the policy, which is kept after its first read. Commands to the player and
 * control events are sent without the caller having to handle their failures.
 */
#include "src/ui/player/player_screen_context.h"

#include "base/clock.h"
#include "base/spawn.h"
#include "src/store/app_settings.h"
#include "src/store/local_paths.h"
#include "src/ui/player/playback_failures.h"

#include <QTimer>

#include <stdexcept>

namespace vx {

namespace {

class QtScreenTimer final : public ScreenTimer {
public:
    void start(std::chrono::milliseconds interval, std::function<void()> beat) override
    {
        // Drops the beat of an earlier start; without this each restart would add a connection,
        // and one timeout would run the old beats as well as the new.
        QObject::disconnect(&_timer, nullptr, nullptr, nullptr);
        QObject::connect(&_timer, &QTimer::timeout, &_timer, std::move(beat));
        _timer.start(interval);
    }
    void stop() override { _timer.stop(); }
    bool isActive() const override { return _timer.isActive(); }

private:
    QTimer _timer;
};

// Takes the request by value, so the coroutine owns it for as long as it waits. Only
// PlayerDisposed is swallowed; other exceptions go on to spawn.
QCoro::Task<void> unlessDisposed(QCoro::Task<void> request)
{
    try {
        co_await std::move(request);
    } catch (const PlayerDisposed &) {}
}

} // namespace

std::unique_ptr<ScreenTimer> qtScreenTimer()
{
    return std::make_unique<QtScreenTimer>();
}

void sendToPlayer(QCoro::Task<void> request)
{
    spawn(unlessDisposed(std::move(request)));
}

PlayerScreenContext::PlayerScreenContext(PlayerScreenServices services, PlaybackSource source,
                                         PlayerViewOptions options, QWidget *screen)
    : QObject(screen)
    , _services(std::move(services))
    , _source(std::move(source))
    , _options(std::move(options))
    , _screen(screen)
{
    // The own object is stored in the services' pointer too, so callers see no difference;
    // _ownReports being set is what ownReports() tells them.
    if (!_services.reports) {
        _ownReports = std::make_unique<PlayerReports>();
        _services.reports = _ownReports.get();
    }
    if (!_services.auth) {
        _ownAuth = std::make_unique<SignedOutAuth>();
        _services.auth = _ownAuth.get();
    }
    if (!_services.settings)
        throw std::invalid_argument("player screen: no settings");
    _title = _options.title.value_or(localFileName(_source.address()));
}

PlayerScreenContext::~PlayerScreenContext() = default;

double PlayerScreenContext::position() const
{
    return _player ? _player->position().value_or(0) : 0;
}

bool PlayerScreenContext::playing() const
{
    return _player && _player->playing();
}

Clock &PlayerScreenContext::clock() const
{
    return _services.clock ? *_services.clock : systemClock();
}

const RuntimePolicy &PlayerScreenContext::policy() const
{
    // Read on first use, not in the constructor, and then kept: a policy that changes later does
    // not reach this screen, so its parts all work with the same values.
    if (!_policy)
        _policy = _services.policy ? _services.policy() : RuntimePolicy();
    return *_policy;
}

std::unique_ptr<ScreenTimer> PlayerScreenContext::makeTimer() const
{
    return _services.makeTimer ? _services.makeTimer() : qtScreenTimer();
}

bool PlayerScreenContext::playbackBlocked() const
{
    return _failureFacts->playbackFailed || (failures() && failures()->openErrored());
}

bool PlayerScreenContext::signedIn() const
{
    return _services.auth->signedIn();
}

bool PlayerScreenContext::visibleNow() const
{
    return _playbackFacts->foreground && _screen->isVisible();
}

std::optional<QString> PlayerScreenContext::actualSrcLang() const
{
    const PlayerSourceFacts &media = *_sourceFacts;
    if (media.material)
        return media.material->srcLang;
    // The settings only decide whether a language counts as declared; the value returned comes
    // from the source facts. Without a saved language for this video the answer is none, even if
    // declaredLanguage holds one.
    if (_services.settings && !_services.settings->sourceLanguageFor(libraryKey()).isEmpty())
        return media.declaredLanguage;
    return std::nullopt;
}

bool PlayerScreenContext::windowReadyHere(int64_t index) const
{
    // The whole-video run is asked first, then the session. A window the session does not know is
    // not ready, while one found to have no speech is, since no captions are to come for it.
    const WholeVideoRunPtr &run = wholeVideo();
    if (run && run->preparer->isReady(index))
        return true;
    const std::shared_ptr<TranslationSession> &session = _translationFacts->session;
    if (!session)
        return false;
    const auto it = session->windows().find(index);
    return it != session->windows().end()
        && (it->second->phase() == WindowPhase::ready || it->second->phase() == WindowPhase::noSpeech);
}

bool PlayerScreenContext::windowReady(int64_t index) const
{
    const std::shared_ptr<AheadProbe> &ahead = _translationFacts->ahead;
    return windowReadyHere(index) || (ahead && ahead->isReady(index));
}

void PlayerScreenContext::control(const QString &action, const std::optional<QString> &option)
{
    // Telemetry never holds up or fails a control.
    try {
        const std::optional<PlayerAttempt> &attempt = _translationFacts->attempt;
        _services.reports->control(action, attempt ? &*attempt : nullptr, QString(), option);
    } catch (...) {
        reportSpawnError(std::current_exception());
    }
}

} // namespace vx
