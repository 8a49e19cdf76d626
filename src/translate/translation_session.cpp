/*
 * Keeps the translation of a video going around the playhead, window by window. tick() feeds time
 * and position to the scheduler, drops windows the playhead has left, and spawns a WindowRun for
 * each index the scheduler asks for. A window's state lives in a view in _windows; openWindow(),
 * setPhase() and finish() take that view from start to result, and _cueCache keeps cues after
 * their view is gone. Sessions are made through create(), since start() needs a shared owner.
 * After dispose(), state may still be updated by late calls, but nothing is announced.
 */
#include "src/translate/translation_session.h"

#include "base/spawn.h"
#include "protocol/opus_upload.h"
#include "protocol/window_grid.h"
#include "src/audio/audio_extractor.h"
#include "src/audio/extract_progress.h"
#include "src/store/offline_captions.h"
#include "src/translate/window_run.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace vx {

namespace {

// One hour in milliseconds. abandonWindowState() cuts the window time to it, and the phase and
// step times follow from that cut.
constexpr int64_t kReportCapMs = 3'600'000;
constexpr int64_t kMaxReportedTries = 100;
constexpr char kAudioEndedCode[] = "audio_ended";

const CueList &noCues()
{
    // A static list, because the lookups below return references and need one that outlives the
    // call when a window has no entry.
    static const CueList empty;
    return empty;
}

} // namespace

std::shared_ptr<TranslationSession> TranslationSession::create(TranslationSessionInputs inputs)
{
    if (!inputs.attempt)
        throw std::invalid_argument("translation session needs an attempt");
    if (!inputs.metrics)
        throw std::invalid_argument("translation session needs metrics");
    // A session with a ready subtitle track passes without an extractor; one that works from audio
    // cannot.
    if (!inputs.material && !inputs.extractor)
        throw std::invalid_argument("an audio translation session needs the audio extractor");
    if (!inputs.clock)
        inputs.clock = &systemClock();
    // The gates are the composition root's: one per process, never a hidden default.
    if (!inputs.routeGate || !inputs.audioGate)
        throw std::invalid_argument("translation session needs the route gate and the playback audio gate");
    if (!inputs.encode)
        inputs.encode = [](WindowPcm pcm) { return encodeOpusUpload(std::move(pcm)); };
    // start() calls weak_from_this(), which gives a usable pointer only once a shared_ptr owns the
    // object. That is why it runs here and not in the constructor.
    std::shared_ptr<TranslationSession> session(new TranslationSession(std::move(inputs)));
    session->start();
    return session;
}

// `inputs` is moved away first, so the other members read from _in. Members are initialised in the
// order they are declared, so _in must stay declared before _measures and _scheduler.
TranslationSession::TranslationSession(TranslationSessionInputs inputs)
    : _in(std::move(inputs)), _measures(*_in.metrics), _scheduler(_in.prefetch, _in.client.policy(), _in.duration)
{}

void TranslationSession::start()
{
    _routeClient = routeClientFor(_in.client, clock());
    const QString kind = QString::fromLatin1(_in.material ? kRouteKindTrack : kRouteKindAsr);
    _routeTicket = _in.routeGate->claim(_in.routeGroup, routeMaterialKey(kind, _in.mediaId, _in.srcLang, _in.tgtLang),
                                        _routeClient);
    // The attempt stores this callback and may outlive the session, so it holds a weak pointer: a
    // strong one would keep the session alive. The `this` beside it is the owner mark that
    // dispose() compares.
    std::weak_ptr<TranslationSession> weak = weak_from_this();
    _in.attempt->setAbandonFacts({this, [weak]() -> std::optional<MetricProps> {
                                      if (auto self = weak.lock())
                                          return self->abandonWindowState();
                                      return std::nullopt;
                                  }});
}

TranslationSession::~TranslationSession()
{
    // A session dropped without dispose still gives its route back.
    if (!_disposed)
        dispose();
}

void TranslationSession::notify()
{
    if (!_disposed)
        notifyChanged();
}

