#include "src/translate/whole_video_preparer.h"

#include "base/spawn.h"
#include "protocol/opus_upload.h"
#include "protocol/window_grid.h"
#include "protocol/window_jobs.h"
#include "src/audio/extract_progress.h"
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

int64_t ceilMs(microseconds delay)
{
    return (delay.count() + 999) / 1000;
}

// Completes `out` once `future` completes; whichever of several forwarders comes first wins.
QCoro::Task<void> forwardCompletion(CompleterFuture<void> future, Completer<void> out)
{
    co_await future;
    out.complete();
}

QCoro::Task<LookupResult> lookupAndMark(VxApiClient client, WindowQuery query, bool track, RouteGate *gate,
                                        RouteTicketPtr ticket)
{
    // Two awaits in one conditional expression miscompile on g++ 12: one statement each.
    LookupResult result;
    if (track)
        result = co_await lookupTrackWindow(client, query);
    else
        result = co_await lookupAudioWindow(client, query);
    if (result.job && isTerminal(result.job->status))
        gate->markTerminal(ticket, result.job->jobKey);
    co_return result;
}

QCoro::Task<WindowUpload>
extractThenEncode(std::function<QCoro::Task<WindowPcm>(int64_t, std::function<bool()>, ExtractFailureSink)> extract,
                  std::function<QCoro::Task<WindowUpload>(WindowPcm)> encode, int64_t window,
                  std::function<bool()> isCancelled, ExtractFailureSink onFailure)
{
    WindowPcm pcm = co_await extract(window, std::move(isCancelled), std::move(onFailure));
    co_return co_await encode(std::move(pcm));
}

QCoro::Task<SubmitResult> submitAudioThroughGate(VxApiClient client, WindowQuery query, WindowUpload upload,
                                                 WindowSource source, RouteGate *gate, RouteTicketPtr ticket,
                                                 std::shared_ptr<RouteClient> routeClient)
{
    auto shared = std::make_shared<const WindowUpload>(std::move(upload));
    RouteGate::Send send
        = [client, query, shared, source] { return submitAudioWindow(client, query, *shared, source); };
    co_return co_await gate->submit(ticket, routeClient, send, query);
}

QCoro::Task<SubmitResult> submitTrackThroughGate(VxApiClient client, WindowQuery query, CueList cues, QString host,
                                                 RouteGate *gate, RouteTicketPtr ticket,
                                                 std::shared_ptr<RouteClient> routeClient)
{
    RouteGate::Send send = [client, query, cues, host] { return submitTrackWindow(client, query, cues, host); };
    RouteSubmitOptions options;
    options.track = true;
    co_return co_await gate->submit(ticket, routeClient, send, query, options);
}

QCoro::Task<std::optional<Job>> waitAndMark(VxApiClient client, QString jobKey, JobWaitOptions options, Clock *clock,
                                            RouteGate *gate, RouteTicketPtr ticket)
{
    std::optional<Job> job = co_await waitForJob(client, jobKey, std::move(options), *clock);
    if (job && isTerminal(job->status))
        gate->markTerminal(ticket, job->jobKey);
    co_return job;
}

} // namespace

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
    return microseconds(std::max<int64_t>(micros, 1000));
}

double leadSeconds(const std::function<bool(int64_t)> &ready, double duration, double position)
{
    if (!(duration > 0) || !std::isfinite(duration) || !std::isfinite(position))
        return 0;
    int64_t index = windowIndexAt(position, duration);
    if (!ready(index))
        return 0;
    const int64_t count = windowCountForDuration(duration);
    while (index + 1 < count && ready(index + 1))
        ++index;
    return std::max(0.0, windowRange(index, duration).rangeEnd - position);
}

