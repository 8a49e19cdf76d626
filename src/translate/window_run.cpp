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

} // namespace

class WindowRunSteps {
public:
    // A job in a terminal status: keep its cues, or decide between retry and gap.
    static Next outcome(TranslationSession &s, RunState &run, const Job &job, bool createdThisPass)
    {
        const int64_t index = run.index;
        s._in.routeGate->markTerminal(s._routeTicket, job.jobKey);
        if (job.status == JobStatus::done || job.status == JobStatus::noSpeech) {
            s._failureCount = 0;
            run.view->cues = job.cues;
            if (const auto key = s._offlineKey())
                s._in.offline->save(*key, index, job.cues);
            s._keepCues(index, job.cues);
            s._finish(index, run.view, job.status == JobStatus::done ? WindowPhase::ready : WindowPhase::noSpeech);
            return Next::end;
        }

        const std::optional<QString> &code = job.errorCode;
        const JobFailureKind kind = classifyJobFailure(code);
        if (countsAgainstSession(code)) {
            const QString key = job.jobKey + QLatin1Char(':')
                + (job.updatedAt ? QString::number(*job.updatedAt) : QString());
            if (s._countedFailures.insert(key).second)
                s._failureCount += 1;
        }
        if (!createdThisPass)
            run.staleOutcomes += 1;
        const RuntimePolicy &policy = s.policy();
        const int64_t windowAttempts = policy.count(policy::session::windowAttempts);
        const auto created = s._createdJobs.find(index);
        const bool retried = (kind == JobFailureKind::transient || kind == JobFailureKind::provider)
            && (created == s._createdJobs.end() ? 0 : created->second) < windowAttempts
            && s._failureCount < policy.count(policy::session::sessionFailures)
            && run.staleOutcomes < windowAttempts;
        if (retried)
            return Next::backoff;

        const QString failureCode = code.value_or(QString::fromLatin1(kJobFailed));
        recordScene(s, run.windowScene, std::make_exception_ptr(std::logic_error("terminal_job")),
                    scene_cause::kTerminalJob, failureCode);
        s._reportWindow(index, failureCode);
        s._finish(index, run.view, WindowPhase::gap, code);
        return Next::end;
    }

