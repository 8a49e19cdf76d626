#include "src/translate/window_run.h"

#include "protocol/job_wait.h"
#include "protocol/window_jobs.h"
#include "src/store/offline_captions.h"
#include "src/translate/route_gate.h"
#include "src/translate/window_material.h"

#include <chrono>
#include <stdexcept>
#include <utility>

namespace vx {

namespace {

using SessionPtr = std::shared_ptr<TranslationSession>;
using std::chrono::microseconds;

constexpr int64_t kPausedPollMs = 50;
constexpr char kRateLimited[] = "rate_limited";
constexpr char kJobFailed[] = "job_failed";
constexpr char kClientError[] = "client_error";
constexpr char kRouteDrainBlocked[] = "route_drain_blocked";

// Job failures that say nothing about the session's health.
bool countsAgainstSession(const std::optional<QString> &code)
{
    return !(code == QLatin1String("superseded") || code == QLatin1String("queue_expired")
             || code == QLatin1String("asr_exact_zero_input"));
}

int64_t ceilMs(microseconds delay)
{
    return (delay.count() + 999) / 1000;
}

// What a pass leads to.
enum class Next {
    end,     // the run is over (finished, failed, or ended quietly)
    backoff, // sleep the back-off (unless a cool-down is set), then the next pass
    again,   // the next pass at once, the back-off counter unchanged
};

void recordScene(TranslationSession &session, const std::shared_ptr<FailureScene> &scene, std::exception_ptr error,
                 const char *cause, QString failureCode)
{
    if (!session.failureScenes() || !scene)
        return;
    SceneRecord details;
    details.failureCode = std::move(failureCode);
    session.failureScenes()->record(scene, std::move(error), QString::fromLatin1(cause), details);
}

// A job in a terminal status: keep its cues, or decide between retry and gap.
Next outcome(TranslationSession &s, RunState &run, const Job &job, bool createdThisPass)
{
    const int64_t index = run.index;
    s.markTerminal(job.jobKey);
    if (job.status == JobStatus::done || job.status == JobStatus::noSpeech) {
        s.jobSucceeded();
        run.view->cues = job.cues;
        s.saveOffline(index, job.cues);
        s.keepCues(index, job.cues);
        s.finish(run.view, job.status == JobStatus::done ? WindowPhase::ready : WindowPhase::noSpeech);
        return Next::end;
    }

    const std::optional<QString> &code = job.errorCode;
    const JobFailureKind kind = classifyJobFailure(code);
    if (countsAgainstSession(code))
        s.countFailure(job.jobKey + QLatin1Char(':') + (job.updatedAt ? QString::number(*job.updatedAt) : QString()));
    if (!createdThisPass)
        run.staleOutcomes += 1;
    const RuntimePolicy &policy = s.policy();
    const int64_t windowAttempts = policy.count(policy::session::windowAttempts);
    const auto created = s.createdJobs().find(index);
    const bool retried = (kind == JobFailureKind::transient || kind == JobFailureKind::provider)
        && (created == s.createdJobs().end() ? 0 : created->second) < windowAttempts
        && s.failureCount() < policy.count(policy::session::sessionFailures) && run.staleOutcomes < windowAttempts;
    if (retried)
        return Next::backoff;

    const QString failureCode = code.value_or(QString::fromLatin1(kJobFailed));
    recordScene(s, run.windowScene, std::make_exception_ptr(std::logic_error("terminal_job")),
                scene_cause::kTerminalJob, failureCode);
    s.reportWindow(index, failureCode);
    s.finish(run.view, WindowPhase::gap, code);
    return Next::end;
}

Next serviceFailure(TranslationSession &s, RunState &run, const VxApiException &error, const std::exception_ptr &raised,
                    bool inLookup)
{
    const int64_t index = run.index;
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
        if (error.status == 429 && error.code == QLatin1String(kRateLimited)) {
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

Next unexpectedFailure(TranslationSession &s, RunState &run, const std::exception_ptr &error)
{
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
            recordScene(s, run.windowScene, error, scene_cause::kTerminalUnexpected, QString::fromLatin1(kClientError));
        }
    }
    const std::optional<QString> code
        = isRouteDrainFailure(error) ? std::optional<QString>(QString::fromLatin1(kRouteDrainBlocked)) : std::nullopt;
    s.clientFailed(index, code, run.diagnostic ? &*run.diagnostic : nullptr, error);
    s.finish(run.view, WindowPhase::failed, QString::fromLatin1(kClientError));
    return Next::end;
}

Next failure(TranslationSession &s, RunState &run, const std::exception_ptr &error, bool inLookup)
{
    try {
        std::rethrow_exception(error);
    } catch (const VxApiException &api) {
        return serviceFailure(s, run, api, error, inLookup);
    } catch (const StaleVodOperation &) {
        return Next::end;
    } catch (const AudioExtractionCancelled &) {
        s.metrics().mark(QStringLiteral("extract_cancelled"), {{QStringLiteral("window"), qint64(run.index)}});
        return Next::end;
    } catch (const AudioExtractionException &) {
        WindowMaterial::recoverExtraction(s, run, error);
        return Next::end;
    } catch (const InitialAdmissionPaused &) {
        return Next::again;
    } catch (...) {
        return unexpectedFailure(s, run, error);
    }
}

// What one pass learns, step by step.
struct Pass {
    Clock *clock = nullptr;
    std::optional<VxApiClient> client;
    WindowQuery query;
    bool track = false;
    int64_t jobWaitMs = 0;
    bool inLookup = true;
    bool createdThisPass = false;
    std::optional<QString> jobKey; // a job to wait for
    std::optional<Job> terminal; // a job that has ended
    std::exception_ptr error;
};

// The view, span and budget of a new run; none when the session is gone.
RunStatePtr startRun(const std::weak_ptr<TranslationSession> &weak, int64_t index, bool isCurrent)
{
    const SessionPtr s = weak.lock();
    if (!s || s->disposed())
        return nullptr;
    const auto run = std::make_shared<RunState>();
    run->index = index;
    if (const auto &scenes = s->failureScenes()) {
        const QString attempt = s->attempt()->id();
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

// Resets what a pass starts without and takes what it needs from the session; false when the
// run must end.
bool beginPass(const std::weak_ptr<TranslationSession> &weak, RunState &run, Pass &pass)
{
    const SessionPtr s = TranslationSession::currentFor(weak, *run.view);
    if (!s || s->maintenanceStopped())
        return false;
    run.retryAt.reset();
    run.span->uploadBytes.reset();
    pass.query = s->queryFor(run.index);
    run.diagnostic.reset();
    s->setPhase(*run.view, WindowPhase::lookup);
    pass.client = s->inputs().client;
    pass.clock = &s->clock();
    pass.track = s->material().has_value();
    pass.jobWaitMs = s->policy().count(policy::request::jobWaitMs);
    return true;
}

// The lookup step: the job the service holds for the window, or the one its material makes when
// it holds none. False when the run ends quietly.
QCoro::Task<bool> lookupStep(std::weak_ptr<TranslationSession> weak, RunStatePtr run, Pass &pass)
{
    const WindowViewPtr view = run->view;
    const auto looking = [client = *pass.client, query = pass.query, track = pass.track] {
        return track ? lookupTrackWindow(client, query) : lookupAudioWindow(client, query);
    };
    const LookupResult found = co_await run->span->time(QStringLiteral("lookup"), looking);
    pass.inLookup = false;
    if (!TranslationSession::currentFor(weak, *view))
        co_return false;

    if (found.job) {
        if (isTerminal(found.job->status))
            pass.terminal = found.job;
        else
            pass.jobKey = found.job->jobKey;
        co_return true;
    }
    const SubmitResult submitted = co_await WindowMaterial::submit(weak, run, pass.query, found.asrReady);
    const SessionPtr s = weak.lock();
    if (!s)
        co_return false;
    view->finishInitialAdmission();
    if (submitted.created) {
        // Counted even when the window moved on meanwhile: the service made the job all the same.
        pass.createdThisPass = true;
        s->jobCreated(run->index);
    }
    if (!s->isCurrent(*view))
        co_return false;
    pass.jobKey = submitted.jobKey;
    co_return true;
}

// The wait step: long-polls the job until it ends, pausing with playback in between. False when
// the run ends quietly.
QCoro::Task<bool> waitStep(std::weak_ptr<TranslationSession> weak, RunStatePtr run, Pass &pass)
{
    const WindowViewPtr view = run->view;
    Clock *clock = pass.clock;
    {
        const SessionPtr s = weak.lock();
        if (!s || s->maintenanceStopped())
            co_return false;
        s->setPhase(*view, WindowPhase::waiting);
        if (pass.jobKey != run->lastJobKey) {
            run->lastJobKey = pass.jobKey;
            run->deadline = clock->monotonicMs() + pass.jobWaitMs;
        }
    }
    JobWaitOptions options;
    options.deadline = run->deadline;
    options.isCancelled = [weak, view] {
        const SessionPtr s = TranslationSession::currentFor(weak, *view);
        return !s || s->maintenanceStopped();
    };
    options.isRetryCancelled = [weak] {
        const SessionPtr s = weak.lock();
        return !s || !s->playing() || s->stopped();
    };
    options.onRateLimitCooldown = [run](int64_t untilMs) {
        run->view->finishInitialAdmission();
        run->retryAt = untilMs;
    };
    options.rateLimitBudget = run->budget;
    const auto waiting = [client = *pass.client, key = *pass.jobKey, options, clock] {
        return waitForJob(client, key, options, *clock);
    };
    while (true) {
        std::optional<Job> job = co_await run->span->time(QStringLiteral("wait"), waiting);
        {
            const SessionPtr s = TranslationSession::currentFor(weak, *view);
            if (!s || (!job && s->stopped()))
                co_return false;
        }
        if (job) {
            pass.terminal = std::move(job);
            co_return true;
        }
        if (!co_await WindowRun::waitForPlayback(weak, view, run->retryAt))
            co_return false;
        run->retryAt.reset();
    }
}

// What the pass leads to, once its steps are done.
Next settle(const std::weak_ptr<TranslationSession> &weak, RunState &run, const Pass &pass)
{
    const SessionPtr s = weak.lock();
    if (!s)
        return Next::end;
    if (pass.error)
        return failure(*s, run, pass.error, pass.inLookup);
    if (pass.terminal)
        return outcome(*s, run, *pass.terminal, pass.createdThisPass);
    return Next::end;
}

// The back-off step: sleeps the growing delay unless a cool-down already set when to go on; a
// pause or a window change cuts it short. False when the run must end.
QCoro::Task<bool> backoffStep(std::weak_ptr<TranslationSession> weak, RunStatePtr run, Clock &clock)
{
    const WindowViewPtr view = run->view;
    microseconds delay{0};
    {
        const SessionPtr s = weak.lock();
        if (!s)
            co_return false;
        view->finishInitialAdmission();
        if (!run->retryAt)
            delay = backoffDelay(run->passCounter, s->policy());
    }
    if (!run->retryAt) {
        const auto cutShort = [weak, view] {
            const SessionPtr s = TranslationSession::currentFor(weak, *view);
            return !s || !s->playing();
        };
        const bool slept = co_await cancellableRetrySleep(delay, cutShort, clock);
        if (!slept && !TranslationSession::currentFor(weak, *view))
            co_return false;
    }
    run->passCounter += 1;
    co_return true;
}

// Gives the session's run count back however the run ends.
struct ActiveRun {
    std::weak_ptr<TranslationSession> session;
    ~ActiveRun()
    {
        if (const SessionPtr s = session.lock())
            s->runEnded();
    }
};

} // namespace

QCoro::Task<bool> WindowRun::waitForPlayback(std::weak_ptr<TranslationSession> weak, WindowViewPtr view,
                                             std::optional<int64_t> retryAt)
{
    while (true) {
        Clock *clock = nullptr;
        bool paused = false;
        microseconds remaining{0};
        {
            const SessionPtr s = TranslationSession::currentFor(weak, *view);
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
            const SessionPtr s = TranslationSession::currentFor(weak, *view);
            return !s || (!s->playing() && !view->admitted);
        };
        co_await cancellableRetrySleep(remaining, cutShort, *clock);
    }
}

QCoro::Task<void> WindowRun::run(std::weak_ptr<TranslationSession> weak, int64_t index, bool isCurrent)
{
    const RunStatePtr run = startRun(weak, index, isCurrent);
    if (!run)
        co_return;
    const ActiveRun active{weak};

    while (true) {
        if (!co_await waitForPlayback(weak, run->view, run->retryAt))
            co_return;
        Pass pass;
        if (!beginPass(weak, *run, pass))
            co_return;
        try {
            if (!co_await lookupStep(weak, run, pass))
                co_return;
            if (pass.jobKey && !co_await waitStep(weak, run, pass))
                co_return;
        } catch (...) {
            pass.error = std::current_exception();
        }
        const Next next = settle(weak, *run, pass);
        if (next == Next::end)
            co_return;
        if (next == Next::backoff && !co_await backoffStep(weak, run, *pass.clock))
            co_return;
    }
}

} // namespace vx
