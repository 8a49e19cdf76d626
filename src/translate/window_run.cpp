#include "src/translate/window_run.h"

#include "protocol/job_wait.h"
#include "protocol/window_jobs.h"
#include "src/translate/route_gate.h"
#include "src/translate/window_material.h"

#include <chrono>
#include <stdexcept>
#include <utility>

namespace vx {

namespace {

using ContextPtr = std::shared_ptr<WindowRunContext>;
using WeakContext = std::weak_ptr<WindowRunContext>;
using std::chrono::microseconds;

constexpr int64_t kPausedPollMs = 50;
constexpr char kClientError[] = "client_error";
constexpr char kRouteDrainBlocked[] = "route_drain_blocked";

// Job failures that say nothing about the session's health.
bool countsAgainstSession(const std::optional<QString> &code)
{
    return !(code == QLatin1String("superseded") || code == QLatin1String("queue_expired")
             || code == QLatin1String("asr_exact_zero_input"));
}

void recordScene(WindowRunContext &session, const std::shared_ptr<FailureScene> &scene, std::exception_ptr error,
                 const char *cause, QString failureCode)
{
    if (!session.failureScenes() || !scene)
        return;
    SceneRecord details;
    details.failureCode = std::move(failureCode);
    session.failureScenes()->record(scene, std::move(error), QString::fromLatin1(cause), details);
}

// What a settled pass leads to, before the back-off is shaped.
enum class Next {
    end, // the run is over (finished, failed, or ended quietly)
    backoff, // sleep the back-off (unless a cool-down is set), then the next pass
    again, // the next pass at once, the back-off counter unchanged
};

// The live session's side of the window pipeline for one run.
class LiveWindow final : public WindowPipelineHost {
public:
    LiveWindow(WeakContext session, RunStatePtr run, Clock &clock, WindowTrace trace)
        : _weak(std::move(session)), _run(std::move(run)), _clock(&clock), _trace(std::move(trace))
    {}

    int64_t window() const override { return _run->index; }
    Clock &clock() const override { return *_clock; }
    const WindowTrace &trace() const override { return _trace; }

    // Waits for playback, then resets what a pass starts without and takes what it needs from the
    // session.
    QCoro::Task<bool> beginPass(WindowPass &pass) override
    {
        // Waiting out a rate-limit cool-down is a sleep no reconnection cuts short.
        _run->view->coolingDown = _run->retryAt.has_value();
        const bool go = co_await WindowRun::waitForPlayback(_weak, _run->view, _run->retryAt);
        _run->view->coolingDown = false;
        if (!go)
            co_return false;
        const ContextPtr s = WindowRunContext::currentFor(_weak, *_run->view);
        if (!s || s->maintenanceStopped())
            co_return false;
        _run->retryAt.reset();
        _run->span->uploadBytes.reset();
        pass.query = s->queryFor(_run->index);
        _run->diagnostic.reset();
        s->setPhase(*_run->view, WindowPhase::lookup);
        _client = s->sendContext().route.client;
        _track = s->material().has_value();
        _jobWaitMs = s->policy().count(policy::request::jobWaitMs);
        co_return true;
    }

    QCoro::Task<LookupResult> lookup(const WindowPass &pass) override
    {
        const auto looking = [client = *_client, query = pass.query, track = _track] {
            return lookupWindow(client, query, track);
        };
        co_return co_await _run->span->time(QStringLiteral("lookup"), looking);
    }

    bool lookedUp() override
    {
        if (const ContextPtr s = _weak.lock())
            s->serviceReached(true);
        return WindowRunContext::currentFor(_weak, *_run->view) != nullptr;
    }

    QCoro::Task<StepFlow> sendMaterial(WindowPass &pass, bool asrReady) override
    {
        const WindowViewPtr view = _run->view;
        if (!co_await letPlayheadGoFirst())
            co_return StepFlow::end;
        const SubmitResult submitted = co_await WindowMaterial::submit(_weak, _run, pass.query, asrReady);
        const ContextPtr s = _weak.lock();
        if (!s)
            co_return StepFlow::end;
        s->serviceReached(true);
        view->finishInitialAdmission();
        if (submitted.created) {
            // Counted even when the window moved on meanwhile: the service made the job all the same.
            pass.createdThisPass = true;
            s->jobCreated(_run->index);
        }
        if (!s->isCurrent(*view))
            co_return StepFlow::end;
        pass.jobKey = submitted.jobKey;
        co_return StepFlow::go;
    }

