#include "src/ui/player/player_translation_part.h"

#include "base/spawn.h"
#include "protocol/window_grid.h"
#include "protocol/window_query.h"
#include "src/i18n/tr.h"
#include "src/store/app_settings.h"
#include "src/translate/route_gate.h"
#include "src/translate/telemetry_reports.h"
#include "src/translate/translation_session_inputs.h"
#include "src/translate/whole_video_runs.h"

#include <QDateTime>

#include <cmath>

namespace vx {

namespace {

constexpr char kSourceLocal[] = "local";
constexpr char kSignInFailed[] = "登录没有完成，请重试";

int64_t nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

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

PlayerTranslationPart::PlayerTranslationPart(PlayerScreenContext &context)
    : QObject(context.screen()), _context(context)
{}

PlayerTranslationPart::~PlayerTranslationPart()
{
    for (const auto &connection : _listeners)
        disconnect(connection);
}

void PlayerTranslationPart::listen()
{
    const PlayerScreenServices &services = _context.services();
    PlayerAuth *auth = services.auth;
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
    _context.look.translate = state;
    _context.rebuild();
}

QString PlayerTranslationPart::_languages() const
{
    AppSettings *settings = _context.services().settings;
    const QString target = settings ? settings->targetLanguage() : QString();
    const QString declared = settings ? settings->sourceLanguageFor(_context.libraryKey()) : QString();
    return target + QLatin1Char('|') + declared;
}

QString PlayerTranslationPart::_routeGroup() const
{
    return routeGroupFor(_context.source().address(), _context.media.mediaId);
}

QString PlayerTranslationPart::_routeMaterial() const
{
    AppSettings *settings = _context.services().settings;
    const QString target = settings ? settings->targetLanguage() : QString();
    return routeMaterialKey(_context.media.material ? QStringLiteral("track") : QStringLiteral("asr"),
                            _context.media.activeMediaId.value_or(QString()), _context.actualSrcLang(), target);
}

bool PlayerTranslationPart::canTurnOn() const
{
    const PlayerMediaFacts &media = _context.media;
    return media.sourceDecided && media.activeMediaId && _context.signedIn() && (media.material || media.hasAudio)
        && !_context.playbackBlocked();
}

QCoro::Task<void> PlayerTranslationPart::onSourceDecided()
{
    const PlayerMediaFacts &media = _context.media;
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
    return _startTranslationTask(QPointer<PlayerTranslationPart>(this), autoStart);
}

QCoro::Task<void> PlayerTranslationPart::_startTranslationTask(QPointer<PlayerTranslationPart> self, bool autoStart)
{
    for (;;) {
        if (!self || self->_gone())
            co_return;
        PlayerTranslationPart *s = self.get();
        PlayerScreenContext &c = s->_context;
        if (!c.media.sourceDecided || c.playbackBlocked())
            co_return;
        // The caption source follows a changed source language first (a new id for its cues).
        if (c.refreshSourceLanguage && !c.refreshSourceLanguage())
            co_return;
        if (!self || self->_gone())
            co_return;
        if (!c.media.material && !c.media.hasAudio) {
            s->_setTranslate(TranslateState::noAudio);
            co_return;
        }
        if (!c.signedIn()) {
            s->_setTranslate(TranslateState::needLogin);
            co_return;
        }
        const double duration = c.media.duration;
        if (!c.media.activeMediaId || !std::isfinite(duration) || !(duration > 0)) {
            s->_setTranslate(TranslateState::unsupported);
            co_return;
        }
        if (s->_askingLanguage)
            co_return;
        const PlayerScreenServices &services = c.services();
        const bool ask = services.needsTargetLanguageChoice
            ? services.needsTargetLanguageChoice()
            : (services.settings && !services.settings->targetLanguageChosen()
               && !services.settings->hasStartedTranslation());
        if (ask && services.askTargetLanguage && services.settings) {
            s->_askingLanguage = true;
            const std::optional<QString> mediaBefore = c.media.activeMediaId;
            AppSettings *settings = services.settings;
            std::optional<QString> chosen;
            std::exception_ptr failure;
            try {
                QCoro::Task<std::optional<QString>> question
                    = services.askTargetLanguage(settings->targetLanguageOptions());
                chosen = co_await std::move(question);
            } catch (...) {
                failure = std::current_exception();
            }
            if (self)
                self->_askingLanguage = false;
            if (failure)
                std::rethrow_exception(failure);
            if (!self || self->_gone())
                co_return;
            if (chosen)
                settings->setTargetLanguage(*chosen);
            if (self->_context.media.activeMediaId != mediaBefore || !self->_context.signedIn())
                continue;
        }
        self->_startSession(autoStart);
        co_return;
    }
}

void PlayerTranslationPart::_startSession(bool autoStart)
{
    PlayerScreenContext &c = _context;
    const PlayerScreenServices &services = c.services();
    ++c.generation;
    _sessionLanguages = _languages();
    ++c.choiceGeneration;

    if (services.wholeVideoRuns)
        services.wholeVideoRuns->stopConflictingRoute(_routeGroup(), _routeMaterial());
    Q_EMIT translationStarting();

    if (c.ahead)
        c.ahead->dispose();
    const QPointer<PlayerTranslationPart> self(this);
    AheadProbe::ReadyOnServer readyOnServer = [self](int64_t index) { return _readyOnServer(self, index); };
    c.ahead = AheadProbe::create(std::move(readyOnServer), c.policy(), windowCountForDuration(c.media.duration),
                                 c.clock());
    // What the probe finds ready shows in the lead of the status line and the whole-video menu.
    connect(c.ahead.get(), &ChangeNotifier::changed, this, [this] {
        if (!_gone())
            _context.rebuild();
    });

    if (c.session) {
        disconnect(c.session.get(), nullptr, this, nullptr);
        c.session->dispose();
        c.session.reset();
    }

    _abandonAttempt(QStringLiteral("switch"));
    endViewing(QStringLiteral("switch"));
    Q_EMIT attemptStarting();

    c.attempt = services.reports->startAttempt(QString::fromLatin1(kSourceLocal), autoStart, c.media.activeMediaId);
    Q_EMIT attemptStarted();
    ViewingSampler sampler = [self]() -> std::optional<ViewingSample> {
        if (!self || self->_gone() || !self->_context.session)
            return std::nullopt;
        return self->viewingSample(self->_context.position(), std::nullopt);
    };
    _viewing = services.reports->startViewing(*c.attempt, std::move(sampler));
    c.viewingReport = _viewing.get();

    std::optional<VxApiClient> client = services.api ? services.api() : std::nullopt;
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
    TranslationSessionChoice choice{
        .source = c.source().address(),
        .fileMediaId = c.media.mediaId,
        .mediaId = *c.media.activeMediaId,
        .duration = c.media.duration,
        .material = c.media.material,
        .srcLang = c.actualSrcLang(),
        .tgtLang = services.settings ? services.settings->targetLanguage() : QString(),
    };
    TranslationSessionInputs inputs = translationSessionInputs(sessionServices, std::move(choice), c.attempt->reports);
    c.session = services.createSession ? services.createSession(std::move(inputs))
                                       : TranslationSession::create(std::move(inputs));
    connect(c.session.get(), &ChangeNotifier::changed, this, &PlayerTranslationPart::_onSession);
    if (services.settings)
        services.settings->markTranslationStarted();

    // The caption-source picker listens to this once it exists.
    c.rebuild();
    _setTranslate(TranslateState::on);
}

void PlayerTranslationPart::stopTranslation(const QString &reason)
{
    PlayerScreenContext &c = _context;
    ++c.generation;
    ++c.choiceGeneration;
    _abandonAttempt(reason);
    endViewing(reason);
    if (c.ahead) {
        c.ahead->dispose();
        c.ahead.reset();
    }
    if (c.session) {
        disconnect(c.session.get(), nullptr, this, nullptr);
        c.session->dispose();
        c.session.reset();
    }
    Q_EMIT translationStopped();
    c.rebuild();
    _setTranslate(TranslateState::off);
    // Over a paused picture nothing else feeds the overlay: the stopped session's captions and
    // status go now, not when playback goes on.
    c.refreshOverlay();
}

void PlayerTranslationPart::dropSession()
{
    PlayerScreenContext &c = _context;
    if (c.session) {
        ++c.generation; // late results of the dropped session's steps are ignored
        disconnect(c.session.get(), nullptr, this, nullptr);
        c.session->dispose();
        c.session.reset();
    }
    if (c.ahead) {
        c.ahead->dispose();
        c.ahead.reset();
    }
}

void PlayerTranslationPart::_abandonAttempt(const QString &reason)
{
    std::optional<PlayerAttempt> &attempt = _context.attempt;
    if (!attempt)
        return;
    if (attempt->abandon)
        attempt->abandon(reason);
    attempt.reset();
}

void PlayerTranslationPart::stopForFailure()
{
    endViewing(QStringLiteral("stop"));
    dropSession();
    _abandonAttempt(QStringLiteral("stop"));
}

void PlayerTranslationPart::leave()
{
    for (const auto &connection : _listeners)
        disconnect(connection);
    _listeners.clear();
    _abandonAttempt(QStringLiteral("leave"));
    endViewing(QStringLiteral("leave"));
}

void PlayerTranslationPart::endViewing(const QString &reason)
{
    auto report = std::move(_viewing);
    _context.viewingReport = nullptr;
    if (!report)
        return;
    const std::optional<bool> ended = reason == QLatin1String("completed") ? std::optional<bool>(true) : std::nullopt;
    report->endWith(reason, _context.session ? viewingSample(_context.position(), ended) : std::nullopt);
}

std::optional<ViewingSample> PlayerTranslationPart::viewingSample(double playhead, std::optional<bool> ended) const
{
    const PlayerScreenContext &c = _context;
    if (!c.session)
        return std::nullopt;
    PlayerFacade *player = c.player();
    ViewingPlayerState state;
    state.buffering = player && player->waitingForCache();
    state.ended = ended.value_or(player && player->endReached());
    state.foreground = c.visibleNow();
    state.playing = c.playing();
    state.duration = c.media.duration;
    state.position = playhead;
    state.rate = player ? player->speed().value_or(1.0) : 1.0;
    AppSettings *settings = c.services().settings;
    state.captionsOn = !settings || settings->subtitleMode() != SubtitleMode::source;
    return sampleAt(c.session->windows(), state);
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
    _beatPlaying = playing;
    _beatPlayhead = playhead;
    _sessionMoved = false;
    if (c.session)
        c.session->tick(playing, playhead);
    if (!still) {
        c.refreshOverlay();
        if (c.session && _viewing) {
            if (const auto sample = viewingSample(playhead, std::nullopt))
                _viewing->sample(*sample);
        }
    }
    if (beat % kAheadEveryTicks == 0 && !c.look.fullscreen && c.media.duration > 0 && c.ahead) {
        const QPointer<PlayerScreenContext> context(&c);
        AheadProbe::ReadyHere readyHere = [context](int64_t index) {
            return context && context->windowReadyHere(index);
        };
        spawn(AheadProbe::probe(c.ahead, windowIndexAt(playhead, c.media.duration), std::move(readyHere)));
    }
}

void PlayerTranslationPart::_onSession()
{
    PlayerScreenContext &c = _context;
    if (_gone() || !c.session)
        return;
    _sessionMoved = true;
    if (c.signedIn()
        && (!_accountRefreshedAtMs
            || nowMs() - *_accountRefreshedAtMs > std::chrono::milliseconds(kAccountRefreshInterval).count())) {
        _accountRefreshedAtMs = nowMs();
        c.services().auth->refreshAccount();
    }
    c.refreshOverlay();
    c.rebuild();
}

void PlayerTranslationPart::_onSettings()
{
    if (const QString now = _languages(); now != _languagesSeen) {
        _languagesSeen = now;
        ++_context.choiceGeneration;
    }
    if (_gone() || !_context.session)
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
    if (_loginResume->gatedAt() && _context.signedIn()) {
        spawn(_resumeAfterLogin(QPointer<PlayerTranslationPart>(this)));
        return;
    }
    if (_context.look.translate == TranslateState::needLogin && _context.signedIn())
        spawn(startTranslation(true));
}

QCoro::Task<void> PlayerTranslationPart::_resumeAfterLogin(QPointer<PlayerTranslationPart> self)
{
    const std::optional<int64_t> ms = self->_loginResume->take();
    if (!ms)
        co_return;
    PlayerReports *reports = self->_context.services().reports;
    if (self->_context.look.translate == TranslateState::needLogin) {
        QCoro::Task<void> start = _startTranslationTask(self, true);
        co_await std::move(start);
    }
    QString outcome = QStringLiteral("left");
    if (self && !self->_gone())
        outcome = self->_context.session && self->_context.look.translate == TranslateState::on
            ? QStringLiteral("continued")
            : QStringLiteral("not_started");
    // The reports outlive every screen (they belong to the composition root).
    reports->loginResume(QString::fromLatin1(kSourceLocal), outcome, *ms);
}

void PlayerTranslationPart::_onAuthSessionChanged()
{
    if (_gone())
        return;
    ++_context.choiceGeneration;
    if (!_context.session && !_context.wholeVideo)
        ++_context.generation;
    else
        stopTranslation(QStringLiteral("stop"));
    const TranslateState now = _context.look.translate;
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
    if (auth->signInInProgress())
        co_return;
    reports->control(QStringLiteral("translate_gated"), _context.attempt ? &*_context.attempt : nullptr,
                     QString::fromLatin1(kSourceLocal));
    const std::shared_ptr<LoginResume> resume = _loginResume;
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
    if (!self->_context.signedIn())
        self->_loginResume->clear();
    if (outcome == SignInOutcome::invalid || outcome == SignInOutcome::failed) {
        if (const auto &notify = self->_context.services().notify)
            notify(vx::tr(QString::fromUtf8(kSignInFailed)));
    }
}

QCoro::Task<bool> PlayerTranslationPart::_readyOnServer(QPointer<PlayerTranslationPart> self, int64_t index)
{
    if (!self || self->_gone() || !self->_context.media.activeMediaId)
        co_return false;
    const PlayerScreenContext &c = self->_context;
    std::optional<VxApiClient> client = c.services().api ? c.services().api() : std::nullopt;
    if (!client)
        co_return false;
    // The release configuration refreshes itself when due once it exists.
    WindowQuery query;
    query.mediaId = *c.media.activeMediaId;
    query.range = windowRange(index, c.media.duration);
    query.duration = c.media.duration;
    query.tgtLang = c.services().settings ? c.services().settings->targetLanguage() : QString();
    query.srcLang = c.actualSrcLang();
    const bool track = c.media.material.has_value();
    QCoro::Task<bool> lookup = lookupReadyWindow(client->withPolicy(c.policy()), std::move(query), track);
    co_return co_await std::move(lookup);
}

} // namespace vx
