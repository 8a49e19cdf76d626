/*
 * Prepares all windows of a video ahead of playback, in an order that begins at a chosen window.
 * connect() claims a media route and binds the lookup, upload, submit and wait operations to it;
 * create() checks the config and builds the preparer. start() is the run loop: it fills up to
 * _concurrency lanes, waits until they have ended, then decides between a sweep of retryable gaps,
 * done and paused. Lanes share _order, _cursor, _inFlight and _outcomes without locks, relying on
 * a single thread and on claiming a window before they suspend. pause, stop and dispose only set
 * flags and wake a waiter; the lanes wind down at their next check.
 */
#include "src/translate/whole_video_preparer.h"

#include "base/spawn.h"
#include "protocol/opus_upload.h"
#include "protocol/window_grid.h"
#include "protocol/window_jobs.h"
#include "src/store/offline_captions.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace vx {

namespace {

using std::chrono::microseconds;
using PreparerPtr = std::shared_ptr<WholeVideoPreparer>;

// The lookup and the long poll of a preparer mark a job of theirs that has ended at once.
QCoro::Task<LookupResult> lookupAndMark(VxApiClient client, WindowQuery query, bool track, RouteGate *gate,
                                        RouteTicketPtr ticket)
{
    LookupResult result = co_await lookupWindow(std::move(client), std::move(query), track);
    if (result.job && isTerminal(result.job->status))
        gate->markTerminal(ticket, result.job->jobKey);
    co_return result;
}

// The clock and gate are raw pointers and must outlive the wait; the key and ticket are taken by
// value so the coroutine frame keeps them across the suspension.
QCoro::Task<std::optional<Job>> waitAndMark(VxApiClient client, QString jobKey, JobWaitOptions options, Clock *clock,
                                            RouteGate *gate, RouteTicketPtr ticket)
{
    std::optional<Job> job = co_await waitForJob(client, jobKey, std::move(options), *clock);
    if (job && isTerminal(job->status))
        gate->markTerminal(ticket, job->jobKey);
    co_return job;
}

} // namespace

// These words become the outcome property of the whole_video_window mark, so changing one changes
// what readers of that metric see.
QString preparedWindowName(PreparedWindow outcome)
{
    switch (outcome) {
    case PreparedWindow::done:
        return QStringLiteral("done");
    case PreparedWindow::noSpeech:
        return QStringLiteral("noSpeech");
    case PreparedWindow::gap:
        return QStringLiteral("gap");
    }
    return QString();
}

QString wholeVideoStateName(WholeVideoState state)
{
    switch (state) {
    case WholeVideoState::running:
        return QStringLiteral("running");
    case WholeVideoState::paused:
        return QStringLiteral("paused");
    case WholeVideoState::done:
        return QStringLiteral("done");
    case WholeVideoState::stopped:
        return QStringLiteral("stopped");
    }
    return QString();
}

QString wholeVideoStopName(WholeVideoStop reason)
{
    switch (reason) {
    case WholeVideoStop::network:
        return QStringLiteral("network");
    case WholeVideoStop::signIn:
        return QStringLiteral("signIn");
    case WholeVideoStop::audio:
        return QStringLiteral("audio");
    case WholeVideoStop::other:
        return QStringLiteral("other");
    }
    return QString();
}

// Exponential delay, capped and then jittered. With base 1000 ms, maximum 30000 ms and jitter 0.2,
// attempt 3 gives n = 2 and 4000 ms, spread over 3200 to 4800 ms. Attempts 0 and 1 both use the
// plain base. Since jitter follows the cap, a delay can exceed the maximum by the jitter share.
// Limiting the exponent to 1000 keeps the power finite, so a base of 0 yields 0 and not NaN.
microseconds wholeVideoRetryDelay(int64_t attempt, const RuntimePolicy &policy, QRandomGenerator *random)
{
    const int64_t n = std::max<int64_t>(attempt - 1, 0);
    const double base = policy.number(policy::request::batchRetryBaseMs);
    // 2^n overflows nothing that matters: the cap applies right after, and a huge n is an inf.
    const double raw = base * std::pow(2.0, double(std::min<int64_t>(n, 1000)));
    const double capped = std::min(raw, policy.number(policy::request::batchRetryMaxMs));
    const double jitter = policy.number(policy::request::batchRetryJitter);
    QRandomGenerator fresh = QRandomGenerator::securelySeeded();
    const double r = (random ? random : &fresh)->generateDouble();
    const double delayMs = capped * ((1.0 - jitter) + 2.0 * jitter * r);
    const int64_t micros = int64_t(std::ceil(delayMs * 1000.0));
    // At least one millisecond, so a zero base or full jitter cannot turn retries into a busy
    // loop.
    return microseconds(std::max<int64_t>(micros, 1000));
}