    std::optional<JobWaitOptions> beforeWait(const WindowPass &pass) override
    {
        const WindowViewPtr view = _run->view;
        const ContextPtr s = _weak.lock();
        if (!s || s->maintenanceStopped())
            return std::nullopt;
        s->setPhase(*view, WindowPhase::waiting);
        if (pass.jobKey != _run->lastJobKey) {
            // A retried pass that waits for the same job keeps its deadline.
            _run->lastJobKey = pass.jobKey;
            _run->deadline = _clock->monotonicMs() + _jobWaitMs;
        }
        JobWaitOptions options;
        options.deadline = _run->deadline;
        const WeakContext weak = _weak;
        // A reconnection ends the wait once (the poll is taken up again at once rather than after
        // the rest of a retry sleep that began while the service was out of reach).
        auto reconnectsSeen = std::make_shared<int64_t>(s->reconnects());
        options.isCancelled = [weak, view, reconnectsSeen] {
            const ContextPtr s = WindowRunContext::currentFor(weak, *view);
            if (!s || s->maintenanceStopped())
                return true;
            if (s->reconnects() == *reconnectsSeen)
                return false;
            *reconnectsSeen = s->reconnects();
            return true;
        };
        options.isRetryCancelled = [weak] {
            const ContextPtr s = weak.lock();
            return !s || !s->playing() || s->stopped();
        };
        options.onRateLimitCooldown = [run = _run](int64_t untilMs) {
            run->view->finishInitialAdmission();
            run->retryAt = untilMs;
        };
        options.rateLimitBudget = _run->budget;
        options.onServiceReached = [weak](bool reached) {
            if (const ContextPtr s = weak.lock())
                s->serviceReached(reached);
        };
        options.onJobSeen = [view] {
            // The service holds the job: whatever went wrong before is behind the window.
            view->retries = 0;
            view->retryCode.reset();
        };
        return options;
    }

    QCoro::Task<std::optional<Job>> waitForJob(QString jobKey, JobWaitOptions options) override
    {
        const auto waiting = [client = *_client, key = std::move(jobKey), options = std::move(options),
                              clock = _clock] { return vx::waitForJob(client, key, options, *clock); };
        co_return co_await _run->span->time(QStringLiteral("wait"), waiting);
    }

    bool waited(bool gotJob) override
    {
        const ContextPtr s = WindowRunContext::currentFor(_weak, *_run->view);
        return s && (gotJob || !s->stopped());
    }

    // The long poll gave up without a job (paused, or a rate-limit cool-down): wait for playback
    // and poll again.
    QCoro::Task<bool> waitAgain() override
    {
        // Awaited into a name: with the await inside the if's condition, g++ 12 never freed this
        // frame when the wait ended at once (the session already gone) and the run ended here.
        const bool playing = co_await WindowRun::waitForPlayback(_weak, _run->view, _run->retryAt);
        if (!playing)
            co_return false;
        _run->retryAt.reset();
        co_return true;
    }

    bool beforeSettle() override { return !_weak.expired(); }

    WindowDecision settled(const SettledJob &job, const WindowPass &pass) override
    {
        const ContextPtr s = _weak.lock();
        if (!s)
            return WindowDecision::end();
        const Next next = outcome(*s, job, pass.createdThisPass);
        if (next == Next::backoff) {
            _run->view->noteRetry(job.failureCode);
            _run->view->jobLost = false;
        }
        return decide(*s, next);
    }

    WindowDecision failed(const WindowFailure &failure, const WindowPass &pass) override
    {
        const ContextPtr s = _weak.lock();
        if (!s)
            return WindowDecision::end();
        const Next next = classify(*s, failure, pass.inLookup);
        if (next == Next::backoff) {
            _run->view->noteRetry(failure.api ? failure.api->code : QString::fromLatin1(kClientError));
            _run->view->jobLost = failure.api && failure.api->action() == RequestErrorAction::jobNotFound;
        }
        return decide(*s, next);
    }

