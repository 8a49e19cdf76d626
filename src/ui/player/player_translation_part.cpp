/*
 * Decides whether the open video can be translated, starts the session with its reports and ready
 * probe, feeds it playback beats and takes it down again. A start goes through the checks in
 * _startTranslationTask, perhaps with a language question between them, and ends in _startSession,
 * which replaces whatever ran before. Account and settings signals, connected by listen(), lead to
 * that same start or to a stop. The session, attempt, probe and generation counters live in the
 * shared facts, written through _facts; steps that wait hold a QPointer and test it again before
 * going on.
 */
#include "src/ui/player/player_translation_part.h"

#include "base/clock.h"
#include "base/spawn.h"
#include "protocol/window_grid.h"
#include "protocol/window_query.h"
#include "src/i18n/tr.h"
#include "src/store/app_settings.h"
#include "src/translate/route_gate.h"
#include "src/translate/telemetry_reports.h"
#include "src/translate/translation_session_inputs.h"
#include "src/translate/whole_video_runs.h"

#include <cmath>

namespace vx {

namespace {

constexpr char kSourceLocal[] = "local";
constexpr char kSignInFailed[] = "登录没有完成，请重试";

} // namespace

QString translateStateText(TranslateState state)
{
    switch (state) {
    case TranslateState::preparing:
        return QStringLiteral("_Translate.preparing");
    case TranslateState::needLogin:
        return QStringLiteral("_Translate.needLogin");
    case TranslateState::unsupported:
        return QStringLiteral("_Translate.unsupported");
    case TranslateState::noAudio:
        return QStringLiteral("_Translate.noAudio");
    case TranslateState::off:
        return QStringLiteral("_Translate.off");
    case TranslateState::on:
        return QStringLiteral("_Translate.on");
    }
    return {};
}

PlayerTranslationPart::PlayerTranslationPart(PlayerScreenContext &context, Neighbours neighbours)
    : QObject(context.screen())
    , _context(context)
    , _facts(context.takeTranslationWriter())
    , _neighbours(std::move(neighbours))
{}

// After leave() the list is already empty and this loop has nothing to do.
PlayerTranslationPart::~PlayerTranslationPart()
{
    for (const auto &connection : _listeners)
        disconnect(connection);
}

void PlayerTranslationPart::listen()
{
    const PlayerScreenServices &services = _context.services();
    PlayerAuth *auth = services.auth;
    // Taken before the settings are connected, so the first settings signal has a value to compare
    // with.
    _languagesSeen = _languages();
    _listeners.push_back(connect(&auth->sessionCounter(), &ChangeNotifier::changed, this,
                                 &PlayerTranslationPart::_onAuthSessionChanged));
    // Known-issue fixes are offered by the failure-recovery surfaces, which listen themselves.
    _listeners.push_back(connect(auth, &ChangeNotifier::changed, this, &PlayerTranslationPart::_onAuth));
    if (services.settings)
        _listeners.push_back(
            connect(services.settings, &ChangeNotifier::changed, this, &PlayerTranslationPart::_onSettings));
}

void PlayerTranslationPart::_setTranslate(TranslateState state)
{
    // The state is stored before the rebuild, so whatever the rebuild reads is already the new
    // one.
    _facts->translate = state;
    _context.rebuild();
}

// Joins both languages into one string so that a single comparison notices a change of either:
// target "fr" with declared source "en" gives "fr|en". Without settings both sides are empty and
// the result is "|".
QString PlayerTranslationPart::_languages() const
{
    AppSettings *settings = _context.services().settings;
    const QString target = settings ? settings->targetLanguage() : QString();
    const QString declared = settings ? settings->sourceLanguageFor(_context.libraryKey()) : QString();
    return target + QLatin1Char('|') + declared;
}

QString PlayerTranslationPart::_routeGroup() const
{
    return routeGroupFor(_context.source().address(), _context.sourceFacts().mediaId);
}

// The key covers what the captions are made from (a track or the audio), the active media id and
// both languages. _startSession hands it to the whole-video runs together with the route group.
QString PlayerTranslationPart::_routeMaterial() const
{
    AppSettings *settings = _context.services().settings;
    const QString target = settings ? settings->targetLanguage() : QString();
    return routeMaterialKey(_context.sourceFacts().material ? QStringLiteral("track") : QStringLiteral("asr"),
                            _context.sourceFacts().activeMediaId.value_or(QString()), _context.actualSrcLang(), target);
}

// Answers from the current facts without changing any state. The duration is not part of the
// answer; _startTranslationTask checks it and sets unsupported when it cannot be used.
bool PlayerTranslationPart::canTurnOn() const
{
    const PlayerSourceFacts &media = _context.sourceFacts();
    return media.sourceDecided && media.activeMediaId && _context.signedIn() && (media.material || media.hasAudio)
        && !_context.playbackBlocked();
}

QCoro::Task<void> PlayerTranslationPart::onSourceDecided()
{
    // The order of the cases matters: what the file lacks is settled before the account is looked
    // at, so a file with neither audio nor a caption track shows noAudio even when signed out.
    // Missing settings count as automatic translation being on.
    const PlayerSourceFacts &media = _context.sourceFacts();
    if (!media.hasAudio && !media.material) {
        _context.services().metrics->mark(QStringLiteral("no_audio_track"),
                                          {{QStringLiteral("file"), _context.source().label()}});
        _setTranslate(TranslateState::noAudio);
    } else if (!media.activeMediaId) {
        _setTranslate(TranslateState::unsupported);
    } else if (AppSettings *settings = _context.services().settings;
               _context.signedIn() && (!settings || settings->autoTranslate())) {
        co_await _startTranslationTask(QPointer<PlayerTranslationPart>(this), true);
    } else if (_context.signedIn()) {
        _setTranslate(TranslateState::off);
    } else {
        _setTranslate(TranslateState::needLogin);
        Q_EMIT signedOutOpen();
    }
}

QCoro::Task<void> PlayerTranslationPart::startTranslation(bool autoStart)
{
    // The task gets a QPointer instead of relying on `this`, so it can tell after a wait that the
    // part is gone.
    return _startTranslationTask(QPointer<PlayerTranslationPart>(this), autoStart);
}

QCoro::Task<void> PlayerTranslationPart::_startTranslationTask(QPointer<PlayerTranslationPart> self, bool autoStart)
{
    // A pass ends in co_return except in one case: the media or the sign-in changed while the
    // language question was open. Then all the checks run again on the new facts.
    for (;;) {
        if (!self || self->_gone())
            co_return;
        PlayerTranslationPart *s = self.get();
        PlayerScreenContext &c = s->_context;
        // Too early or blocked: the start gives up quietly and leaves the shown state as it was.
        if (!c.sourceFacts().sourceDecided || c.playbackBlocked())
            co_return;
        // The caption source follows a changed source language first (a new id for its cues).
        if (s->_neighbours.refreshSourceLanguage && !s->_neighbours.refreshSourceLanguage())
            co_return;
        // The callback just run is outside code and may have closed the screen, so the part is
        // tested again before its context is read.
        if (!self || self->_gone())
            co_return;
        if (!c.sourceFacts().material && !c.sourceFacts().hasAudio) {
            s->_setTranslate(TranslateState::noAudio);
            co_return;
        }
        if (!c.signedIn()) {
            s->_setTranslate(TranslateState::needLogin);
            co_return;
        }
        const double duration = c.playbackFacts().duration;
        // The windows and the session are built from the duration, so NaN, infinity, zero and
        // negative values are all turned away here.
        if (!c.sourceFacts().activeMediaId || !std::isfinite(duration) || !(duration > 0)) {
            s->_setTranslate(TranslateState::unsupported);
            co_return;
        }
        // One question at a time: a second start made while it is open ends here, and the first
        // one carries on when the answer comes.
        if (s->_askingLanguage)
            co_return;
        const PlayerScreenServices &services = c.services();
        // A rule given by the services replaces the default one, which asks only if no target
        // language was chosen and no translation was started before.
        const bool ask = services.needsTargetLanguageChoice
            ? services.needsTargetLanguageChoice()
            : (services.settings && !services.settings->targetLanguageChosen()
               && !services.settings->hasStartedTranslation());
        if (ask && services.askTargetLanguage && services.settings) {
            s->_askingLanguage = true;
            const std::optional<QString> mediaBefore = c.sourceFacts().activeMediaId;
            AppSettings *settings = services.settings;
            std::optional<QString> chosen;
            std::exception_ptr failure;
            try {
                QCoro::Task<std::optional<QString>> question
                    = services.askTargetLanguage(settings->targetLanguageOptions());
                chosen = co_await std::move(question);
            } catch (...) {
                // The exception is kept until the asking flag is cleared. Thrown on directly, it
                // would leave the flag set, and each later start would end at the check above.
                failure = std::current_exception();
            }
            if (self)
                self->_askingLanguage = false;
            if (failure)
                std::rethrow_exception(failure);
            if (!self || self->_gone())
                co_return;
            // No answer keeps the current target language and the start still goes on.
            if (chosen)
                settings->setTargetLanguage(*chosen);
            // The user may have taken long to answer, so the media id and the sign-in are compared
            // with what was checked before the question.
            if (self->_context.sourceFacts().activeMediaId != mediaBefore || !self->_context.signedIn())
                continue;
        }
        self->_startSession(autoStart);
        co_return;
    }
}

// Replaces a running session step by step: counters and route first, then the probe, the old
// session, its attempt and its viewing report, and only then their successors.
// _startTranslationTask has already checked the sign-in, media id and duration that are used here
// without another test.
void PlayerTranslationPart::_startSession(bool autoStart)
{
    PlayerScreenContext &c = _context;
    const PlayerScreenServices &services = c.services();
    ++_facts->generation;
    // Remembers the languages this session is made with; _onSettings restarts when the current
    // ones no longer match.
    _sessionLanguages = _languages();
    ++_facts->choiceGeneration;

    if (services.wholeVideoRuns)
        services.wholeVideoRuns->stopConflictingRoute(_routeGroup(), _routeMaterial());
    Q_EMIT translationStarting();

    if (_facts->ahead)
        _facts->ahead->dispose();
    const QPointer<PlayerTranslationPart> self(this);
    // The probe may ask after the part is gone; the QPointer is then null and the answer is false.
    AheadProbe::ReadyOnServer readyOnServer = [self](int64_t index) { return _readyOnServer(self, index); };
    _facts->ahead = AheadProbe::create(std::move(readyOnServer), c.policy(),
                                       windowCountForDuration(c.playbackFacts().duration), c.clock());
    // What the probe finds ready shows in the lead of the status line and the whole-video menu.
    connect(_facts->ahead.get(), &ChangeNotifier::changed, this, [this] {
        if (!_gone())
            _context.rebuild();
    });

    if (_facts->session) {
        // Disconnected before it is disposed, so a signal sent while the old session shuts down
        // cannot reach _onSession.
        disconnect(_facts->session.get(), nullptr, this, nullptr);
        _facts->session->dispose();
        _facts->session.reset();
    }

    _abandonAttempt(QStringLiteral("switch"));
    endViewing(QStringLiteral("switch"));
    Q_EMIT attemptStarting();

    _facts->attempt
        = services.reports->startAttempt(QString::fromLatin1(kSourceLocal), autoStart, c.sourceFacts().activeMediaId);
    Q_EMIT attemptStarted();
    // Position and session are read when the sampler is called, not now. Once the part or the
    // session is gone it gives no sample.
    ViewingSampler sampler = [self]() -> std::optional<ViewingSample> {
        if (!self || self->_gone() || !self->_facts->session)
            return std::nullopt;
        return self->viewingSample(self->_context.position(), std::nullopt);
    };
    _viewing = services.reports->startViewing(*_facts->attempt, std::move(sampler));
    // The facts hold a plain pointer to a report that _viewing owns; endViewing sets it to null
    // before the report is destroyed.
    _facts->viewingReport = _viewing.get();

    std::optional<VxApiClient> client = services.api ? services.api() : std::nullopt;
    // The sign-in was checked before this call, so a missing client is an error in the setup and
    // not a state to show the user.
    if (!client)
        throw std::logic_error("player: no service client while signed in");
    const TranslationSessionServices sessionServices{
        .client = *client,
        .policy = c.policy(),
        .extractor = services.extractor,
        .metrics = services.metrics,
        .failureScenes = services.reports->failureScenes(),
        .offline = services.offline,
        .clock = services.clock,
        .routeGate = services.routeGate,
        .audioGate = services.audioGate,
        .prefetch = services.prefetch ? services.prefetch() : std::nullopt,
    };
    // The media id is read without a test because the start task refuses to go on without one, and
    // goes round again if it changed during the language question.
    TranslationSessionChoice choice{
        .source = c.source().address(),
        .fileMediaId = c.sourceFacts().mediaId,
        .mediaId = *c.sourceFacts().activeMediaId,
        .duration = c.playbackFacts().duration,
        .material = c.sourceFacts().material,
        .srcLang = c.actualSrcLang(),
        .tgtLang = services.settings ? services.settings->targetLanguage() : QString(),
    };
    TranslationSessionInputs inputs
        = translationSessionInputs(sessionServices, std::move(choice), _facts->attempt->reports);
    _facts->session = services.createSession ? services.createSession(std::move(inputs))
                                             : TranslationSession::create(std::move(inputs));
    connect(_facts->session.get(), &ChangeNotifier::changed, this, &PlayerTranslationPart::_onSession);
    connect(_facts->session.get(), &TranslationSession::ticked, this, &PlayerTranslationPart::_checkAccount);
    // If this raises a settings signal, _onSettings finds the languages equal to _sessionLanguages
    // and does not start again.
    if (services.settings)
        services.settings->markTranslationStarted();

    // The caption-source picker listens to this once it exists.
    c.rebuild();
    // Set last, so the state says on only when the session is in place.
    _setTranslate(TranslateState::on);
}

// The full stop: attempt, viewing report, probe and session all end, and the state becomes off
// even if nothing was running. dropSession() does less and leaves the state and the reports to its
// caller.
void PlayerTranslationPart::stopTranslation(const QString &reason)
{
    PlayerScreenContext &c = _context;
    ++_facts->generation;
    ++_facts->choiceGeneration;
    _abandonAttempt(reason);
    // Must come before the session is reset, because the closing sample is read from the session's
    // windows.
    endViewing(reason);
    if (_facts->ahead) {
        _facts->ahead->dispose();
        _facts->ahead.reset();
    }
    if (_facts->session) {
        disconnect(_facts->session.get(), nullptr, this, nullptr);
        _facts->session->dispose();
        _facts->session.reset();
    }
    Q_EMIT translationStopped();
    c.rebuild();
    _setTranslate(TranslateState::off);
    // Over a paused picture nothing else feeds the overlay: the stopped session's captions and
    // status go now, not when playback goes on.
    c.refreshOverlay();
}

// Takes down the session and the probe only. The generation moves on just when there was a
// session, since without one no steps of it can come back late.
void PlayerTranslationPart::dropSession()
{
    PlayerScreenContext &c = _context;
    if (_facts->session) {
        ++_facts->generation; // late results of the dropped session's steps are ignored
        disconnect(_facts->session.get(), nullptr, this, nullptr);
        _facts->session->dispose();
        _facts->session.reset();
    }
    if (_facts->ahead) {
        _facts->ahead->dispose();
        _facts->ahead.reset();
    }
}

void PlayerTranslationPart::_abandonAttempt(const QString &reason)
{
    std::optional<PlayerAttempt> &attempt = _facts->attempt;
    if (!attempt)
        return;
    if (attempt->abandon)
        attempt->abandon(reason);
    // Clearing the attempt makes a second call do nothing, so the first reason given is the one
    // reported.
    attempt.reset();
}

void PlayerTranslationPart::stopForFailure()
{
    // The viewing report ends while the session still exists, so it can carry a last sample. The
    // translate state is not touched here.
    endViewing(QStringLiteral("stop"));
    dropSession();
    _abandonAttempt(QStringLiteral("stop"));
}

void PlayerTranslationPart::leave()
{
    // Listening stops first, so account or settings signals can no longer start a session while
    // the screen goes. The session itself is not dropped here.
    for (const auto &connection : _listeners)
        disconnect(connection);
    _listeners.clear();
    _abandonAttempt(QStringLiteral("leave"));
    endViewing(QStringLiteral("leave"));
}

void PlayerTranslationPart::endViewing(const QString &reason)
{
    // The report is moved out before anything else, so a second call finds none and ends nothing
    // twice.
    auto report = std::move(_viewing);
    _facts->viewingReport = nullptr;
    if (!report)
        return;
    // The reason "completed" states that the video ended; for other reasons viewingSample asks the
    // player.
    const std::optional<bool> ended = reason == QLatin1String("completed") ? std::optional<bool>(true) : std::nullopt;
    report->endWith(reason, _facts->session ? viewingSample(_context.position(), ended) : std::nullopt);
}

// Gathers the playback state at the given playhead and combines it with the session's windows.
// Without a session there is nothing to measure, so the result is empty; without a player the
// speed counts as 1.0 and buffering as false.
std::optional<ViewingSample> PlayerTranslationPart::viewingSample(double playhead, std::optional<bool> ended) const
{
    const PlayerScreenContext &c = _context;
    if (!_facts->session)
        return std::nullopt;
    PlayerFacade *player = c.player();
    ViewingPlayerState state;
    state.buffering = player && player->waitingForCache();
    state.ended = ended.value_or(player && player->endReached());
    state.foreground = c.visibleNow();
    state.playing = c.playing();
    state.duration = c.playbackFacts().duration;
    state.position = playhead;
    state.rate = player ? player->speed().value_or(1.0) : 1.0;
    AppSettings *settings = c.services().settings;
    // Captions count as on in every mode except source, and also when there are no settings.
    state.captionsOn = !settings || settings->subtitleMode() != SubtitleMode::source;
    return sampleAt(_facts->session->windows(), state);
}

void PlayerTranslationPart::tick(int64_t beat)
{
    PlayerScreenContext &c = _context;
    const double playhead = c.position();
    const bool playing = c.playing();
    // A still picture (not playing now nor on the last beat, the playhead where it was, nothing
    // new from the session) has nothing new to show or to count: the beat only lets the session
    // see time pass, so a window waiting out a seek's settle still starts.
    const bool still = !playing && !_beatPlaying && playhead == _beatPlayhead && !_sessionMoved;
    // Stored after `still` has read the old values. On the first beat after a pause `playing` is
    // false but the stored value was true, so that beat still refreshes the overlay once.
    _beatPlaying = playing;
    _beatPlayhead = playhead;
    // Cleared before the session's tick, so a change raised during that tick is kept for the next
    // beat.
    _sessionMoved = false;
    if (_facts->session)
        _facts->session->tick(playing, playhead);
    if (!still) {
        c.refreshOverlay();
        if (_facts->session && _viewing) {
            if (const auto sample = viewingSample(playhead, std::nullopt))
                _viewing->sample(*sample);
        }
    }
    // Probing runs on beat 0 and on each multiple of the interval, and is left out in full screen
    // or while the duration is unknown.
    if (beat % kAheadEveryTicks == 0 && !c.look().fullscreen && c.playbackFacts().duration > 0 && _facts->ahead) {
        const QPointer<PlayerScreenContext> context(&c);
        AheadProbe::ReadyHere readyHere
            = [context](int64_t index) { return context && context->windowReadyHere(index); };
        // Started without waiting, so the beat is not held up. The probe can outlast the screen,
        // which is why its callback holds the context through a QPointer.
        spawn(AheadProbe::probe(_facts->ahead, windowIndexAt(playhead, c.playbackFacts().duration),
                                std::move(readyHere)));
    }
}

void PlayerTranslationPart::_onSession()
{
    PlayerScreenContext &c = _context;
    if (_gone() || !_facts->session)
        return;
    // Makes the next beat count as not still, so new captions are drawn and sampled over a paused
    // picture too.
    _sessionMoved = true;
    _checkAccount();
    c.refreshOverlay();
    c.rebuild();
}

// Also on every beat of the session, changed or not: a paused picture repaints nothing, yet a
// session the service refused meanwhile is found on time, not at the next play.
void PlayerTranslationPart::_checkAccount()
{
    PlayerScreenContext &c = _context;
    if (_gone() || !_facts->session || !c.signedIn())
        return;
    const int64_t now = c.clock().monotonicMs();
    // The first check goes through because no time is stored yet. Later ones must be more than one
    // interval apart; exactly one interval is still too soon.
    if (_accountRefreshedAtMs
        && now - *_accountRefreshedAtMs <= std::chrono::milliseconds(kAccountRefreshInterval).count())
        return;
    // Noted before the refresh begins, so signals that arrive while it runs do not ask again.
    _accountRefreshedAtMs = now;
    c.services().auth->refreshAccount();
}

void PlayerTranslationPart::_onSettings()
{
    // Two comparisons with different aims: this one moves the choice counter whenever the
    // languages change, with or without a session. The one below restarts a session made with
    // other languages: "fr|en" changed to "de|en" does both, an unrelated setting neither.
    if (const QString now = _languages(); now != _languagesSeen) {
        _languagesSeen = now;
        ++_facts->choiceGeneration;
    }
    if (_gone() || !_facts->session)
        return;
    if (_languages() != _sessionLanguages)
        spawn(startTranslation(true));
}

void PlayerTranslationPart::_onAuth()
{
    if (_gone())
        return;
    Q_EMIT authChanged();
    _context.rebuild();
    // A sign-in that was asked for in order to translate is resumed first. It starts the
    // translation itself and reports the wait, so the return keeps the plain start below from
    // running as well.
    if (_loginResume->gatedAt() && _context.signedIn()) {
        spawn(_resumeAfterLogin(QPointer<PlayerTranslationPart>(this)));
        return;
    }
    if (_facts->translate == TranslateState::needLogin && _context.signedIn())
        spawn(startTranslation(true));
}

QCoro::Task<void> PlayerTranslationPart::_resumeAfterLogin(QPointer<PlayerTranslationPart> self)
{
    // Without a noted wait there is nothing to resume or report.
    const std::optional<int64_t> ms = self->_loginResume->take();
    if (!ms)
        co_return;
    // Fetched before the wait below, since `self` may be null after it.
    PlayerReports *reports = self->_context.services().reports;
    if (self->_facts->translate == TranslateState::needLogin) {
        QCoro::Task<void> start = _startTranslationTask(self, true);
        co_await std::move(start);
    }
    // Stays "left" if the screen went during the start. Otherwise it takes both a session and the
    // state on to count as continued; a file found unsupported, for example, gives "not_started".
    QString outcome = QStringLiteral("left");
    if (self && !self->_gone())
        outcome = self->_facts->session && self->_facts->translate == TranslateState::on
            ? QStringLiteral("continued")
            : QStringLiteral("not_started");
    // The reports outlive every screen (they belong to the composition root).
    reports->loginResume(QString::fromLatin1(kSourceLocal), outcome, *ms);
}

void PlayerTranslationPart::_onAuthSessionChanged()
{
    if (_gone())
        return;
    ++_facts->choiceGeneration;
    // With neither a session nor a whole-video run, moving the generation is enough to outdate
    // pending steps. Otherwise stopTranslation does the full stop and moves the generation itself.
    if (!_facts->session && !_context.wholeVideo())
        ++_facts->generation;
    else
        stopTranslation(QStringLiteral("stop"));
    // Read after the stop, which may just have set the state to off.
    const TranslateState now = _facts->translate;
    // Signing in or out does not give a file audio or a media id, so noAudio and unsupported stay.
    // A start that was still preparing falls back to off, and the other states become needLogin
    // when signed out.
    if (_context.signedIn() || now == TranslateState::noAudio || now == TranslateState::unsupported) {
        if (now == TranslateState::preparing)
            _setTranslate(TranslateState::off);
    } else {
        _setTranslate(TranslateState::needLogin);
    }
}

QCoro::Task<void> PlayerTranslationPart::login()
{
    const QPointer<PlayerTranslationPart> self(this);
    PlayerAuth *auth = _context.services().auth;
    PlayerReports *reports = _context.services().reports;
    // A sign-in already under way is left to finish; a second call neither reports nor marks
    // anything.
    if (auth->signInInProgress())
        co_return;
    reports->control(QStringLiteral("translate_gated"), _facts->attempt ? &*_facts->attempt : nullptr,
                     QString::fromLatin1(kSourceLocal));
    // A shared copy, so the wait can still be read after the part is destroyed.
    const std::shared_ptr<LoginResume> resume = _loginResume;
    // Marked before the sign-in begins, because the account signal can reach _onAuth while the
    // flow is running, and _onAuth looks for this mark.
    resume->gated();
    QCoro::Task<SignInOutcome> flow = auth->signInToTranslate();
    const SignInOutcome outcome = co_await std::move(flow);
    if (!self || self->_gone()) {
        // The screen left while the user signed in: nothing resumes, but the wait is reported.
        if (auth->signedIn()) {
            if (const std::optional<int64_t> ms = resume->take())
                reports->loginResume(QString::fromLatin1(kSourceLocal), QStringLiteral("left"), *ms);
        }
        co_return;
    }
    // The sign-in came to nothing, so the mark goes; otherwise a later, unrelated sign-in would be
    // taken for the end of this wait.
    if (!self->_context.signedIn())
        self->_loginResume->clear();
    // Only these two outcomes show the message; any other ends without a word.
    if (outcome == SignInOutcome::invalid || outcome == SignInOutcome::failed) {
        if (const auto &notify = self->_context.services().notify)
            notify(vx::tr(QString::fromUtf8(kSignInFailed)));
    }
}

QCoro::Task<bool> PlayerTranslationPart::_readyOnServer(QPointer<PlayerTranslationPart> self, int64_t index)
{
    // Whatever is missing for the question, here or below, gives false, which the probe takes as
    // not ready.
    if (!self || self->_gone() || !self->_context.sourceFacts().activeMediaId)
        co_return false;
    const PlayerScreenContext &c = self->_context;
    std::optional<VxApiClient> client = c.services().api ? c.services().api() : std::nullopt;
    if (!client)
        co_return false;
    // The release configuration refreshes itself when due once it exists.
    WindowQuery query;
    query.mediaId = *c.sourceFacts().activeMediaId;
    // The window's time range follows from its index and the duration, the same duration the
    // probe's window count was made from.
    query.range = windowRange(index, c.playbackFacts().duration);
    query.duration = c.playbackFacts().duration;
    query.tgtLang = c.services().settings ? c.services().settings->targetLanguage() : QString();
    query.srcLang = c.actualSrcLang();
    // Captions made from a track and captions made from the audio are looked up differently, so
    // the lookup is told which applies.
    const bool track = c.sourceFacts().material.has_value();
    // The query is filled completely before the wait, and nothing of the part is read after it, so
    // `self` needs no second test.
    QCoro::Task<bool> lookup = lookupReadyWindow(client->withPolicy(c.policy()), std::move(query), track);
    co_return co_await std::move(lookup);
}

} // namespace vx