// Seconds of unbroken ready windows ahead of the position. The window under the position must
// itself be ready: later ready windows behind a hole count for nothing. If the ready stretch ends
// at 90 s and the position is 50 s, the result is 40.
double leadSeconds(const std::function<bool(int64_t)> &ready, double duration, double position)
{
    // Written as !(duration > 0) so that NaN is refused too, before the grid functions see it.
    if (!(duration > 0) || !std::isfinite(duration) || !std::isfinite(position))
        return 0;
    int64_t index = windowIndexAt(position, duration);
    if (!ready(index))
        return 0;
    const int64_t count = windowCountForDuration(duration);
    while (index + 1 < count && ready(index + 1))
        ++index;
    // A position beyond the end of its window would make the difference negative; the lead is then
    // 0.
    return std::max(0.0, windowRange(index, duration).rangeEnd - position);
}

std::shared_ptr<WholeVideoPreparer> WholeVideoPreparer::connect(WholeVideoConnectInputs in)
{
    // The gates are the composition root's: one per process, never a hidden default.
    if (!in.routeGate || !in.audioGate)
        throw std::invalid_argument("whole-video preparation needs the route gate and the playback audio gate");
    RouteGate *gate = in.routeGate;
    Clock *clock = in.clock ? in.clock : &systemClock();
    const bool track = in.material.has_value();
    const QString material = routeMaterialKey(QString::fromLatin1(track ? kRouteKindTrack : kRouteKindAsr), in.mediaId,
                                              in.srcLang, in.tgtLang);
    std::shared_ptr<RouteClient> routeClient = routeClientFor(in.client, *clock);
    // From here the route is held by this ticket. It passes to the preparer through the config,
    // whose dispose() or destructor gives it back.
    RouteTicketPtr ticket = gate->claim(in.routeGroup, material, routeClient);
    const WindowRoute route{in.client, gate, ticket, routeClient, in.windowSource};

    WholeVideoOperations ops;
    const VxApiClient client = in.client;
    // The operations outlive this call and its inputs, so they capture copies; the gate stays a
    // raw pointer and must outlive the preparer.
    ops.lookup = [client, track, gate, ticket](WindowQuery query) {
        return lookupAndMark(client, std::move(query), track, gate, ticket);
    };
    if (!in.encode)
        in.encode = [](WindowPcm pcm) { return encodeOpusUpload(std::move(pcm)); };
    ops.extractAndEncode = [extract = in.extract, encode = in.encode](int64_t window, std::function<bool()> isCancelled,
                                                                      ExtractFailureSink onDiagnostic) {
        WindowUploadSteps steps;
        steps.extract = [extract, window, isCancelled = std::move(isCancelled),
                         onDiagnostic = std::move(onDiagnostic)] { return extract(window, isCancelled, onDiagnostic); };
        steps.encode = encode;
        return makeWindowUpload(std::move(steps));
    };
    ops.submitAudio = [route](WindowQuery query, WindowUpload upload) {
        // Shared const ownership lets the send hold the encoded upload without copying it.
        auto shared = std::make_shared<const WindowUpload>(std::move(upload));
        return submitThroughRoute(route, query, audioSend(route, query, std::move(shared)));
    };
    // Set for subtitle material only; for audio the submitTrack operation stays empty.
    if (track) {
        const QString host = trackSubmitSource(in.windowSource, in.material).sourceHost();
        ops.submitTrack = [route, host](WindowQuery query, CueList cues) {
            RouteSubmitOptions options;
            options.track = true;
            return submitThroughRoute(route, query, trackSend(route, query, std::move(cues), host), options);
        };
    }
    ops.wait = [client, clock, gate, ticket](QString jobKey, JobWaitOptions options) {
        return waitAndMark(client, std::move(jobKey), std::move(options), clock, gate, ticket);
    };

    WholeVideoConfig config;
    config.mediaId = in.mediaId;
    config.duration = in.duration;
    config.tgtLang = in.tgtLang;
    config.srcLang = in.srcLang;
    config.material = in.material;
    config.ticket = ticket;
    config.routeGate = gate;
    config.ops = std::move(ops);
    config.metrics = in.metrics;
    config.failureScenes = in.failureScenes;
    config.offline = in.offline;
    config.policy = in.client.policy();
    config.concurrency = in.concurrency;
    config.audioGate = in.audioGate;
    config.clock = clock;
    config.trace = std::move(in.trace);
    try {
        // create() throws on missing metrics and the constructor may refuse the config. No
        // preparer exists then to return the route, so the ticket is released here.
        return create(std::move(config));
    } catch (...) {
        gate->release(ticket);
        throw;
    }
}