void TranslationSession::beat()
{
    // A listener of changed() may have disposed of the session just now.
    if (!_disposed)
        Q_EMIT ticked();
}

void TranslationSession::tick(bool playing, double position)
{
    if (_disposed)
        return;
    // While playing, listeners of changed() follow every beat; a paused beat that changed nothing
    // is only a beat (ticked()).
    bool moved = playing || playing != _playing;
    // Must come after `moved` is worked out, which compares the new value with the old one; a
    // pause or resume would otherwise go unnoticed.
    _playing = playing;
    // Copies a view's cues into the cache once, so that they can still be shown after the view is
    // erased further down. An index already cached is left as it is.
    for (const auto &[index, view] : _windows) {
        if (!view->cues.empty() && !_cueCache.count(index)) {
            _cueCache[index] = view->cues;
            moved = true;
        }
    }
    const bool cuesSeen = hasTranslatedCues();
    moved = moved || cuesSeen != _cuesSeen;
    // From here on hasTranslatedCues() answers true without looking at the windows, so the flag
    // never falls back when views are dropped.
    _cuesSeen = cuesSeen;
    if (!std::isfinite(position)) {
        // The grid cannot place such a playhead; nothing to schedule until it is a number again.
        if (moved)
            notify();
        beat();
        return;
    }

    // The clock gives milliseconds; times 1000 makes them microseconds for the scheduler.
    const ScheduleUpdate update = _scheduler.update(clock().monotonicMs() * 1000, playing, position);
    const int64_t window = update.window;
    if (update.seek) {
        moved = true;
        _in.attempt->playheadJumped(window);
        // A seek to window 7 keeps the views of 7 and 8 and drops the others. A run still working
        // on a dropped view fails isCurrent(), so its finish() has no effect.
        std::erase_if(_windows,
                      [window](const auto &entry) { return entry.first != window && entry.first != window + 1; });
        metrics().mark(
            QStringLiteral("seek_detected"),
            {{QStringLiteral("to"), QString::number(position, 'f', 2)}, {QStringLiteral("window"), qint64(window)}});
    }
    if (window != _currentWindow) {
        moved = true;
        _currentWindow = window;
        // Two windows on either side stay cached: at window 7 these are 5 to 9. A short step back
        // can then show its cues without a new run.
        std::erase_if(_cueCache,
                      [window](const auto &entry) { return entry.first < window - 2 || entry.first > window + 2; });
        std::erase_if(_windows, [window](const auto &entry) { return entry.first < window; });
        // Counts just windows reached by playing on. After a seek the window had no fair chance to
        // be ready, so it is not measured.
        if (!update.seek) {
            const auto current = _windows.find(window);
            _measures.windowReached(window, current != _windows.end() && isTerminalPhase(current->second->phase()));
        }
    }
    // Once the playhead is in a window with initialAdmission, the window is admitted for good, and
    // canSubmit() then lets it send even while playback is paused.
    if (const auto current = _windows.find(_currentWindow);
        current != _windows.end() && current->second->initialAdmission && !current->second->admitted) {
        current->second->admitted = true;
        moved = true;
    }

    // Maintenance keeps new runs from starting at all. After a stop for another reason runs still
    // start, but canSubmit() refuses them.
    if (_stopReason != QLatin1String(kStopMaintenance)) {
        // The runs get a weak pointer, so a window still in work does not by itself keep a dropped
        // session alive.
        const std::weak_ptr<TranslationSession> weak = weak_from_this();
        for (int64_t index : update.start) {
            moved = true;
            spawn(WindowRun::run(weak, index, index == window));
        }
    }
    // One announcement covers all the changes of this beat, and it goes out before ticked(). A
    // listener may dispose of the session here, which is why beat() checks again.
    if (moved)
        notify();
    beat();
}

WindowViewPtr TranslationSession::windowOf(const CuePtr &cue) const
{
    if (!cue)
        return nullptr;
    // Looks at the two live windows and compares pointers, not texts. A cue taken from the cache
    // is found as long as the view that shares it is still live.
    for (int64_t index : {_currentWindow, _currentWindow + 1}) {
        const auto it = _windows.find(index);
        if (it == _windows.end())
            continue;
        const CueList &cues = it->second->cues;
        if (std::find(cues.begin(), cues.end(), cue) != cues.end())
            return it->second;
    }
    return nullptr;
}