    bool backedOff(bool slept) override
    {
        const std::optional<int64_t> since = std::exchange(_run->view->backoffSince, std::nullopt);
        const ContextPtr s = WindowRunContext::currentFor(_weak, *_run->view);
        if (!slept && !s)
            return false;
        // Woken by the service answering again: the outage is over, so a new failure backs off
        // from the shortest delay.
        if (s && since && s->reconnects() != *since)
            _run->passCounter = 0;
        else
            _run->passCounter += 1;
        return true;
    }

private:
    // The back-off sleeps the growing delay unless a cool-down already set when to go on; a pause
    // or a window change cuts it short.
    WindowDecision decide(WindowRunContext &s, Next next)
    {
        if (next == Next::end)
            return WindowDecision::end();
        if (next == Next::again)
            return WindowDecision::again();
        const WindowViewPtr view = _run->view;
        view->finishInitialAdmission();
        if (_run->retryAt)
            return WindowDecision::cooldown();
        const WeakContext weak = _weak;
        const int64_t since = s.reconnects();
        view->backoffSince = since;
        return WindowDecision::sleep(backoffDelay(_run->passCounter, s.policy()), [weak, view, since] {
            const ContextPtr c = WindowRunContext::currentFor(weak, *view);
            if (!c || !c->playing())
                return true;
            // The service answers again: the playhead's window goes at once, the other one as
            // soon as the playhead's is on its way.
            return c->reconnects() != since && !c->playheadWindowPending(*view);
        });
    }

    // Another window than the playhead's waits here while the playhead's window, retrying,
    // gets its material to the service first: the extractor serves one window at a time.
    QCoro::Task<bool> letPlayheadGoFirst()
    {
        while (true) {
            {
                const ContextPtr s = WindowRunContext::currentFor(_weak, *_run->view);
                if (!s)
                    co_return false;
                if (!s->playheadWindowPending(*_run->view))
                    co_return true;
            }
            co_await _clock->sleep(kPausedPollMs);
        }
    }

    // A job in a terminal status: keep its cues, or decide between retry and gap.
    Next outcome(WindowRunContext &s, const SettledJob &settled, bool createdThisPass)
    {
        RunState &run = *_run;
        const int64_t index = run.index;
        const Job &job = settled.job;
        s.markTerminal(job.jobKey);
        if (settled.finished) {
            s.jobSucceeded();
            run.view->cues = job.cues;
            s.saveOffline(index, job.cues);
            s.keepCues(index, job.cues);
            s.finish(run.view, job.status == JobStatus::done ? WindowPhase::ready : WindowPhase::noSpeech,
                     std::nullopt);
            return Next::end;
        }

        const std::optional<QString> &code = job.errorCode;
        if (countsAgainstSession(code))
            s.countFailure(job.jobKey + QLatin1Char(':')
                           + (job.updatedAt ? QString::number(*job.updatedAt) : QString()));
        if (!createdThisPass)
            run.staleOutcomes += 1;
        const RuntimePolicy &policy = s.policy();
        const int64_t windowAttempts = policy.count(policy::session::windowAttempts);
        const auto created = s.createdJobs().find(index);
        const bool retried = (settled.kind == JobFailureKind::transient || settled.kind == JobFailureKind::provider)
            && (created == s.createdJobs().end() ? 0 : created->second) < windowAttempts
            && s.failureCount() < policy.count(policy::session::sessionFailures) && run.staleOutcomes < windowAttempts;
        if (retried)
            return Next::backoff;

        recordScene(s, run.windowScene, std::make_exception_ptr(std::logic_error("terminal_job")),
                    scene_cause::kTerminalJob, settled.failureCode);
        s.reportWindow(index, settled.failureCode);
        s.finish(run.view, WindowPhase::gap, code);
        return Next::end;
    }