std::shared_ptr<WholeVideoPreparer> WholeVideoPreparer::create(WholeVideoConfig config)
{
    if (!config.metrics)
        throw std::invalid_argument("whole-video preparation needs metrics");
    if (!config.audioGate)
        throw std::invalid_argument("whole-video preparation needs the playback audio gate");
    return std::shared_ptr<WholeVideoPreparer>(new WholeVideoPreparer(std::move(config)));
}

WholeVideoPreparer::WholeVideoPreparer(WholeVideoConfig config) : _config(std::move(config))
{
    if (!_config.clock)
        _config.clock = &systemClock();
    _total = windowCountForDuration(_config.duration);
    // A lane count out of range falls back to 1 and is not clamped: one above the maximum gives a
    // single lane, not the maximum.
    _concurrency = (_config.concurrency >= 1 && _config.concurrency <= kWholeVideoMaxLanes) ? _config.concurrency : 1;
    _transientLimit = _config.policy.count(policy::request::batchTransientAttempts);
    _windowAttemptLimit = _config.policy.count(policy::request::batchWindowAttempts);
}

WholeVideoPreparer::~WholeVideoPreparer()
{
    // A preparer dropped without dispose() still gives its route back.
    if (!_disposed && _config.ticket && _config.routeGate)
        _config.routeGate->release(_config.ticket);
}

// The subtitle track's id is part of the key, which tells captions made from a track apart from
// those made from the audio.
QString WholeVideoPreparer::offlineKey() const
{
    return offlineCaptionKey(_config.mediaId, _config.srcLang, _config.tgtLang,
                             _config.material ? std::optional<QString>(_config.material->id) : std::nullopt);
}

// A gap has an outcome and so counts as handled, but it has no captions to show and is not ready.
bool WholeVideoPreparer::isReady(int64_t window) const
{
    const auto it = _outcomes.find(window);
    return it != _outcomes.end() && it->second != PreparedWindow::gap;
}

// Gaps count as progress: with 10 windows, 3 done and 1 gap, this is 0.4. Without any windows it
// is 0, avoiding a division by zero.
double WholeVideoPreparer::fraction() const
{
    return _total > 0 ? double(_outcomes.size()) / double(_total) : 0.0;
}

int64_t WholeVideoPreparer::gaps() const
{
    return std::count_if(_outcomes.begin(), _outcomes.end(),
                         [](const auto &entry) { return entry.second == PreparedWindow::gap; });
}

void WholeVideoPreparer::mark(const QString &name, const MetricProps &props)
{
    if (!_disposed)
        _config.metrics->mark(name, props);
}

void WholeVideoPreparer::notify()
{
    if (!_disposed)
        notifyChanged();
}

// The returned test holds only a weak pointer, so an extraction that keeps it does not keep the
// preparer alive; a preparer that is gone reads as cancelled.
std::function<bool()> WholeVideoPreparer::cancelTest() const
{
    return [weak = std::weak_ptr<const WholeVideoPreparer>(weak_from_this())] {
        const auto self = weak.lock();
        return !self || self->cancelled();
    };
}

microseconds WholeVideoPreparer::retryDelay(int64_t attempt) const
{
    return _config.retryDelay ? _config.retryDelay(attempt) : wholeVideoRetryDelay(attempt, _config.policy);
}