CuePtr TranslationSession::cueAt(double position) const
{
    const auto cuesOf = [this](int64_t index) -> const CueList & {
        const auto it = _windows.find(index);
        return it == _windows.end() ? noCues() : it->second->cues;
    };
    return vx::cueAt(cuesOf(_currentWindow), cuesOf(_currentWindow + 1), position);
}

CuePtr TranslationSession::displayCueAt(double position) const
{
    if (!std::isfinite(position))
        return nullptr;
    // Live cues come first; the cache fills in when their view is gone or has none at this
    // position.
    if (CuePtr live = cueAt(position))
        return live;
    const auto cached = [this](int64_t index) -> const CueList & {
        const auto it = _cueCache.find(index);
        return it == _cueCache.end() ? noCues() : it->second;
    };
    // Uses the window of the asked position, which may differ from _currentWindow until the next
    // tick.
    const int64_t window = windowIndexAt(position, _in.duration);
    if (CuePtr cue = vx::cueAt(cached(window), cached(window + 1), position))
        return cue;
    // Last resort is the window before, for a cue that runs on past the end of its own window.
    return vx::cueAt(cached(window - 1), noCues(), position);
}

CuePtr TranslationSession::nextDisplayCueAfter(double position) const
{
    if (!std::isfinite(position))
        return nullptr;
    CuePtr best;
    const auto consider = [&](const CueList &cues) {
        for (const CuePtr &cue : cues) {
            // Picks the earliest start strictly after the position: at 12.0, a cue starting at
            // 12.0 is passed over for one at 12.5. Cues whose translation and source text both
            // lack content are skipped. On equal starts the first one found stays, so live cues
            // win over cached ones.
            if (cue && cue->start > position && (!best || cue->start < best->start)
                && (hasCueContent(cue->text) || (cue->sourceText && hasCueContent(*cue->sourceText))))
                best = cue;
        }
    };
    for (const int64_t index : {_currentWindow, _currentWindow + 1}) {
        if (const auto it = _windows.find(index); it != _windows.end())
            consider(it->second->cues);
    }
    const int64_t window = windowIndexAt(position, _in.duration);
    for (const int64_t index : {window, window + 1}) {
        if (const auto it = _cueCache.find(index); it != _cueCache.end())
            consider(it->second);
    }
    return best;
}

bool TranslationSession::hasTranslatedCues() const
{
    if (_cuesSeen)
        return true;
    return std::any_of(_windows.begin(), _windows.end(), [](const auto &entry) { return !entry.second->cues.empty(); });
}