    Next classify(WindowRunContext &s, const WindowFailure &failure, bool inLookup)
    {
        switch (failure.kind) {
        case WindowFailureKind::service:
            return serviceFailure(s, failure, inLookup);
        case WindowFailureKind::stale:
            return Next::end;
        case WindowFailureKind::extractionCancelled:
            s.metrics().mark(QStringLiteral("extract_cancelled"), {{QStringLiteral("window"), qint64(_run->index)}});
            return Next::end;
        case WindowFailureKind::audioEnded:
        case WindowFailureKind::extraction:
            WindowMaterial::recoverExtraction(s, *_run, failure.error);
            return Next::end;
        case WindowFailureKind::admissionPaused:
            return Next::again;
        case WindowFailureKind::unexpected:
            break;
        }
        return unexpectedFailure(s, failure.error);
    }

    Next serviceFailure(WindowRunContext &s, const WindowFailure &failure, bool inLookup)
    {
        RunState &run = *_run;
        const VxApiException &error = *failure.api;
        const std::exception_ptr &raised = failure.error;
        const int64_t index = run.index;
        s.serviceReached(!serviceUnreachable(error));
        if (!s.isCurrent(*run.view))
            return Next::end;
        if (inLookup && s.useOffline(run.view, error))
            return Next::end;
        if (s.stopped())
            return Next::end;
        run.view->finishInitialAdmission();

        const auto retryMark = [&] {
            s.metrics().mark(QStringLiteral("window_retry"),
                             {{QStringLiteral("window"), qint64(index)},
                              {QStringLiteral("code"), error.code},
                              {QStringLiteral("detail"), error.detail ? QVariant(*error.detail) : QVariant()}});
        };
        if (error.code == QLatin1String(client_code::kJobWaitTimeout)) {
            recordScene(s, run.windowScene, raised, scene_cause::kTerminalRequest, error.code);
            s.failWindow(run.view, error.code);
            return Next::end;
        }
        const RequestErrorAction action = error.action();
        switch (action) {
        case RequestErrorAction::maintenance:
            s.stop(QString::fromLatin1(kStopMaintenance));
            s.failWindow(run.view, error.code);
            return Next::end;
        case RequestErrorAction::retry:
            if (failure.rateLimited) {
                const std::optional<microseconds> delay
                    = run.budget->take(error, backoffDelay(run.passCounter, s.policy()));
                if (!delay) {
                    recordScene(s, run.windowScene, raised, scene_cause::kTerminalRequest, error.code);
                    s.failWindow(run.view, error.code);
                    return Next::end;
                }
                run.retryAt = s.clock().monotonicMs() + ceilMs(*delay);
            }
            retryMark();
            return Next::backoff;
        case RequestErrorAction::jobNotFound:
            retryMark();
            return Next::backoff;
        case RequestErrorAction::gapRetryLimited:
        case RequestErrorAction::coverageRequired:
        case RequestErrorAction::reauthenticate:
        case RequestErrorAction::clientBug:
            break;
        }
        if (action != RequestErrorAction::reauthenticate)
            recordScene(s, run.windowScene, raised, scene_cause::kTerminalRequest, error.code);
        s.metrics().mark(QStringLiteral("window_error"),
                         {{QStringLiteral("window"), qint64(index)},
                          {QStringLiteral("code"), error.code},
                          {QStringLiteral("status"), qint64(error.status)}});
        s.failWindow(run.view, error.code);
        return Next::end;
    }

    Next unexpectedFailure(WindowRunContext &s, const std::exception_ptr &error)
    {
        RunState &run = *_run;
        const int64_t index = run.index;
        if (!s.isCurrent(*run.view) || s.stopped())
            return Next::end;
        run.view->finishInitialAdmission();
        // Paused playback explains most odd failures (a superseded send, a stalled source): wait
        // for it instead of counting.
        if (!s.playing())
            return Next::again;
        s.metrics().mark(QStringLiteral("window_error"),
                         {{QStringLiteral("window"), qint64(index)},
                          {QStringLiteral("code"), QString::fromLatin1(kClientError)},
                          {QStringLiteral("error"), errorTypeName(error)}});
        run.unexpectedFailures += 1;
        if (run.unexpectedFailures <= s.policy().count(policy::session::sessionFailures))
            return Next::backoff;

        if (s.failureScenes()) {
            if (run.diagnostic && run.audioScene) {
                SceneRecord details;
                details.failureCode = QStringLiteral("audio_extraction_failed");
                details.safeCauseCode = run.diagnostic->safeCauseCode;
                details.safeCauseMissing = run.diagnostic->safeCauseMissing;
                s.failureScenes()->record(run.audioScene, error, run.diagnostic->stageValue(), details);
            } else {
                recordScene(s, run.windowScene, error, scene_cause::kTerminalUnexpected,
                            QString::fromLatin1(kClientError));
            }
        }
        const std::optional<QString> code
            = isRouteDrainFailure(error) ? std::optional<QString>(QString::fromLatin1(kRouteDrainBlocked)) : std::nullopt;
        s.clientFailed(index, code, run.diagnostic ? &*run.diagnostic : nullptr, error);
        s.finish(run.view, WindowPhase::failed, QString::fromLatin1(kClientError));
        return Next::end;
    }