// Each window once, from the given one to the end and then from the beginning: with 5 windows,
// from 3 gives 3, 4, 0, 1, 2. A start outside the grid counts as 0.
std::vector<int64_t> WholeVideoPreparer::rotation(int64_t from) const
{
    std::vector<int64_t> order;
    order.reserve(size_t(_total));
    if (from < 0 || from >= _total)
        from = 0;
    for (int64_t i = from; i < _total; ++i)
        order.push_back(i);
    for (int64_t i = 0; i < from; ++i)
        order.push_back(i);
    return order;
}

// Not a pure query: it moves _cursor past windows that have an outcome or are in flight. Those
// reappear whenever the order is rebuilt, and skipping them here prevents preparing a window
// twice. After true, _order[_cursor] is the window to take.
bool WholeVideoPreparer::hasNext()
{
    while (_cursor < _order.size() && (_outcomes.count(_order[_cursor]) > 0 || _inFlight.count(_order[_cursor]) > 0))
        ++_cursor;
    return _cursor < _order.size();
}

QCoro::Task<void> WholeVideoPreparer::start(int64_t fromWindow)
{
    // Keeps the preparer alive across the waits even if its owner drops it.
    const PreparerPtr self = shared_from_this();
    if (_disposed || (_state == WholeVideoState::done && _retryableGaps.empty()))
        co_return;
    // There is only ever one loop; a call during a run records the new origin and leaves the rest
    // to resume().
    if (_running) {
        _from = fromWindow;
        resume();
        co_return;
    }
    // A run after a stop or a finished pass starts with fresh budgets and reopens the gaps that
    // may succeed now. Other outcomes stay, so finished windows are not repeated. Continuing from
    // a pause skips this and keeps the counters.
    if (_state == WholeVideoState::stopped || _state == WholeVideoState::done) {
        for (int64_t window : _retryableGaps)
            _outcomes.erase(window);
        for (int64_t window : _audioEndedWindows)
            _outcomes.erase(window);
        _retryableGaps.clear();
        _audioEndedWindows.clear();
        _consecutiveExtractFailures = 0;
        _extractionReported.clear();
        _swept = false;
        _audioEnd.reset();
        _transient.clear();
        _submits.clear();
        _budgets.clear();
        _terminalErrors.clear();
        _jobDeadlines.clear();
    }
    _from = fromWindow;
    _order = rotation(fromWindow);
    _cursor = 0;
    _pauseRequested = false;
    _stopping = false;
    _stopCode.reset();
    _stopReason.reset();
    _state = WholeVideoState::running;
    notify();
    mark(QStringLiteral("whole_video_start"),
         {{QStringLiteral("from"), qint64(fromWindow)},
          {QStringLiteral("total"), qint64(_total)},
          {QStringLiteral("prepared"), qint64(_outcomes.size())},
          {QStringLiteral("concurrency"), qint64(_concurrency)}});
    _running = true;
    _sweeping = false;

    try {
        while (true) {
            // Each pass needs a new completer, with its future taken before lanes start, because a
            // lane can finish before fillLanes() returns.
            _lanesDone.emplace();
            CompleterFuture<void> lanesDone = _lanesDone->future();
            fillLanes();
            // When no lane runs, none will complete the future, and the wait below would never
            // end.
            if (_lanes == 0)
                _lanesDone->complete();
            co_await lanesDone;
            // stop() has already set the final state, so it must not be overwritten with done or
            // paused.
            if (_disposed || _stopping)
                break;
            // The sweep waits until every window has an outcome, so retries never delay windows
            // not yet tried, and _swept limits it to one.
            const bool sweep
                = !_swept && !_pauseRequested && int64_t(_outcomes.size()) >= _total && !_retryableGaps.empty();
            if (!sweep) {
                // Checked before the pause: if the last lanes filled every window while a pause
                // was pending, the run is done. When neither branch applies, the state stays
                // running and a requested restart takes over below.
                if (int64_t(_outcomes.size()) >= _total) {
                    mark(QStringLiteral("whole_video_done"),
                         {{QStringLiteral("total"), qint64(_total)}, {QStringLiteral("gaps"), qint64(gaps())}});
                    _state = WholeVideoState::done;
                } else if (_pauseRequested) {
                    _state = WholeVideoState::paused;
                }
                break;
            }
            // Windows whose audio could not be read get one more try per start: a passing
            // hiccup of the disk or the decoder should not leave a hole for good.
            _sweeping = true;
            _swept = true;
            // Emptying the set lets a window that fails again be recorded anew. Removing its
            // outcome is what makes hasNext() offer it.
            const std::set<int64_t> taken = std::exchange(_retryableGaps, {});
            for (int64_t window : taken)
                _outcomes.erase(window);
            _consecutiveExtractFailures = 0;
            std::vector<int64_t> order;
            // Filtering _order keeps the playback rotation: order 3, 4, 0, 1, 2 with gaps 0 and 4
            // becomes 4, 0.
            for (int64_t window : _order)
                if (taken.count(window))
                    order.push_back(window);
            _order = std::move(order);
            _cursor = 0;
            mark(QStringLiteral("whole_video_gap_sweep"),
                 {{QStringLiteral("windows"), qint64(taken.size())}, {QStringLiteral("total"), qint64(_total)}});
            notify();
        }
    } catch (...) {
        // Without clearing _running, every later start() would believe a loop still exists and
        // never begin one.
        _sweeping = false;
        _running = false;
        notify();
        throw;
    }
    _sweeping = false;
    _running = false;
    notify();
    // Serves a resume() that came too late for the old loop. _running is already false, so the new
    // start() builds its own loop from _from; a later pause or a finished state cancels it.
    if (_restartRequested) {
        _restartRequested = false;
        if (!_disposed && !_pauseRequested && _state != WholeVideoState::done)
            spawn(start(_from));
    }
}