std::optional<MetricProps> TranslationSession::abandonWindowState() const
{
    const auto it = _windows.find(_currentWindow);
    // Without a view or a span there are no times to report, so the whole state is left out.
    if (it == _windows.end() || !it->second->span)
        return std::nullopt;
    const WindowView &view = *it->second;
    const int64_t total = std::min(view.span->totalMs(), kReportCapMs);
    // Each time is held within the one around it: with a total of 4,000,000 ms and a phase of
    // 3,900,000 ms, both are reported as 3,600,000. The step time below is held within the phase
    // in the same way.
    const int64_t phaseTime = std::min(view.phaseMs(), total);
    MetricProps props{{QStringLiteral("windowPhase"), windowPhaseName(view.phase())},
                      {QStringLiteral("windowMs"), qint64(total)},
                      {QStringLiteral("windowPhaseMs"), qint64(phaseTime)}};
    if (view.phase() == WindowPhase::extracting) {
        // Progress that was never requested is treated as absent, so no step is reported for it.
        const ExtractProgress *progress
            = view.extractProgress && view.extractProgress->requested() ? view.extractProgress.get() : nullptr;
        if (progress) {
            props.append({QStringLiteral("extractStep"), progress->step()});
            props.append({QStringLiteral("extractStepMs"), qint64(std::min(progress->stepMs(), phaseTime))});
            // While queued, the useful fact is who holds the extractor; during the drain it is how
            // many seconds have been read.
            if (progress->step() == QLatin1String("queued")) {
                const std::optional<QString> holder = _in.extractor ? _in.extractor->extractHolder() : std::nullopt;
                props.append({QStringLiteral("extractHolder"), holder.value_or(QStringLiteral("none"))});
            } else if (progress->step() == QLatin1String("drain")) {
                if (const auto seconds = progress->secondsRead())
                    props.append({QStringLiteral("extractReadSec"), qint64(*seconds)});
            }
        }
        // Tries are also reported when extraction started but no progress was requested. The last
        // reason is added once there has been at least one try.
        if (progress || view.extractStarted) {
            props.append({QStringLiteral("extractTries"), qint64(std::min(view.extractTries, kMaxReportedTries))});
            if (view.extractTries > 0 && view.extractLastReason)
                props.append({QStringLiteral("extractLastReason"), *view.extractLastReason});
        }
    }
    if (view.phase() == WindowPhase::failed) {
        // A copy, so that swapping the code for the report leaves the view's own error code as it
        // is.
        std::optional<QString> code = view.errorCode;
        if (code == QLatin1String(kAudioEndedCode))
            code = QStringLiteral("audio_extraction_failed");
        props.append({QStringLiteral("windowCode"), telemetryCode(code, QStringLiteral("window_failed"))});
    }
    return props;
}

void TranslationSession::dispose()
{
    if (_disposed)
        return;
    // Another session may have set its own facts on the same attempt since; those must stay, so
    // the facts are replaced only when this session owns them.
    if (_in.attempt->abandonFacts().owner == this) {
        // A later abandon reports the window as it was when the session went away.
        const std::optional<MetricProps> frozen = abandonWindowState();
        // The state is captured by value and the owner is cleared, so the callback works without
        // the session and no session takes these facts for its own.
        _in.attempt->setAbandonFacts({nullptr, [frozen] { return frozen; }});
    }
    // Set before the route is given back, so that anything reaching the session from then on finds
    // it disposed and stays silent.
    _disposed = true;
    _cueCache.clear();
    if (_routeTicket)
        _in.routeGate->release(_routeTicket);
    // Null receiver and slot cut off all listeners of the signal, so none hears from the session
    // again through an old connection.
    disconnect(this, &ChangeNotifier::changed, nullptr, nullptr);
    disconnect(this, &TranslationSession::ticked, nullptr, nullptr);
}

bool TranslationSession::isCurrent(const WindowView &view) const
{
    if (_disposed)
        return false;
    const int64_t index = view.index;
    // The index alone is not enough: after a seek away and back, a new view can sit at the same
    // index. Comparing addresses keeps the older run from writing into the newer one's place.
    const auto it = _windows.find(index);
    return it != _windows.end() && it->second.get() == &view
        && (index == _currentWindow || index == _currentWindow + 1);
}

bool TranslationSession::canSubmit(const WindowView &view) const
{
    // Sending needs a live window and a session that is not stopped, and then either playback or
    // an earlier admission.
    return isCurrent(view) && !_stopped && (_playing || view.admitted);
}

bool TranslationSession::playheadWindowPending(const WindowView &view) const
{
    // Tells another window whether the playhead's window is retrying and about to send, so the
    // playhead's own view gets false: it must not wait for itself.
    if (view.index == _currentWindow)
        return false;
    const auto it = _windows.find(_currentWindow);
    if (it == _windows.end() || !it->second)
        return false;
    const WindowView &playhead = *it->second;
    // A window on its first try, one that is not running and one that is cooling down do not count
    // as about to send.
    if (!playhead.running || playhead.retries == 0 || playhead.coolingDown)
        return false;
    // backoffSince is compared with _reconnects: with 2 stored and 3 now, the service has come
    // back during the sleep, and the phase below decides.
    if (playhead.backoffSince) {
        // Asleep after its job was lost: the service answers, and the window sends again as soon
        // as the sleep is over.
        if (playhead.jobLost)
            return true;
        // Asleep with no reconnection since: it is not about to go, nothing waits for it.
        if (*playhead.backoffSince == _reconnects)
            return false;
    }
    // In these three phases the request is still to be sent or on its way. From waiting onwards it
    // is out, so there is nothing left to hold back for.
    switch (playhead.phase()) {
    case WindowPhase::lookup:
    case WindowPhase::extracting:
    case WindowPhase::submitting:
        return true;
    default:
        return false;
    }
}