// The state one window procedure carries between its turns.
struct WholeVideoPreparer::WindowAttempt {
    int64_t window = 0;
    WindowQuery query;
    std::shared_ptr<FailureScene> scene;
    std::shared_ptr<RateLimitBudget> budget;
    int64_t transient = 0; // t
    int64_t extractions = 0; // e
    bool skipLookup = false;
    std::shared_ptr<std::optional<ExtractDiagnostic>> diagnostic;
};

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
    RouteTicketPtr ticket = gate->claim(in.routeGroup, material, routeClient);

    WholeVideoOperations ops;
    const VxApiClient client = in.client;
    ops.lookup = [client, track, gate, ticket](WindowQuery query) {
        return lookupAndMark(client, std::move(query), track, gate, ticket);
    };
    if (!in.encode)
        in.encode = [](WindowPcm pcm) { return encodeOpusUpload(std::move(pcm)); };
    ops.extractAndEncode = [extract = in.extract, encode = in.encode](int64_t window, std::function<bool()> isCancelled,
                                                                      ExtractFailureSink onDiagnostic) {
        return extractThenEncode(extract, encode, window, std::move(isCancelled), std::move(onDiagnostic));
    };
    ops.submitAudio = [client, source = in.windowSource, gate, ticket, routeClient](WindowQuery query,
                                                                                    WindowUpload upload) {
        return submitAudioThroughGate(client, std::move(query), std::move(upload), source, gate, ticket, routeClient);
    };
    if (track) {
        QString host = in.windowSource.sourceHost();
        if (in.windowSource == WindowSource::local() && !in.material->kind.isEmpty())
            host = in.material->kind;
        ops.submitTrack = [client, host, gate, ticket, routeClient](WindowQuery query, CueList cues) {
            return submitTrackThroughGate(client, std::move(query), std::move(cues), host, gate, ticket, routeClient);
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
    try {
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

QString WholeVideoPreparer::offlineKey() const
{
    return offlineCaptionKey(_config.mediaId, _config.srcLang, _config.tgtLang,
                             _config.material ? std::optional<QString>(_config.material->id) : std::nullopt);
}

bool WholeVideoPreparer::isReady(int64_t window) const
{
    const auto it = _outcomes.find(window);
    return it != _outcomes.end() && it->second != PreparedWindow::gap;
}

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

bool WholeVideoPreparer::hasNext()
{
    while (_cursor < _order.size() && (_outcomes.count(_order[_cursor]) > 0 || _inFlight.count(_order[_cursor]) > 0))
        ++_cursor;
    return _cursor < _order.size();
}

QCoro::Task<void> WholeVideoPreparer::start(int64_t fromWindow)
{
    const PreparerPtr self = shared_from_this();
    if (_disposed || (_state == WholeVideoState::done && _retryableGaps.empty()))
        co_return;
    if (_running) {
        _from = fromWindow;
        resume();
        co_return;
    }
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
            _lanesDone.emplace();
            CompleterFuture<void> lanesDone = _lanesDone->future();
            fillLanes();
            if (_lanes == 0)
                _lanesDone->complete();
            co_await lanesDone;
            if (_disposed || _stopping)
                break;
            const bool sweep
                = !_swept && !_pauseRequested && int64_t(_outcomes.size()) >= _total && !_retryableGaps.empty();
            if (!sweep) {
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
            const std::set<int64_t> taken = std::exchange(_retryableGaps, {});
            for (int64_t window : taken)
                _outcomes.erase(window);
            _consecutiveExtractFailures = 0;
            std::vector<int64_t> order;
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
        _sweeping = false;
        _running = false;
        notify();
        throw;
    }
    _sweeping = false;
    _running = false;
    notify();
    if (_restartRequested) {
        _restartRequested = false;
        if (!_disposed && !_pauseRequested && _state != WholeVideoState::done)
            spawn(start(_from));
    }
}

void WholeVideoPreparer::fillLanes()
{
    while (_lanes < _concurrency && !cancelled() && hasNext()) {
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
    struct Ending {
        WholeVideoPreparer *preparer;
        ~Ending() { preparer->laneEnded(); }
    } ending{this};
    while (!cancelled() && hasNext()) {
        const int64_t window = _order[_cursor];
        _cursor += 1;
        _inFlight.insert(window);
        notify();
        bool goOn = false;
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
        if (!goOn)
            break;
    }
}

QCoro::Task<bool> WholeVideoPreparer::prepareWindow(int64_t window)
{
    const PreparerPtr self = shared_from_this();
    WindowAttempt attempt;
    attempt.window = window;
    if (_config.failureScenes)
        attempt.scene = _config.failureScenes->begin(QString::fromLatin1(kWholeVideoSceneOp), QString(), window * 30);
    attempt.query = WindowQuery{_config.mediaId, windowRange(window, _config.duration), _config.duration,
                                _config.tgtLang, _config.srcLang};
    attempt.transient = _transient.count(window) ? _transient[window] : 0;
    std::shared_ptr<RateLimitBudget> &budget = _budgets[window];
    if (!budget) {
        budget = std::make_shared<RateLimitBudget>();
        budget->maxTakes = std::max<int64_t>(_transientLimit - 1, 0);
    }
    attempt.budget = budget;
    attempt.diagnostic = std::make_shared<std::optional<ExtractDiagnostic>>();
    const int64_t jobWaitMs = _config.policy.count(policy::request::jobWaitMs);

    while (!_disposed && !_pauseRequested) {
        if (_stopping)
            co_return false;
        if (const auto terminal = _terminalErrors.find(window); terminal != _terminalErrors.end()) {
            const QString code = terminal->second;
            _terminalErrors.erase(terminal);
            recordScene(attempt.scene, std::make_exception_ptr(std::runtime_error(code.toStdString())),
                        scene_cause::kTerminalRequest, code);
            stop(code, WholeVideoStop::network);
            co_return false;
        }
        if (!co_await waitCooldown(window))
            co_return false;

        const int64_t version = _config.audioGate->version();
        std::exception_ptr error;
        try {
            std::optional<Job> job;
            std::optional<QString> jobKey;
            std::optional<Job> found;
            if (!attempt.skipLookup) {
                const LookupResult lookup = co_await _config.ops.lookup(attempt.query);
                found = lookup.job;
            }
            if (found && isTerminal(found->status)) {
                job = std::move(found);
            } else if (found) {
                jobKey = found->jobKey;
            } else {
                const auto step = [this, window, query = attempt.query, skip = attempt.skipLookup, version,
                                   diagnostic = attempt.diagnostic] {
                    return materialStep(window, query, skip, version, diagnostic);
                };
                const MaterialResult material = co_await _materialChain.run(step);
                if (material.yielded)
                    continue;
                if (!material.jobKey)
                    co_return false;
                jobKey = material.jobKey;
            }

            if (jobKey) {
                if (_disposed)
                    co_return false;
                if (_stopping && _stopCode == QLatin1String(whole_video_code::kMaintenance))
                    co_return false;
                const auto deadline
                    = _jobDeadlines.try_emplace(*jobKey, clock().monotonicMs() + jobWaitMs).first->second;
                JobWaitOptions options;
                options.deadline = deadline;
                const std::weak_ptr<WholeVideoPreparer> weak = weak_from_this();
                options.isCancelled = [weak] {
                    const auto p = weak.lock();
                    return !p || p->_disposed
                        || (p->_stopping && p->_stopCode == QLatin1String(whole_video_code::kMaintenance));
                };
                options.isRetryCancelled = cancelTest();
                options.rateLimitBudget = attempt.budget;
                options.onRateLimitCooldown = [weak, window](int64_t untilMs) {
                    if (const auto p = weak.lock())
                        p->_cooldownUntil[window] = untilMs;
                };
                std::optional<Job> waited = co_await _config.ops.wait(*jobKey, options);
                if (!waited)
                    co_return false;
                job = std::move(waited);
            }

            if (_disposed)
                co_return false;
            if (job->status == JobStatus::done || job->status == JobStatus::noSpeech) {
                if (_config.offline)
                    _config.offline->save(offlineKey(), window, job->cues);
                markWindow(window, job->status == JobStatus::done ? PreparedWindow::done : PreparedWindow::noSpeech);
                co_return true;
            }

            const QString code = job->errorCode.value_or(QString::fromLatin1(whole_video_code::kJobFailed));
            const JobFailureKind kind = classifyJobFailure(job->errorCode);
            if (kind == JobFailureKind::transient) {
                attempt.transient += 1;
                _transient[window] = attempt.transient;
                if (attempt.transient > _transientLimit) {
                    recordScene(attempt.scene, std::make_exception_ptr(std::runtime_error("terminal_job")),
                                scene_cause::kTerminalJob, code);
                    stop(code, WholeVideoStop::network);
                    co_return false;
                }
                if (!co_await cancellableRetrySleep(retryDelay(attempt.transient), cancelTest(), clock()))
                    co_return false;
                attempt.skipLookup = true;
                continue;
            }
            const int64_t submits = _submits.count(window) ? _submits[window] : 0;
            if (submits < _windowAttemptLimit) {
                attempt.skipLookup = true;
                continue;
            }
            recordScene(attempt.scene, std::make_exception_ptr(std::runtime_error("terminal_job")),
                        scene_cause::kTerminalJob, code);
            markWindow(window, PreparedWindow::gap);
            co_return true;
        } catch (...) {
            error = std::current_exception();
        }

        const Next next = co_await handleFailure(attempt, error);
        if (next == Next::stop)
            co_return false;
        if (next == Next::nextWindow)
            co_return true;
        attempt.skipLookup = false;
    }
    co_return false;
}

QCoro::Task<WholeVideoPreparer::MaterialResult>
WholeVideoPreparer::materialStep(int64_t window, WindowQuery query, bool skipLookup, int64_t version,
                                 std::shared_ptr<std::optional<ExtractDiagnostic>> diagnostic)
{
    const PreparerPtr self = shared_from_this();
    if (cancelled())
        co_return MaterialResult{};
    SubmitResult submitted;
    if (!_config.material) {
        PlaybackAudioGate &gate = *_config.audioGate;
        if (gate.holds() > 0) {
            co_await yieldToPlayback(window);
            co_return MaterialResult{true, std::nullopt};
        }
        // The live session started or finished audio work since the lookup: what it did may
        // have made this window's job, so look again before extracting.
        if (!skipLookup && gate.version() != version)
            co_return MaterialResult{true, std::nullopt};
        diagnostic->reset();
        ExtractFailureSink onDiagnostic = [diagnostic](const ExtractDiagnostic &d) { *diagnostic = d; };
        WindowUpload upload = co_await _config.ops.extractAndEncode(window, cancelTest(), onDiagnostic);
        _consecutiveExtractFailures = 0;
        if (cancelled())
            co_return MaterialResult{};
        submitted = co_await _config.ops.submitAudio(query, std::move(upload));
    } else {
        CueList cues = _config.material->window(query.range);
        submitted = co_await _config.ops.submitTrack(query, std::move(cues));
    }
    _submits[window] += 1;
    co_return MaterialResult{false, submitted.jobKey};
}

QCoro::Task<void> WholeVideoPreparer::yieldToPlayback(int64_t window)
{
    const PreparerPtr self = shared_from_this();
    const int64_t startedMs = clock().monotonicMs();
    PlaybackAudioGate &gate = *_config.audioGate;
    while (gate.holds() > 0 && !cancelled()) {
        if (!_yieldWake)
            _yieldWake.emplace();
        Completer<void> either;
        spawn(forwardCompletion(gate.idle(), either));
        spawn(forwardCompletion(_yieldWake->future(), either));
        co_await either.future();
    }
    mark(QStringLiteral("whole_video_yield"),
         {{QStringLiteral("window"), qint64(window)},
          {QStringLiteral("waitedMs"), qint64(clock().monotonicMs() - startedMs)}});
}

QCoro::Task<bool> WholeVideoPreparer::waitCooldown(int64_t window)
{
    const PreparerPtr self = shared_from_this();
    const auto it = _cooldownUntil.find(window);
    if (it == _cooldownUntil.end())
        co_return true;
    const int64_t remaining = it->second - clock().monotonicMs();
    bool slept = true;
    if (remaining > 0)
        slept = co_await cancellableRetrySleep(std::chrono::milliseconds(remaining), cancelTest(), clock());
    if (!slept || cancelled())
        co_return false;
    _cooldownUntil.erase(window);
    co_return true;
}

void WholeVideoPreparer::rememberCooldown(int64_t window, const VxApiException &error, microseconds delay)
{
    const int64_t until = clock().monotonicMs() + ceilMs(admissionRetryDelay(error, delay));
    auto [it, inserted] = _cooldownUntil.try_emplace(window, until);
    if (!inserted && it->second < until)
        it->second = until;
}

QCoro::Task<WholeVideoPreparer::Next> WholeVideoPreparer::handleFailure(WindowAttempt &attempt,
                                                                        std::exception_ptr error)
{
    const PreparerPtr self = shared_from_this();
    const int64_t window = attempt.window;
    const ExtractDiagnostic *diagnostic = *attempt.diagnostic ? &**attempt.diagnostic : nullptr;

    // The decision is taken inside the handlers; waits happen after them (no co_await in a catch).
    enum class Then { decided, sleepCancellable, sleepPlain, cooldown };
    Then then = Then::decided;
    microseconds delay{0};

    try {
        std::rethrow_exception(error);
    } catch (const VxApiException &api) {
        const bool rateLimited = api.status == 429 && api.code == QLatin1String(whole_video_code::kRateLimited);
        if (_disposed || _stopping)
            co_return Next::stop;
        if (_pauseRequested) {
            if (rateLimited) {
                const int64_t t = attempt.transient + 1;
                _transient[window] = t;
                const microseconds wait = retryDelay(t);
                const bool allowed = attempt.budget->take(api, wait).has_value();
                rememberCooldown(window, api, wait);
                // Carried over to the next start: the window stops the run there, unless the
                // budget still allows waiting.
                if (!allowed || t >= _transientLimit)
                    _terminalErrors[window] = api.code;
            }
            co_return Next::stop;
        }
        switch (api.action()) {
        case RequestErrorAction::retry:
        case RequestErrorAction::jobNotFound: {
            attempt.transient += 1;
            _transient[window] = attempt.transient;
            delay = retryDelay(attempt.transient);
            bool goOn = false;
            if (rateLimited) {
                const bool allowed = attempt.budget->take(api, delay).has_value();
                rememberCooldown(window, api, delay);
                goOn = attempt.transient < _transientLimit && allowed;
                then = Then::cooldown;
            } else {
                goOn = attempt.transient <= _transientLimit;
                then = Then::sleepCancellable;
            }
            if (!goOn) {
                recordScene(attempt.scene, error, scene_cause::kTerminalRequest, api.code);
                stop(api.code, WholeVideoStop::network);
                co_return Next::stop;
            }
            break;
        }
        case RequestErrorAction::gapRetryLimited:
            recordScene(attempt.scene, error, scene_cause::kTerminalRequest, api.code);
            markWindow(window, PreparedWindow::gap);
            co_return Next::nextWindow;
        case RequestErrorAction::maintenance:
        case RequestErrorAction::coverageRequired:
        case RequestErrorAction::clientBug:
            recordScene(attempt.scene, error, scene_cause::kTerminalRequest, api.code);
            stop(api.code, WholeVideoStop::other);
            co_return Next::stop;
        case RequestErrorAction::reauthenticate:
            // The user has to sign in again: nothing about this window is worth a report.
            stop(api.code, WholeVideoStop::signIn);
            co_return Next::stop;
        }
    } catch (const AudioExtractionCancelled &) {
        co_return Next::stop;
    } catch (const AudioExtractionEnded &ended) {
        if (!_audioEnd)
            recordScene(attempt.scene, error, scene_cause::kTerminalExtract,
                        QString::fromLatin1(whole_video_code::kAudioExtractionFailed), diagnostic);
        audioEnded(window, ended.at());
        co_return Next::nextWindow;
    } catch (const AudioExtractionException &) {
        mark(QStringLiteral("whole_video_extract_error"),
             {{QStringLiteral("window"), qint64(window)},
              {QStringLiteral("reason"), QStringLiteral("extraction_failed")}});
        int64_t limit = _config.policy.count(policy::app::extractAttempts);
        if (diagnostic && diagnostic->reason == ExtractReason::timeout)
            limit = std::min<int64_t>(limit, 2);
        const bool hopeless = diagnostic
            && (diagnostic->reason == ExtractReason::fileMissing || diagnostic->reason == ExtractReason::noAudio);
        if (!hopeless) {
            attempt.extractions += 1;
            if (attempt.extractions < limit) {
                mark(QStringLiteral("whole_video_extract_retry"),
                     {{QStringLiteral("window"), qint64(window)},
                      {QStringLiteral("attempt"), qint64(attempt.extractions)}});
                delay = retryDelay(attempt.extractions);
                then = Then::sleepCancellable;
            }
        }
        if (then == Then::decided) {
            if (_extractionReported.insert(window).second)
                recordScene(attempt.scene, error, scene_cause::kTerminalExtract,
                            QString::fromLatin1(whole_video_code::kAudioExtractionFailed), diagnostic);
            _retryableGaps.insert(window);
            markWindow(window, PreparedWindow::gap);
            if (!_sweeping) {
                _consecutiveExtractFailures += 1;
                if (_consecutiveExtractFailures >= kWholeVideoExtractFailureStop)
                    stop(QString::fromLatin1(whole_video_code::kAudioExtractionFailed), WholeVideoStop::audio);
            }
            co_return _stopping ? Next::stop : Next::nextWindow;
        }
    } catch (...) {
        mark(QStringLiteral("whole_video_error"),
             {{QStringLiteral("window"), qint64(window)}, {QStringLiteral("error"), errorTypeName(error)}});
        attempt.transient += 1; // this count stays with the procedure, not with the window
        if (attempt.transient > _transientLimit) {
            if (diagnostic)
                recordScene(attempt.scene, error, scene_cause::kTerminalExtract,
                            QString::fromLatin1(whole_video_code::kAudioExtractionFailed), diagnostic);
            else
                recordScene(attempt.scene, error, scene_cause::kTerminalUnexpected,
                            QString::fromLatin1(whole_video_code::kClientError));
            stop(QString::fromLatin1(whole_video_code::kClientError), WholeVideoStop::network);
            co_return Next::stop;
        }
        delay = retryDelay(attempt.transient);
        then = Then::sleepPlain;
    }

    switch (then) {
    case Then::decided:
        co_return Next::stop;
    case Then::cooldown:
        co_return Next::again; // the next turn waits out the cooldown first
    case Then::sleepCancellable:
        if (!co_await cancellableRetrySleep(delay, cancelTest(), clock()))
            co_return Next::stop;
        co_return Next::again;
    case Then::sleepPlain:
        co_await clock().sleep(ceilMs(delay));
        co_return Next::again;
    }
    co_return Next::stop;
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
    _audioEnd = _audioEnd ? std::min(*_audioEnd, at) : at;
    mark(QStringLiteral("whole_video_audio_end"),
         {{QStringLiteral("window"), qint64(window)}, {QStringLiteral("at"), at}});
    _audioEndedWindows.insert(window);
    markWindow(window, PreparedWindow::gap);
}

void WholeVideoPreparer::stop(const QString &code, WholeVideoStop reason)
{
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
    if (wasPausing || _stopping || !_lanesDone || _lanesDone->isCompleted())
        _restartRequested = true;
    if (!_stopping)
        fillLanes();
    notify();
}

void WholeVideoPreparer::refocus(int64_t window)
{
    if (!_running || _state != WholeVideoState::running || _pauseRequested || _stopping || _disposed || _total <= 0)
        return;
    const int64_t w = std::clamp<int64_t>(window, 0, _total - 1);
    if (w == _from)
        return;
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
    _disposed = true;
    fireYieldWake();
    if (_config.ticket && _config.routeGate)
        _config.routeGate->release(_config.ticket);
}

} // namespace vx