    static Next serviceFailure(TranslationSession &s, RunState &run, const VxApiException &error,
                               const std::exception_ptr &raised, bool inLookup)
    {
        const int64_t index = run.index;
        if (!s._alive(*run.view, index))
            return Next::end;
        if (inLookup && s._useOffline(run.view, index, error))
            return Next::end;
        if (s._stopped)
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
            s._failWindow(index, run.view, error.code);
            return Next::end;
        }
        const RequestErrorAction action = error.action();
        switch (action) {
        case RequestErrorAction::maintenance:
            s._stop(QString::fromLatin1(kStopMaintenance));
            s._failWindow(index, run.view, error.code);
            return Next::end;
        case RequestErrorAction::retry:
            if (error.status == 429 && error.code == QLatin1String(kRateLimited)) {
                const std::optional<microseconds> delay =
                    run.budget->take(error, backoffDelay(run.passCounter, s.policy()));
                if (!delay) {
                    recordScene(s, run.windowScene, raised, scene_cause::kTerminalRequest, error.code);
                    s._failWindow(index, run.view, error.code);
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
        s.metrics().mark(QStringLiteral("window_error"), {{QStringLiteral("window"), qint64(index)},
                                                          {QStringLiteral("code"), error.code},
                                                          {QStringLiteral("status"), qint64(error.status)}});
        s._failWindow(index, run.view, error.code);
        return Next::end;
    }

    static Next unexpectedFailure(TranslationSession &s, RunState &run, const std::exception_ptr &error)
    {
        const int64_t index = run.index;
        if (!s._alive(*run.view, index) || s._stopped)
            return Next::end;
        run.view->finishInitialAdmission();
        // Paused playback explains most odd failures (a superseded send, a stalled source): wait
        // for it instead of counting.
        if (!s._playing)
            return Next::again;
        s.metrics().mark(QStringLiteral("window_error"), {{QStringLiteral("window"), qint64(index)},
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
        if (!s._disposed) {
            const std::optional<QString> code =
                isRouteDrainFailure(error) ? std::optional<QString>(QString::fromLatin1(kRouteDrainBlocked)) : std::nullopt;
            s._in.attempt->clientFailed(index, code, run.diagnostic ? &*run.diagnostic : nullptr, error);
        }
        s._finish(index, run.view, WindowPhase::failed, QString::fromLatin1(kClientError));
        return Next::end;
    }

    static Next failure(TranslationSession &s, RunState &run, const std::exception_ptr &error, bool inLookup)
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
};

QCoro::Task<bool> WindowRun::waitForPlayback(std::weak_ptr<TranslationSession> weak, WindowViewPtr view,
                                             int64_t index, std::optional<int64_t> retryAt)
{
    while (true) {
        Clock *clock = nullptr;
        bool paused = false;
        microseconds remaining{0};
        {
            const SessionPtr s = weak.lock();
            if (!s || !s->_alive(*view, index) || s->_stopReason == QLatin1String(kStopMaintenance) || s->_stopped)
                co_return false;
            clock = &s->clock();
            paused = !s->_playing && !view->admitted;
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
        const auto cutShort = [weak, view, index] {
            const SessionPtr s = weak.lock();
            return !s || !s->_alive(*view, index) || (!s->_playing && !view->admitted);
        };
        co_await cancellableRetrySleep(remaining, cutShort, *clock);
    }
}

QCoro::Task<void> WindowRun::run(std::weak_ptr<TranslationSession> weak, int64_t index, bool isCurrent)
{
    const auto run = std::make_shared<RunState>();
    run->index = index;
    {
        const SessionPtr s = weak.lock();
        if (!s || s->_disposed)
            co_return;
        if (const auto &scenes = s->failureScenes()) {
            const QString attempt = s->_in.attempt->id();
            run->windowScene = scenes->begin(QString::fromLatin1(scene_op::kTranslationWindow), attempt, index * 30);
            run->audioScene = scenes->begin(QString::fromLatin1(scene_op::kAudioExtract), attempt, index * 30);
        }
        run->view = std::make_shared<WindowView>(index, isCurrent, s->clock());
        s->_windows[index] = run->view;
        run->span = s->metrics().windowStarted(index);
        run->view->span = run->span;
        const RuntimePolicy &policy = s->policy();
        const int64_t attempts = policy.count(policy::session::windowAttempts);
        run->budget = std::make_shared<RateLimitBudget>();
        run->budget->maxTakes = attempts;
        run->budget->maxWait = policy.duration(policy::session::recoveryMs) * attempts;
        s->_activeRuns += 1;
    }
    struct Active {
        std::weak_ptr<TranslationSession> session;
        ~Active()
        {
            if (const SessionPtr s = session.lock())
                s->_activeRuns -= 1;
        }
    } active{weak};

    const WindowViewPtr view = run->view;
    while (true) {
        if (!co_await waitForPlayback(weak, view, index, run->retryAt))
            co_return;

        std::optional<VxApiClient> client;
        Clock *clock = nullptr;
        WindowQuery query;
        bool track = false;
        int64_t jobWaitMs = 0;
        {
            const SessionPtr s = weak.lock();
            if (!s || s->_stopReason == QLatin1String(kStopMaintenance) || !s->_alive(*view, index))
                co_return;
            run->retryAt.reset();
            run->span->uploadBytes.reset();
            query = s->_queryFor(index);
            run->diagnostic.reset();
            s->_setPhase(*view, WindowPhase::lookup);
            client = s->_in.client;
            clock = &s->clock();
            track = s->_in.material.has_value();
            jobWaitMs = s->policy().count(policy::request::jobWaitMs);
        }

        bool inLookup = true;
        bool createdThisPass = false;
        std::optional<Job> terminal;
        std::exception_ptr error;
        try {
            const auto looking = [client = *client, query, track] {
                return track ? lookupTrackWindow(client, query) : lookupAudioWindow(client, query);
            };
            const LookupResult found = co_await run->span->time(QStringLiteral("lookup"), looking);
            inLookup = false;
            {
                const SessionPtr s = weak.lock();
                if (!s || !s->_alive(*view, index))
                    co_return;
            }

            std::optional<QString> jobKey;
            if (!found.job) {
                const SubmitResult submitted = co_await WindowMaterial::submit(weak, run, query, found.asrReady);
                const SessionPtr s = weak.lock();
                if (!s)
                    co_return;
                view->finishInitialAdmission();
                if (submitted.created) {
                    createdThisPass = true;
                    s->_createdJobs[index] += 1;
                    if (!s->_disposed)
                        s->_in.attempt->windowCreated(index);
                }
                if (!s->_alive(*view, index))
                    co_return;
                jobKey = submitted.jobKey;
            } else if (!isTerminal(found.job->status)) {
                jobKey = found.job->jobKey;
            } else {
                terminal = found.job;
            }

            if (jobKey) {
                {
                    const SessionPtr s = weak.lock();
                    if (!s || s->_stopReason == QLatin1String(kStopMaintenance))
                        co_return;
                    s->_setPhase(*view, WindowPhase::waiting);
                    if (jobKey != run->lastJobKey) {
                        run->lastJobKey = jobKey;
                        run->deadline = clock->monotonicMs() + jobWaitMs;
                    }
                }
                JobWaitOptions options;
                options.deadline = run->deadline;
                options.isCancelled = [weak, view, index] {
                    const SessionPtr s = weak.lock();
                    return !s || !s->_alive(*view, index) || s->_stopReason == QLatin1String(kStopMaintenance);
                };
                options.isRetryCancelled = [weak] {
                    const SessionPtr s = weak.lock();
                    return !s || !s->_playing || s->_stopped;
                };
                options.onRateLimitCooldown = [run](int64_t untilMs) {
                    run->view->finishInitialAdmission();
                    run->retryAt = untilMs;
                };
                options.rateLimitBudget = run->budget;
                const auto waiting = [client = *client, key = *jobKey, options, clock] {
                    return waitForJob(client, key, options, *clock);
                };
                while (true) {
                    std::optional<Job> job = co_await run->span->time(QStringLiteral("wait"), waiting);
                    {
                        const SessionPtr s = weak.lock();
                        if (!s || !s->_alive(*view, index))
                            co_return;
                        if (!job && s->_stopped)
                            co_return;
                    }
                    if (job) {
                        terminal = std::move(job);
                        break;
                    }
                    if (!co_await waitForPlayback(weak, view, index, run->retryAt))
                        co_return;
                    run->retryAt.reset();
                }
            }
        } catch (...) {
            error = std::current_exception();
        }

        Next next = Next::end;
        {
            const SessionPtr s = weak.lock();
            if (!s)
                co_return;
            if (error)
                next = WindowRunSteps::failure(*s, *run, error, inLookup);
            else if (terminal)
                next = WindowRunSteps::outcome(*s, *run, *terminal, createdThisPass);
        }
        if (next == Next::end)
            co_return;
        if (next == Next::backoff) {
            microseconds delay{0};
            {
                const SessionPtr s = weak.lock();
                if (!s)
                    co_return;
                view->finishInitialAdmission();
                if (!run->retryAt)
                    delay = backoffDelay(run->passCounter, s->policy());
            }
            if (!run->retryAt) {
                const auto cutShort = [weak, view, index] {
                    const SessionPtr s = weak.lock();
                    return !s || !s->_alive(*view, index) || !s->_playing;
                };
                const bool slept = co_await cancellableRetrySleep(delay, cutShort, *clock);
                if (!slept) {
                    const SessionPtr s = weak.lock();
                    if (!s || !s->_alive(*view, index))
                        co_return;
                }
            }
            run->passCounter += 1;
        }
    }
}

} // namespace vx