WindowSendContext TranslationSession::sendContext() const
{
    return WindowSendContext{WindowRoute{_in.client, _in.routeGate, _routeTicket, _routeClient, _in.windowSource},
                             _in.encode};
}

WindowAudioSource TranslationSession::audioSource() const
{
    return WindowAudioSource{_in.extractor, _in.source, _in.duration, _in.audioTrackId, _in.audioGate};
}

QString TranslationSession::attemptId() const
{
    return _in.attempt->id();
}

WindowViewPtr TranslationSession::openWindow(int64_t index, bool admitted)
{
    auto view = std::make_shared<WindowView>(index, admitted, clock());
    // Replaces any view already stored at this index; the replaced one is no longer current from
    // this line on.
    _windows[index] = view;
    _activeRuns += 1;
    return view;
}

void TranslationSession::setPhase(WindowView &view, WindowPhase phase)
{
    // The view takes the phase even after dispose(), but the attempt and the listeners are not
    // told.
    view.setPhase(phase);
    if (_disposed)
        return;
    if (phase == WindowPhase::waiting)
        _in.attempt->submitted();
    notify();
}

void TranslationSession::jobCreated(int64_t index)
{
    // The job is counted even when the session is gone; the attempt hears of it only while the
    // session lives.
    _createdJobs[index] += 1;
    if (!_disposed)
        _in.attempt->windowCreated(index);
}

void TranslationSession::serviceReached(bool reached)
{
    if (_serviceUnreachable == !reached)
        return;
    _serviceUnreachable = !reached;
    // Goes up just when the service returns after being unreachable, because an unchanged state
    // has already returned above. The reports false, false, true add one.
    if (reached)
        _reconnects += 1;
    if (!_disposed)
        notify();
}

void TranslationSession::countFailure(const QString &failureKey)
{
    // A failure seen again under the same key is not counted twice; insert() tells whether the key
    // is new.
    if (_countedFailures.insert(failureKey).second)
        _failureCount += 1;
}

void TranslationSession::markTerminal(const QString &jobKey)
{
    _in.routeGate->markTerminal(_routeTicket, jobKey);
}

void TranslationSession::finish(const WindowViewPtr &view, WindowPhase phase, std::optional<QString> errorCode)
{
    if (!isCurrent(*view))
        return;
    const int64_t index = view->index;
    // Sets the phase on the view itself and not through setPhase(), so listeners are told once, at
    // the end, when code, scheduler and measures all agree.
    view->setPhase(phase);
    // A code handed in with a good result is dropped, so a ready or silent window does not show an
    // error.
    view->errorCode = (phase == WindowPhase::ready || phase == WindowPhase::noSpeech) ? std::nullopt : errorCode;
    _scheduler.markFinished(index);
    if (view->span)
        _in.attempt->firstWindowTiming(view->span->steps(), view->span->totalMs());
    if (phase == WindowPhase::ready && !view->cues.empty()) {
        const double playhead = _scheduler.lastPosition().value_or(0.0);
        // Takes the first cue in list order that starts after the playhead: a start of 42.5 with
        // the playhead at 40.0 gives 2500 ms. If all cues have begun already, nothing is reported.
        for (const CuePtr &cue : view->cues) {
            if (cue && cue->start > playhead) {
                _in.attempt->firstResult(std::llround((cue->start - playhead) * 1000.0));
                break;
            }
        }
    }
    // uploadBytes marks a window that sent audio. Results without an upload are kept out, as their
    // short times would mislead the adaptive prefetch.
    if (view->span && view->span->uploadBytes && (phase == WindowPhase::ready || phase == WindowPhase::noSpeech)) {
        if (AdaptivePrefetch *prefetch = _scheduler.prefetch()) {
            int64_t sum = 0;
            for (const auto &[step, ms] : view->span->steps())
                sum += ms;
            // The prefetch learns from the sum of the steps: 100 ms lookup, 900 ms extract and
            // 4000 ms wait count as 5000.
            prefetch->windowDone(sum);
        }
        _in.attempt->audioWindowTiming(view->span->steps(), view->span->uploadBytes, _scheduler.prefetchLeadSeconds());
    }
    _measures.windowFinished(index, windowPhaseMemberName(phase), int64_t(view->cues.size()));
    notify();
}