void WholeVideoPreparer::fillLanes()
{
    while (_lanes < _concurrency && !cancelled() && hasNext()) {
        // Counted before the spawn, since the lane may run to its end at once and subtract itself.
        // Each lane claims its window before suspending, so hasNext() then looks at the following
        // one.
        _lanes += 1;
        spawn(lane());
    }
}

void WholeVideoPreparer::laneEnded()
{
    _lanes -= 1;
    if (_lanes == 0 && _lanesDone)
        _lanesDone->complete();
}

QCoro::Task<void> WholeVideoPreparer::lane()
{
    const PreparerPtr self = shared_from_this();
    // The destructor reports the lane's end on every way out, exceptions included; otherwise
    // start() would wait forever. Declared after self, it runs while the preparer is still held.
    struct Ending {
        WholeVideoPreparer *preparer;
        ~Ending() { preparer->laneEnded(); }
    } ending{this};
    while (!cancelled() && hasNext()) {
        // No suspension separates hasNext() from the insert, so two lanes cannot claim the same
        // window. The claim is complete before notify(), whose listeners may call refocus() and
        // reset the cursor.
        const int64_t window = _order[_cursor];
        _cursor += 1;
        _inFlight.insert(window);
        notify();
        bool goOn = false;
        // The error is held back so that the window leaves _inFlight on failure too; left there,
        // hasNext() would skip it for good.
        std::exception_ptr error;
        try {
            goOn = co_await prepareWindow(window);
        } catch (...) {
            error = std::current_exception();
        }
        _inFlight.erase(window);
        notify();
        if (error)
            std::rethrow_exception(error);
        // A false result ends this lane alone; the others go on until their own check.
        if (!goOn)
            break;
    }
}

void WholeVideoPreparer::recordScene(const std::shared_ptr<FailureScene> &scene, std::exception_ptr error,
                                     const char *cause, const QString &failureCode, const ExtractDiagnostic *diagnostic)
{
    if (_disposed || !_config.failureScenes || !scene)
        return;
    SceneRecord details;
    details.failureCode = failureCode;
    if (diagnostic) {
        details.extractStage = diagnostic->stageValue();
        details.safeCauseCode = diagnostic->safeCauseCode;
        details.safeCauseMissing = diagnostic->safeCauseMissing;
    }
    _config.failureScenes->record(scene, std::move(error), QString::fromLatin1(cause), details);
}

void WholeVideoPreparer::markWindow(int64_t window, PreparedWindow outcome)
{
    if (_disposed)
        return;
    // Any window that succeeds breaks a series of extraction failures, so only failures in a row
    // add up.
    if (outcome != PreparedWindow::gap)
        _consecutiveExtractFailures = 0;
    _outcomes[window] = outcome;
    mark(QStringLiteral("whole_video_window"),
         {{QStringLiteral("window"), qint64(window)},
          {QStringLiteral("outcome"), preparedWindowName(outcome)},
          {QStringLiteral("prepared"), qint64(_outcomes.size())}});
    notify();
}

