// Translation from the player screen: when a session starts, what it is handed, how the screen
// follows languages, sign-in and sign-out, and the probes of ready windows.
#include "src/ui/player/player_view.h"

#include "base/spawn.h"
#include "protocol/window_grid.h"
#include "protocol/window_query.h"
#include "src/i18n/tr.h"
#include "src/media/track_media_id.h"
#include "src/translate/route_gate.h"
#include "src/translate/whole_video_runs.h"

#include <QDateTime>

#include <cmath>

namespace vx {

namespace {

// Starts, replaces and stops the translation session, and keeps it in step with languages and
// sign-in. A start runs through _startTranslationTask, which either settles on a state that
// explains why it cannot go on or reaches _startSession, where the old session, probe and reports
// are closed and new ones are built. Session changes come back through _onSession, while settings
// and account changes may restart or stop the session. The coroutines hold the screen by QPointer
// and test it again after a wait before touching it. Window readiness combines the session's own
// windows with what the probe learned from the server.
constexpr char kSourceLocal[] = "local";
constexpr char kSignInFailed[] = "登录没有完成，请重试";

int64_t nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

QString PlayerView::_languages() const
{
    // The result is a comparison key: target "en" with declared "ja" gives "en|ja", and with
    // nothing declared "en|". _startSession stores it and _onSettings compares against it.
    const QString target = _services.settings ? _services.settings->targetLanguage() : QString();
    return target + QLatin1Char('|') + _declaredLanguage.value_or(QString());
}

std::optional<QString> PlayerView::_actualSrcLang() const
{
    // A chosen material's own language wins. Otherwise the declared language counts only when
    // settings hold a source language for this library entry.
    if (_material)
        return _material->srcLang;
    if (_services.settings && !_services.settings->sourceLanguageFor(libraryKey()).isEmpty())
        return _declaredLanguage;
    return std::nullopt;
}

QString PlayerView::_routeGroup() const
{
    return routeGroupFor(_source.address(), _mediaId);
}

QString PlayerView::_routeMaterial() const
{
    const QString target = _services.settings ? _services.settings->targetLanguage() : QString();
    // A session fed by a material and one fed by audio get different keys, "track" and "asr", even
    // for the same media and languages.
    return routeMaterialKey(_material ? QStringLiteral("track") : QStringLiteral("asr"),
                            _activeMediaId.value_or(QString()), _actualSrcLang(), target);
}

void PlayerView::_sourceChanged()
{
    // The caption-source picker listens to this once it exists.
    Q_EMIT changed();
}

bool PlayerView::canTurnOn() const
{
    // The duration is not part of this answer. A start with no usable duration ends in the
    // unsupported state instead.
    return _sourceDecided && _activeMediaId && signedIn() && (_material || _hasAudio);
}

QCoro::Task<void> PlayerView::startTranslation(bool autoStart)
{
    return _startTranslationTask(QPointer<PlayerView>(this), autoStart);
}

QCoro::Task<void> PlayerView::_startTranslationTask(QPointer<PlayerView> self, bool autoStart)
{
    // The loop exists for the language question: the screen may change while it is open, and then
    // every check below has to run again.
    for (;;) {
        if (!self || self->_disposed)
            co_return;
        PlayerView *s = self.get();
        if (!s->_sourceDecided)
            co_return;
        // The embedded-language refresh of the caption-source choice joins here once it exists.
        if (!s->_material && !s->_hasAudio) {
            s->_setTranslate(TranslateState::noAudio);
            co_return;
        }
        // This comes after the audio check, so a file with nothing to translate shows noAudio even
        // to a viewer who is signed out.
        if (!s->signedIn()) {
            s->_setTranslate(TranslateState::needLogin);
            co_return;
        }
        // Windows are counted from the duration, so NaN, infinite, zero and negative values all
        // end here.
        if (!s->_activeMediaId || !std::isfinite(s->_duration) || !(s->_duration > 0)) {
            s->_setTranslate(TranslateState::unsupported);
            co_return;
        }
        // A second start while the question is open gives way; the first one carries on when the
        // answer comes.
        if (s->_askingLanguage)
            co_return;
        // Without the hook, the question is put only to a viewer who has neither chosen a target
        // language nor started a translation before.
        const bool ask = s->_services.needsTargetLanguageChoice
            ? s->_services.needsTargetLanguageChoice()
            : (s->_services.settings && !s->_services.settings->targetLanguageChosen()
               && !s->_services.settings->hasStartedTranslation());
        if (ask && s->_services.askTargetLanguage && s->_services.settings) {
            s->_askingLanguage = true;
            const std::optional<QString> mediaBefore = s->_activeMediaId;
            std::optional<QString> chosen;
            std::exception_ptr failure;
            try {
                QCoro::Task<std::optional<QString>> question
                    = s->_services.askTargetLanguage(s->_services.settings->targetLanguageOptions());
                chosen = co_await std::move(question);
            } catch (...) {
                // The exception is held rather than let through so that the flag below is cleared
                // first. Left set, it would make every later start return early.
                failure = std::current_exception();
            }
            if (self)
                self->_askingLanguage = false;
            if (failure)
                std::rethrow_exception(failure);
            if (!self || self->_disposed)
                co_return;
            s = self.get();
            // An empty answer keeps the current target language, and the start still goes ahead.
            if (chosen)
                s->_services.settings->setTargetLanguage(*chosen);
            // The answer may come after the media changed or the viewer signed out. A sign-out,
            // for example, sends the next round to needLogin instead of opening a session.
            if (s->_activeMediaId != mediaBefore || !s->signedIn())
                continue;
        }
        s->_startSession(autoStart);
        co_return;
    }
}

void PlayerView::_startSession(bool autoStart)
{
    ++_generation;
    // Recorded for this session so that _onSettings can tell a language change from other settings
    // changes.
    _sessionLanguages = _languages();

    if (_services.wholeVideoRuns)
        _services.wholeVideoRuns->stopConflictingRoute(_routeGroup(), _routeMaterial());
    _attachWholeVideo();

    // The old probe goes with the old session, since its answers were asked for under the earlier
    // media and languages.
    if (_ahead)
        _ahead->dispose();
    const QPointer<PlayerView> self(this);
    AheadProbe::ReadyOnServer readyOnServer = [self](int64_t index) { return _readyOnServer(self, index); };
    _ahead
        = AheadProbe::create(std::move(readyOnServer), operationPolicy(), windowCountForDuration(_duration), _clock());
    // The whole-video handler listens to the probe once whole-video controls exist.

    if (_session) {
        // Disconnected before dispose, so that nothing the old session emits while closing reaches
        // _onSession.
        disconnect(_session.get(), nullptr, this, nullptr);
        _session->dispose();
        _session.reset();
    }

    _abandonAttempt(QStringLiteral("switch"));
    _endViewing(QStringLiteral("switch"));
    if (_openReport)
        _openReport->beforeAttempt();

    // The attempt has to exist before the viewing report and the session inputs, as both are built
    // from it.
    _attempt = _services.reports->startAttempt(QString::fromLatin1(kSourceLocal), autoStart, _activeMediaId);
    if (_playback)
        _playback->translationStarted();
    // _session is empty at this point, so the sampler yields nothing until the new session is in
    // place.
    ViewingSampler sampler = [self]() -> std::optional<ViewingSampleInput> {
        if (!self || self->_disposed || !self->_session)
            return std::nullopt;
        return self->_viewingSample(self->position(), std::nullopt);
    };
    _viewing = _services.reports->startViewing(*_attempt, std::move(sampler));

    std::optional<VxApiClient> client = _services.api ? _services.api() : std::nullopt;
    // _startTranslationTask has already checked the sign-in, so a missing client is treated as a
    // programming error, not as a state to show.
    if (!client)
        throw std::logic_error("player: no service client while signed in");
    // The release configuration's adaptive prefetch joins here once it exists.
    TranslationSessionInputs inputs{
        .client = client->withPolicy(operationPolicy()),
        .attempt = _attempt->reports,
        .extractor = _services.extractor,
        .mediaId = *_activeMediaId,
        .source = _source.address(),
        .duration = _duration,
        .metrics = _services.metrics,
        .prefetch = std::nullopt,
        .routeGroup = _routeGroup(),
        .srcLang = _actualSrcLang(),
        .tgtLang = _services.settings ? _services.settings->targetLanguage() : QString(),
        .material = _material,
        .windowSource = WindowSource::local(),
        .audioTrackId = _material ? std::nullopt : audioTrackIdOf(*_activeMediaId),
        .failureScenes = _services.reports->failureScenes(),
        .offline = _services.offline,
        .clock = _services.clock,
        .routeGate = _services.routeGate,
        .audioGate = _services.audioGate,
        .encode = {},
    };
    // The inputs are moved into whichever factory is used and must not be read after this.
    _session = _services.createSession ? _services.createSession(std::move(inputs))
                                       : TranslationSession::create(std::move(inputs));
    connect(_session.get(), &ChangeNotifier::changed, this, &PlayerView::_onSession);
    // This feeds hasStartedTranslation, which keeps the default rule from asking for the target
    // language at the next start.
    if (_services.settings)
        _services.settings->markTranslationStarted();

    _sourceChanged();
    _setTranslate(TranslateState::on);
}

void PlayerView::stopTranslation(const QString &reason)
{
    ++_generation;
    _abandonAttempt(reason);
    // The viewing report ends while the session is still there, because its closing sample is read
    // from the session's windows.
    _endViewing(reason);
    _dropWholeVideo();
    if (_ahead) {
        _ahead->dispose();
        _ahead.reset();
    }
    if (_session) {
        disconnect(_session.get(), nullptr, this, nullptr);
        _session->dispose();
        _session.reset();
    }
    _sourceChanged();
    _setTranslate(TranslateState::off);
}

void PlayerView::_onSession()
{
    if (_disposed || !_session)
        return;
    // Session changes can come in quick succession, so the account is refreshed on the first one
    // and then only after more than kAccountRefreshInterval has passed. The time is noted before
    // the call, so a change arriving meanwhile does not ask again.
    if (signedIn()
        && (!_accountRefreshedAtMs
            || nowMs() - *_accountRefreshedAtMs > std::chrono::milliseconds(kAccountRefreshInterval).count())) {
        _accountRefreshedAtMs = nowMs();
        _services.auth->refreshAccount();
    }
    _refreshOverlay();
    _rebuild();
}

void PlayerView::_onSettings()
{
    if (_disposed || !_session)
        return;
    // Only a change in the language key restarts the session. With no session there is nothing to
    // do, since the next start reads the settings afresh.
    if (_languages() != _sessionLanguages)
        spawn(startTranslation(true));
}

void PlayerView::_onAuth()
{
    if (_disposed)
        return;
    // The demo captions hear of the sign-in once the demo sample exists.
    _rebuild();
    // gatedAt is set by login(). _resumeAfterLogin does its own start, so returning here keeps the
    // branch below from starting a second one.
    if (_loginResume->gatedAt() && signedIn()) {
        spawn(_resumeAfterLogin(QPointer<PlayerView>(this)));
        return;
    }
    if (_translate == TranslateState::needLogin && signedIn())
        spawn(startTranslation(true));
}

QCoro::Task<void> PlayerView::_resumeAfterLogin(QPointer<PlayerView> self)
{
    // With no wait to take, there is neither a start to resume nor an outcome to report.
    const std::optional<int64_t> ms = self->_loginResume->take();
    if (!ms)
        co_return;
    // Copied before the await, since the screen may be gone by the time the outcome is reported.
    PlayerReports *reports = self->_services.reports;
    if (self->_translate == TranslateState::needLogin) {
        QCoro::Task<void> start = _startTranslationTask(self, true);
        co_await std::move(start);
    }
    // The outcome stays "left" if the screen closed during the start. A start that ran but ended
    // elsewhere, such as in unsupported for a zero duration, is reported as "not_started".
    QString outcome = QStringLiteral("left");
    if (self && !self->_disposed)
        outcome = self->_session && self->_translate == TranslateState::on ? QStringLiteral("continued")
                                                                           : QStringLiteral("not_started");
    // The reports outlive every screen (they belong to the composition root).
    reports->loginResume(QString::fromLatin1(kSourceLocal), outcome, *ms);
}

void PlayerView::_onAuthSessionChanged()
{
    if (_disposed)
        return;
    // stopTranslation raises the generation itself, so it moves on exactly once whether or not a
    // session was running.
    if (!_session)
        ++_generation;
    else
        stopTranslation(QStringLiteral("stop"));
    // noAudio and unsupported describe the media, not the account, so they survive a sign-out. For
    // a signed-in viewer only a start still in preparation is put back to off.
    if (signedIn() || _translate == TranslateState::noAudio || _translate == TranslateState::unsupported) {
        if (_translate == TranslateState::preparing)
            _setTranslate(TranslateState::off);
    } else {
        _setTranslate(TranslateState::needLogin);
    }
}

QCoro::Task<void> PlayerView::login()
{
    const QPointer<PlayerView> self(this);
    // The auth service and reports are copied out because they are used after the wait, when the
    // screen may no longer exist.
    PlayerAuth *auth = _services.auth;
    PlayerReports *reports = _services.reports;
    if (auth->signInInProgress())
        co_return;
    reports->control(QStringLiteral("translate_gated"), _attempt ? &*_attempt : nullptr,
                     QString::fromLatin1(kSourceLocal));
    // Shared ownership keeps the wait's record alive for the branch that reports it after the
    // screen has left.
    const std::shared_ptr<LoginResume> resume = _loginResume;
    // Marked before the sign-in begins, so that _onAuth finds the mark even if it hears of the
    // sign-in before the await below returns.
    resume->gated();
    QCoro::Task<SignInOutcome> flow = auth->signInToTranslate();
    const SignInOutcome outcome = co_await std::move(flow);
    if (!self || self->_disposed) {
        // The screen left while the user signed in: nothing resumes, but the wait is reported.
        if (auth->signedIn()) {
            if (const std::optional<int64_t> ms = resume->take())
                reports->loginResume(QString::fromLatin1(kSourceLocal), QStringLiteral("left"), *ms);
        }
        co_return;
    }
    // An attempt that ended without a sign-in drops the mark. Otherwise a later, unrelated sign-in
    // would be taken for the end of this wait.
    if (!self->signedIn())
        self->_loginResume->clear();
    // Only these two outcomes bring up the message; any other ends quietly.
    if (outcome == SignInOutcome::invalid || outcome == SignInOutcome::failed) {
        if (self->_services.notify)
            self->_services.notify(vx::tr(QString::fromUtf8(kSignInFailed)));
    }
}

QCoro::Task<bool> PlayerView::_readyOnServer(QPointer<PlayerView> self, int64_t index)
{
    if (!self || self->_disposed || !self->_activeMediaId)
        co_return false;
    std::optional<VxApiClient> client = self->_services.api ? self->_services.api() : std::nullopt;
    if (!client)
        co_return false;
    // The release configuration refreshes itself when due once it exists.
    WindowQuery query;
    // Everything the lookup needs is copied into the query here, so the screen is not touched
    // again once the request is waiting.
    query.mediaId = *self->_activeMediaId;
    query.range = windowRange(index, self->_duration);
    query.duration = self->_duration;
    query.tgtLang = self->_services.settings ? self->_services.settings->targetLanguage() : QString();
    query.srcLang = self->_actualSrcLang();
    // A material makes this a track lookup, matching the track or audio split in _routeMaterial.
    const bool track = self->_material.has_value();
    QCoro::Task<bool> lookup = lookupReadyWindow(client->withPolicy(self->operationPolicy()), std::move(query), track);
    co_return co_await std::move(lookup);
}

bool PlayerView::windowReadyHere(int64_t index) const
{
    // The attached whole-video preparer answers here too once whole-video controls exist.
    if (!_session)
        return false;
    const auto it = _session->windows().find(index);
    // A window without speech counts as ready too, since it has no captions to wait for. An index
    // the session does not hold is not ready.
    return it != _session->windows().end()
        && (it->second->phase() == WindowPhase::ready || it->second->phase() == WindowPhase::noSpeech);
}

bool PlayerView::windowReady(int64_t index) const
{
    // The probe adds windows the server already has, so an index can be ready here while the
    // session has not loaded it.
    return windowReadyHere(index) || (_ahead && _ahead->isReady(index));
}

} // namespace vx