void TranslationSession::reportWindow(int64_t index, const QString &code)
{
    if (!_disposed)
        _in.attempt->windowFailed(index, code);
}

void TranslationSession::clientFailed(int64_t index, const std::optional<QString> &code,
                                      const ExtractDiagnostic *diagnostic, const std::exception_ptr &error)
{
    if (!_disposed)
        _in.attempt->clientFailed(index, code, diagnostic, error);
}

void TranslationSession::keepCues(int64_t index, const CueList &cues)
{
    // An empty result must not wipe cues cached earlier for this window. Cues that are there do
    // overwrite the cache, unlike the copy made in tick().
    if (cues.empty())
        return;
    _cueCache[index] = cues;
    _cuesSeen = true;
}

void TranslationSession::saveOffline(int64_t index, const CueList &cues)
{
    // offlineKey() is empty without an offline store, so a key also proves that _in.offline may be
    // used. Empty lists are saved too and later read back as no speech.
    if (const auto key = offlineKey())
        _in.offline->save(*key, index, cues);
}

bool TranslationSession::useOffline(const WindowViewPtr &view, const std::exception &error)
{
    const std::optional<QString> key = offlineKey();
    // False leaves the error to the caller. Errors that do not count as offline end here even if
    // cues are stored.
    if (!key || !isOfflineError(error))
        return false;
    const int64_t index = view->index;
    const std::optional<CueList> stored = _in.offline->window(*key, index);
    if (!stored)
        return false;
    // The cues must be in the view before finish(), which reads them for the first-result time and
    // the cue count.
    view->cues = *stored;
    keepCues(index, *stored);
    const auto *api = dynamic_cast<const VxApiException *>(&error);
    metrics().mark(QStringLiteral("offline_window"),
                   {{QStringLiteral("window"), qint64(index)},
                    {QStringLiteral("code"), api ? api->code : QString()},
                    {QStringLiteral("cues"), qint64(stored->size())}});
    // A stored but empty list is a known answer, so it ends as noSpeech and not as a miss.
    finish(view, stored->empty() ? WindowPhase::noSpeech : WindowPhase::ready, std::nullopt);
    return true;
}

void TranslationSession::stop(const QString &reason)
{
    // The first stop decision wins.
    if (_stopped)
        return;
    _stopped = true;
    // The text matters beyond the metric: tick() compares it with the maintenance reason to decide
    // whether new runs may start.
    _stopReason = reason;
    metrics().mark(QStringLiteral("session_stopped"), {{QStringLiteral("reason"), reason}});
}

std::optional<QString> TranslationSession::offlineKey() const
{
    if (!_in.offline)
        return std::nullopt;
    // The material id is part of the key, so captions from a subtitle track and those made from
    // audio are looked up with different inputs.
    return offlineCaptionKey(_in.mediaId, _in.srcLang, _in.tgtLang,
                             _in.material ? std::optional<QString>(_in.material->id) : std::nullopt);
}

WindowQuery TranslationSession::queryFor(int64_t index) const
{
    WindowQuery query;
    query.mediaId = _in.mediaId;
    // Built from the same duration that windowIndexAt() gets above, so positions and ranges refer
    // to one grid.
    query.range = windowRange(index, _in.duration);
    query.duration = _in.duration;
    query.tgtLang = _in.tgtLang;
    query.srcLang = _in.srcLang;
    return query;
}

} // namespace vx