void WholeVideoPreparer::audioEnded(int64_t window, double at)
{
    if (_disposed)
        return;
    // Keeps the earliest end reported: 120 and then 95 gives 95, and a later 130 changes nothing.
    // Lanes may report out of order.
    _audioEnd = _audioEnd ? std::min(*_audioEnd, at) : at;
    mark(QStringLiteral("whole_video_audio_end"),
         {{QStringLiteral("window"), qint64(window)}, {QStringLiteral("at"), at}});
    // Filed apart from _retryableGaps, so the sweep does not pick it up from here; a start after a
    // stop or a finished run clears it.
    _audioEndedWindows.insert(window);
    markWindow(window, PreparedWindow::gap);
}

void WholeVideoPreparer::stop(const QString &code, WholeVideoStop reason)
{
    // The first reason wins; lanes failing after it neither replace the code nor mark a second
    // stop.
    if (_stopping)
        return;
    _stopping = true;
    fireYieldWake();
    _stopCode = code;
    _stopReason = reason;
    mark(QStringLiteral("whole_video_stopped"),
         {{QStringLiteral("reason"), code},
          {QStringLiteral("prepared"), qint64(_outcomes.size())},
          {QStringLiteral("total"), qint64(_total)}});
    _state = WholeVideoState::stopped;
    notify();
}

// Ends a wait parked on _yieldWake, once per wake. pause, stop and dispose set their flag before
// calling this, so whoever resumes already sees it.
void WholeVideoPreparer::fireYieldWake()
{
    if (_yieldWake) {
        _yieldWake->complete();
        _yieldWake.reset();
    }
}

void WholeVideoPreparer::pause()
{
    if (_disposed)
        return;
    _pauseRequested = true;
    fireYieldWake();
    // Withdraws an earlier resume(), which would otherwise start a new loop after this pause.
    // While a loop runs, the state stays running until its lanes have ended.
    _restartRequested = false;
    // A finished preparation has nothing to pause; calling it paused would only mislead.
    if (!_running && _state != WholeVideoState::done)
        _state = WholeVideoState::paused;
    notify();
}

void WholeVideoPreparer::resume()
{
    if (_disposed || _state == WholeVideoState::done)
        return;
    if (!_running) {
        spawn(start(_from));
        return;
    }
    const bool wasPausing = _pauseRequested;
    _pauseRequested = false;
    // Lanes may already have left because of the pause or stop, or the loop may be past its wait.
    // In these cases a new run is requested for when this one ends; windows still in flight are
    // skipped there.
    if (wasPausing || _stopping || !_lanesDone || _lanesDone->isCompleted())
        _restartRequested = true;
    // If the loop still waits on some lanes, free lanes are refilled now without waiting for the
    // restart.
    if (!_stopping)
        fillLanes();
    notify();
}

void WholeVideoPreparer::refocus(int64_t window)
{
    if (!_running || _state != WholeVideoState::running || _pauseRequested || _stopping || _disposed || _total <= 0)
        return;
    // A window outside the grid moves to the nearest end: with 10 windows, 12 becomes 9.
    const int64_t w = std::clamp<int64_t>(window, 0, _total - 1);
    if (w == _from)
        return;
    // Windows in flight carry on; the new order applies when a lane next asks for work. _from also
    // becomes the origin of a later resume.
    _from = w;
    _order = rotation(w);
    _cursor = 0;
    mark(QStringLiteral("whole_video_refocus"),
         {{QStringLiteral("from"), qint64(w)},
          {QStringLiteral("total"), qint64(_total)},
          {QStringLiteral("prepared"), qint64(_outcomes.size())}});
}

void WholeVideoPreparer::dispose()
{
    if (_disposed)
        return;
    // Set first, so whatever the wake resumes sends no more marks or change signals, and so the
    // destructor does not release the ticket again. Running lanes hold their own reference until
    // they end.
    _disposed = true;
    fireYieldWake();
    if (_config.ticket && _config.routeGate)
        _config.routeGate->release(_config.ticket);
}

} // namespace vx