    WeakContext _weak;
    RunStatePtr _run;
    Clock *_clock;
    WindowTrace _trace;
    // Taken from the session at the start of every pass.
    std::optional<VxApiClient> _client;
    bool _track = false;
    int64_t _jobWaitMs = 0;
};

// The view, span and budget of a new run; none when the session is gone.
RunStatePtr startRun(const WeakContext &weak, int64_t index, bool isCurrent)
{
    const ContextPtr s = weak.lock();
    if (!s || s->disposed())
        return nullptr;
    const auto run = std::make_shared<RunState>();
    run->index = index;
    if (const auto &scenes = s->failureScenes()) {
        const QString attempt = s->attemptId();
        run->windowScene = scenes->begin(QString::fromLatin1(scene_op::kTranslationWindow), attempt, index * 30);
        run->audioScene = scenes->begin(QString::fromLatin1(scene_op::kAudioExtract), attempt, index * 30);
    }
    run->view = s->openWindow(index, isCurrent);
    run->span = s->measures().windowStarted(index);
    run->view->span = run->span;
    const RuntimePolicy &policy = s->policy();
    const int64_t attempts = policy.count(policy::session::windowAttempts);
    run->budget = std::make_shared<RateLimitBudget>();
    run->budget->maxTakes = attempts;
    run->budget->maxWait = policy.duration(policy::session::recoveryMs) * attempts;
    return run;
}

// Gives the session's run count back however the run ends.
struct ActiveRun {
    WeakContext session;
    WindowViewPtr view;
    ~ActiveRun()
    {
        view->running = false;
        view->backoffSince.reset();
        if (const ContextPtr s = session.lock())
            s->runEnded();
    }
};

} // namespace

QCoro::Task<bool> WindowRun::waitForPlayback(WeakContext weak, WindowViewPtr view, std::optional<int64_t> retryAt)
{
    while (true) {
        Clock *clock = nullptr;
        bool paused = false;
        microseconds remaining{0};
        {
            const ContextPtr s = WindowRunContext::currentFor(weak, *view);
            if (!s || s->stopped())
                co_return false;
            clock = &s->clock();
            paused = !s->playing() && !view->admitted;
            if (!paused) {
                remaining = retryAt ? std::chrono::milliseconds(*retryAt - clock->monotonicMs()) : microseconds(0);
                if (remaining < microseconds(1))
                    co_return true;
            }
        }
        if (paused) {
            co_await clock->sleep(kPausedPollMs);
            continue;
        }
        // Named before the co_await: g++ 12 destroys a closure made inside the awaited expression twice.
        const auto cutShort = [weak, view] {
            const ContextPtr s = WindowRunContext::currentFor(weak, *view);
            return !s || (!s->playing() && !view->admitted);
        };
        co_await cancellableRetrySleep(remaining, cutShort, *clock);
    }
}

QCoro::Task<void> WindowRun::run(WeakContext weak, int64_t index, bool isCurrent)
{
    const RunStatePtr run = startRun(weak, index, isCurrent);
    if (!run)
        co_return;
    const ActiveRun active{weak, run->view};
    std::shared_ptr<LiveWindow> host;
    if (const ContextPtr s = weak.lock())
        host = std::make_shared<LiveWindow>(weak, run, s->clock(), s->trace());
    if (!host)
        co_return;
    co_await runWindowPipeline(host);
}

} // namespace vx
