// One window of a whole-video preparation on the shared window pipeline: the preparer's side of
// every pass (its flags, the window's stored retries and cool-downs, the serial material chain,
// yielding to playback) and what its failures lead to.
#include "src/translate/whole_video_preparer.h"

#include "base/spawn.h"
#include "protocol/window_grid.h"
#include "src/audio/extract_progress.h"
#include "src/store/offline_captions.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace vx {

namespace {

using std::chrono::microseconds;
using PreparerPtr = std::shared_ptr<WholeVideoPreparer>;

// Completes `out` once `future` completes; whichever of several forwarders comes first wins.
QCoro::Task<void> forwardCompletion(CompleterFuture<void> future, Completer<void> out)
{
    // Takes its completer by value, so both forwarders in yieldToPlayback() finish the same one.
    // The loser stays suspended until its own future completes and then completes it a second
    // time.
    co_await future;
    out.complete();
}

} // namespace

// State that has to outlive one run of a window sits in the preparer's maps, keyed by window:
// transient count, budget, cool-down, job deadlines, submit count. The extraction count and the
// skip flag live here and start afresh with each new host.
class WholeVideoPreparer::Window final : public WindowPipelineHost {
public:
    Window(PreparerPtr preparer, int64_t window) : _p(std::move(preparer)), _window(window)
    {
        WholeVideoPreparer &p = *_p;
        // Without a scene store the pointer stays null and is passed to recordScene() like that.
        if (p._config.failureScenes)
            _scene = p._config.failureScenes->begin(QString::fromLatin1(kWholeVideoSceneOp), QString(), window * 30);
        _query = WindowQuery{p._config.mediaId, windowRange(window, p._config.duration), p._config.duration,
                             p._config.tgtLang, p._config.srcLang};
        // Looked up with count() so that merely starting a window adds no entry to the map.
        _transient = p._transient.count(window) ? p._transient[window] : 0;
        std::shared_ptr<RateLimitBudget> &budget = p._budgets[window];
        // A reference into the map, so filling it here also stores the budget for later runs of
        // the window. One take fewer than the transient limit is granted: a limit of 5 gives 4
        // takes, and a limit of 0 is held at 0 instead of going negative.
        if (!budget) {
            budget = std::make_shared<RateLimitBudget>();
            budget->maxTakes = std::max<int64_t>(p._transientLimit - 1, 0);
        }
        _budget = budget;
        // Shared with the extraction's failure sink, which writes the diagnostic that the failure
        // handlers below read.
        _diagnostic = std::make_shared<std::optional<ExtractDiagnostic>>();
        _jobWaitMs = p._config.policy.count(policy::request::jobWaitMs);
    }

    int64_t window() const override { return _window; }
    Clock &clock() const override { return _p->clock(); }
    const WindowTrace &trace() const override { return _p->_config.trace; }

    QCoro::Task<bool> beginPass(WindowPass &pass) override
    {
        WholeVideoPreparer &p = *_p;
        // The flags are tested at the start of each pass, so a window between two turns notices a
        // pause or stop here at the latest.
        if (p._disposed || p._pauseRequested || p._stopping)
            co_return false;
        // Left behind by serviceFailure() when a pause was already under way. The code is copied
        // before the erase, which would invalidate the iterator, and the erase makes the entry
        // stop one run and not the one after it.
        if (const auto terminal = p._terminalErrors.find(_window); terminal != p._terminalErrors.end()) {
            const QString code = terminal->second;
            p._terminalErrors.erase(terminal);
            p.recordScene(_scene, std::make_exception_ptr(std::runtime_error(code.toStdString())),
                          scene_cause::kTerminalRequest, code);
            p.stop(code, WholeVideoStop::network);
            co_return false;
        }
        // Comes before the version is read, so audio work that playback did during the cool-down
        // does not count as a change since the lookup.
        if (!co_await p.waitCooldown(_window))
            co_return false;
        _version = p._config.audioGate->version();
        pass.query = _query;
        pass.skipLookup = _skipLookup;
        co_return true;
    }

    QCoro::Task<LookupResult> lookup(const WindowPass &pass) override
    {
        co_return co_await _p->_config.ops.lookup(pass.query);
    }

    bool lookedUp() override { return true; }

    QCoro::Task<StepFlow> sendMaterial(WindowPass &pass, bool) override
    {
        WholeVideoPreparer *p = _p.get();
        const auto step = [p, window = _window, query = pass.query, skip = _skipLookup, version = _version,
                           diagnostic = _diagnostic] {
            return p->materialStep(window, query, skip, version, diagnostic);
        };
        const MaterialResult material = co_await p->_materialChain.run(step);
        // Tested first because a yielded result carries no job key either; the other way round a
        // yield would end the lane instead of restarting it.
        if (material.yielded)
            co_return StepFlow::restart;
        // No key without a yield means that the step found the preparation cancelled.
        if (!material.jobKey)
            co_return StepFlow::end;
        pass.jobKey = material.jobKey;
        co_return StepFlow::go;
    }

    // Gives the wait its limits. The deadline is fixed when a job key is first seen: a job first
    // waited for at 10000 ms with a wait of 60000 ms keeps 70000, even if a resubmission names it
    // again at 30000.
    std::optional<JobWaitOptions> beforeWait(const WindowPass &pass) override
    {
        WholeVideoPreparer &p = *_p;
        if (p._disposed || p.maintenanceStopping())
            return std::nullopt;
        // Kept across resubmissions that name the same job.
        const int64_t deadline
            = p._jobDeadlines.try_emplace(*pass.jobKey, p.clock().monotonicMs() + _jobWaitMs).first->second;
        JobWaitOptions options;
        options.deadline = deadline;
        // The callbacks hold the preparer weakly, so wait options that are kept somewhere do not
        // keep it alive. A preparer that is gone counts as cancelled.
        const std::weak_ptr<WholeVideoPreparer> weak = _p;
        options.isCancelled = [weak] {
            const auto p = weak.lock();
            return !p || p->_disposed || p->maintenanceStopping();
        };
        // A different test from isCancelled, which ignores a plain pause: that one reacts to
        // disposal and a maintenance stop.
        options.isRetryCancelled = p.cancelTest();
        options.rateLimitBudget = _budget;
        // An absolute time on the preparer's clock, which waitCooldown() compares with
        // monotonicMs() at the start of the next pass.
        options.onRateLimitCooldown = [weak, window = _window](int64_t untilMs) {
            if (const auto p = weak.lock())
                p->_cooldownUntil[window] = untilMs;
        };
        return options;
    }

    QCoro::Task<std::optional<Job>> waitForJob(QString jobKey, JobWaitOptions options) override
    {
        co_return co_await _p->_config.ops.wait(std::move(jobKey), std::move(options));
    }

    // A wait that comes back empty was cancelled: the lane ends.
    bool waited(bool gotJob) override { return gotJob; }
    QCoro::Task<bool> waitAgain() override { co_return false; }
    // Refuses on disposal alone, so a job that arrives while a pause or stop is under way can
    // still be recorded.
    bool beforeSettle() override { return !_p->_disposed; }

    // A finished job closes the window, a transient failure is retried after a delay, and other
    // failures are resubmitted at once until the submit limit leaves a gap.
    WindowDecision settled(const SettledJob &job, const WindowPass &) override
    {
        WholeVideoPreparer &p = *_p;
        if (job.finished) {
            if (p._config.offline)
                p._config.offline->save(p.offlineKey(), _window, job.job.cues);
            // Finished with a status other than done means the window is kept as one without
            // speech.
            p.markWindow(_window, job.job.status == JobStatus::done ? PreparedWindow::done : PreparedWindow::noSpeech);
            return WindowDecision::end(true);
        }
        const auto terminalJob = [] { return std::make_exception_ptr(std::runtime_error("terminal_job")); };
        if (job.kind == JobFailureKind::transient) {
            _transient += 1;
            p._transient[_window] = _transient;
            // The count is raised first and compared with greater-than, so a limit of 3 allows
            // three retries and the fourth transient failure stops the whole preparation.
            if (_transient > p._transientLimit) {
                p.recordScene(_scene, terminalJob(), scene_cause::kTerminalJob, job.failureCode);
                p.stop(job.failureCode, WholeVideoStop::network);
                return WindowDecision::end();
            }
            // Besides skipping the lookup, this makes materialStep() ignore a changed gate
            // version, which would otherwise send the pass back to a lookup.
            _skipLookup = true;
            return WindowDecision::sleep(p.retryDelay(_transient), p.cancelTest());
        }
        // Counted by materialStep() once a submit has returned. With a limit of 2, the first
        // failed job leaves 1 and is sent again, and the second leaves 2 and becomes a gap.
        const int64_t submits = p._submits.count(_window) ? p._submits[_window] : 0;
        if (submits < p._windowAttemptLimit) {
            _skipLookup = true;
            return WindowDecision::again();
        }
        p.recordScene(_scene, terminalJob(), scene_cause::kTerminalJob, job.failureCode);
        p.markWindow(_window, PreparedWindow::gap);
        return WindowDecision::end(true);
    }

    WindowDecision failed(const WindowFailure &failure, const WindowPass &) override
    {
        // Where the handling goes on with the window, the next turn starts with a lookup.
        _skipLookup = false;
        switch (failure.kind) {
        case WindowFailureKind::service:
            return serviceFailure(failure);
        case WindowFailureKind::extractionCancelled:
            // A cancelled extraction is no failure of the window: nothing is counted, recorded or
            // marked.
            return WindowDecision::end();
        case WindowFailureKind::audioEnded:
            // Once the end of the audio is known, further windows that run past it add no scene.
            // The test has to precede the audioEnded() call below, which hands over that position.
            if (!_p->_audioEnd)
                _p->recordScene(_scene, failure.error, scene_cause::kTerminalExtract,
                                QString::fromLatin1(whole_video_code::kAudioExtractionFailed), diagnostic());
            _p->audioEnded(_window, *failure.audioEndedAt);
            return WindowDecision::end(true);
        case WindowFailureKind::extraction:
            return extractionFailure(failure);
        case WindowFailureKind::stale:
        case WindowFailureKind::admissionPaused:
        case WindowFailureKind::unexpected:
            break;
        }
        return unexpectedFailure(failure);
    }

    bool backedOff(bool slept) override { return slept; }

private:
    // Points into the shared optional, so it holds until materialStep() resets that for the next
    // extraction.
    const ExtractDiagnostic *diagnostic() const { return *_diagnostic ? &**_diagnostic : nullptr; }

    WindowDecision serviceFailure(const WindowFailure &failure)
    {
        WholeVideoPreparer &p = *_p;
        // Failures of kind service must carry the API error; it is dereferenced unchecked.
        const VxApiException &api = *failure.api;
        if (p._disposed || p._stopping)
            return WindowDecision::end();
        // A pause leaves no time to wait, so a rate limit is written down for the next start
        // instead: the raised count, the cool-down and, if the allowance is used up, the terminal
        // code. With a limit of 3, a second failure that the budget allows is just remembered,
        // while a third stores the code for beginPass(). Other errors leave no trace.
        if (p._pauseRequested) {
            if (failure.rateLimited) {
                const int64_t t = _transient + 1;
                p._transient[_window] = t;
                const microseconds wait = p.retryDelay(t);
                const bool allowed = _budget->take(api, wait).has_value();
                p.rememberCooldown(_window, api, wait);
                // Carried over to the next start: the window stops the run there, unless the
                // budget still allows waiting.
                if (!allowed || t >= p._transientLimit)
                    p._terminalErrors[_window] = api.code;
            }
            return WindowDecision::end();
        }
        switch (api.action()) {
        case RequestErrorAction::retry:
        // A job the service no longer knows is handled as a retry: failed() has cleared the skip
        // flag, so the next turn looks the window up again.
        case RequestErrorAction::jobNotFound: {
            _transient += 1;
            p._transient[_window] = _transient;
            const microseconds delay = p.retryDelay(_transient);
            bool goOn = false;
            if (failure.rateLimited) {
                const bool allowed = _budget->take(api, delay).has_value();
                p.rememberCooldown(_window, api, delay);
                // Stricter than the other branch, in step with the budget's limit minus one takes.
                // With a limit of 5, the fifth rate-limited failure stops the run, while other
                // errors stop it at the sixth.
                goOn = _transient < p._transientLimit && allowed;
            } else {
                goOn = _transient <= p._transientLimit;
            }
            if (!goOn) {
                p.recordScene(_scene, failure.error, scene_cause::kTerminalRequest, api.code);
                p.stop(api.code, WholeVideoStop::network);
                return WindowDecision::end();
            }
            // A rate-limited window waits out its cool-down at the start of the next turn.
            if (failure.rateLimited)
                return WindowDecision::cooldown();
            return WindowDecision::sleep(delay, p.cancelTest());
        }
        // Gives up this window but lets the preparation go on. Unlike an extraction gap, it is not
        // entered in _retryableGaps.
        case RequestErrorAction::gapRetryLimited:
            p.recordScene(_scene, failure.error, scene_cause::kTerminalRequest, api.code);
            p.markWindow(_window, PreparedWindow::gap);
            return WindowDecision::end(true);
        case RequestErrorAction::maintenance:
        case RequestErrorAction::coverageRequired:
        case RequestErrorAction::clientBug:
            p.recordScene(_scene, failure.error, scene_cause::kTerminalRequest, api.code);
            p.stop(api.code, WholeVideoStop::other);
            return WindowDecision::end();
        case RequestErrorAction::reauthenticate:
            // The user has to sign in again: nothing about this window is worth a report.
            p.stop(api.code, WholeVideoStop::signIn);
            return WindowDecision::end();
        }
        // Reached only if action() returns a value that has no case above.
        return WindowDecision::end();
    }

    WindowDecision extractionFailure(const WindowFailure &failure)
    {
        WholeVideoPreparer &p = *_p;
        const ExtractDiagnostic *d = diagnostic();
        p.mark(QStringLiteral("whole_video_extract_error"),
               {{QStringLiteral("window"), qint64(_window)},
                {QStringLiteral("reason"), QStringLiteral("extraction_failed")}});
        // The number of tries, not of retries. A time-out is capped at 2: even if the policy
        // allows 4, the first time-out is retried and the second leaves a gap.
        int64_t limit = p._config.policy.count(policy::app::extractAttempts);
        if (d && d->reason == ExtractReason::timeout)
            limit = std::min<int64_t>(limit, 2);
        // Trying again cannot help when the file or its audio is absent, so these go straight to
        // the gap.
        const bool hopeless = d && (d->reason == ExtractReason::fileMissing || d->reason == ExtractReason::noAudio);
        if (!hopeless) {
            _extractions += 1;
            if (_extractions < limit) {
                p.mark(QStringLiteral("whole_video_extract_retry"),
                       {{QStringLiteral("window"), qint64(_window)},
                        {QStringLiteral("attempt"), qint64(_extractions)}});
                return WindowDecision::sleep(p.retryDelay(_extractions), p.cancelTest());
            }
        }
        // Inserting into the set succeeds once per window, so a window that fails again in a later
        // run is not recorded twice.
        if (p._extractionReported.insert(_window).second)
            p.recordScene(_scene, failure.error, scene_cause::kTerminalExtract,
                          QString::fromLatin1(whole_video_code::kAudioExtractionFailed), d);
        p._retryableGaps.insert(_window);
        p.markWindow(_window, PreparedWindow::gap);
        // Counts windows given up in a row, not single tries; materialStep() sets it back to zero
        // after a successful extraction. Failures during a sweep are left out, so they cannot stop
        // the run.
        if (!p._sweeping) {
            p._consecutiveExtractFailures += 1;
            if (p._consecutiveExtractFailures >= kWholeVideoExtractFailureStop)
                p.stop(QString::fromLatin1(whole_video_code::kAudioExtractionFailed), WholeVideoStop::audio);
        }
        // Evaluated after the possible stop() above, so a run that is now stopping does not report
        // this window as an ordinary end.
        return WindowDecision::end(!p._stopping);
    }

    WindowDecision unexpectedFailure(const WindowFailure &failure)
    {
        WholeVideoPreparer &p = *_p;
        p.mark(QStringLiteral("whole_video_error"),
               {{QStringLiteral("window"), qint64(_window)}, {QStringLiteral("error"), errorTypeName(failure.error)}});
        // It is not written to the preparer's map here, but a later service or transient job
        // failure on this host stores the total, including these.
        _transient += 1; // this count stays with the procedure, not with the window
        if (_transient > p._transientLimit) {
            // The diagnostic decides how the failure is recorded; the stop code is the client
            // error in both cases.
            if (const ExtractDiagnostic *d = diagnostic())
                p.recordScene(_scene, failure.error, scene_cause::kTerminalExtract,
                              QString::fromLatin1(whole_video_code::kAudioExtractionFailed), d);
            else
                p.recordScene(_scene, failure.error, scene_cause::kTerminalUnexpected,
                              QString::fromLatin1(whole_video_code::kClientError));
            p.stop(QString::fromLatin1(whole_video_code::kClientError), WholeVideoStop::network);
            return WindowDecision::end();
        }
        // Takes no cancel test, unlike the other sleeps, so a pause during this wait is picked up
        // by beginPass().
        return WindowDecision::plainSleep(p.retryDelay(_transient));
    }

    PreparerPtr _p;
    int64_t _window;
    WindowQuery _query;
    std::shared_ptr<FailureScene> _scene;
    // The same object as in the preparer's map and in the wait options, so rate limits met while
    // submitting and while waiting for the job draw on one allowance.
    std::shared_ptr<RateLimitBudget> _budget;
    int64_t _transient = 0; // t
    int64_t _extractions = 0; // e
    // Set by settled() when a failed job is to be replaced, cleared by failed().
    bool _skipLookup = false;
    int64_t _version = 0; // the playback audio gate's version before the lookup
    int64_t _jobWaitMs = 0;
    std::shared_ptr<std::optional<ExtractDiagnostic>> _diagnostic;
};

QCoro::Task<bool> WholeVideoPreparer::prepareWindow(int64_t window)
{
    // Each call builds a new host, which picks up the window's stored counts from the preparer.
    const auto host = std::make_shared<Window>(shared_from_this(), window);
    co_return co_await runWindowPipeline(host);
}

// Runs as one step of the material chain. An empty result means cancelled, a set first member
// means start the pass again, and a job key means the material was submitted; failures leave as
// exceptions.
QCoro::Task<WholeVideoPreparer::MaterialResult>
WholeVideoPreparer::materialStep(int64_t window, WindowQuery query, bool skipLookup, int64_t version,
                                 std::shared_ptr<std::optional<ExtractDiagnostic>> diagnostic)
{
    const PreparerPtr self = shared_from_this();
    // The step may have queued behind other windows, so the state has to be tested again now that
    // its turn has come.
    if (cancelled())
        co_return MaterialResult{};
    SubmitResult submitted;
    // Subtitle-track cues need no extraction, so that branch does not deal with the playback gate
    // at all.
    if (!_config.material) {
        PlaybackAudioGate &gate = *_config.audioGate;
        // Playback goes first. After the wait the earlier lookup is out of date, so the pass
        // restarts instead of extracting.
        if (gate.holds() > 0) {
            co_await yieldToPlayback(window);
            co_return MaterialResult{true, std::nullopt};
        }
        // The live session started or finished audio work since the lookup: what it did may
        // have made this window's job, so look again before extracting.
        if (!skipLookup && gate.version() != version)
            co_return MaterialResult{true, std::nullopt};
        // Clears what an earlier try left, so a diagnostic found afterwards belongs to this
        // extraction.
        diagnostic->reset();
        ExtractFailureSink onDiagnostic = [diagnostic](const ExtractDiagnostic &d) { *diagnostic = d; };
        WindowUpload upload = co_await _config.ops.extractAndEncode(window, cancelTest(), onDiagnostic);
        _consecutiveExtractFailures = 0;
        // Cancelled during the extraction: the upload is dropped and no submit is counted.
        if (cancelled())
            co_return MaterialResult{};
        submitted = co_await _config.ops.submitAudio(query, std::move(upload));
    } else {
        CueList cues = _config.material->window(query.range);
        submitted = co_await _config.ops.submitTrack(query, std::move(cues));
    }
    // Placed after the await, so a submit that throws does not use up one of the window's
    // attempts.
    _submits[window] += 1;
    co_return MaterialResult{false, submitted.jobKey};
}

QCoro::Task<void> WholeVideoPreparer::yieldToPlayback(int64_t window)
{
    const PreparerPtr self = shared_from_this();
    const int64_t startedMs = clock().monotonicMs();
    PlaybackAudioGate &gate = *_config.audioGate;
    // Tested again after each wake-up, because a new hold may have been taken by the time this
    // coroutine runs.
    while (gate.holds() > 0 && !cancelled()) {
        // Second way out of the wait besides the gate: completing it lets the loop notice a
        // cancellation while playback still holds the gate.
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
    // On cancellation the entry stays, so the next start still waits out what is left.
    if (!slept || cancelled())
        co_return false;
    // Erased by key, not through the iterator, since the map may have changed during the sleep.
    _cooldownUntil.erase(window);
    co_return true;
}

// Keeps the later of two cool-downs: with 9000 stored, a new end of 8000 changes nothing and 12000
// replaces it.
void WholeVideoPreparer::rememberCooldown(int64_t window, const VxApiException &error, microseconds delay)
{
    const int64_t until = clock().monotonicMs() + ceilMs(admissionRetryDelay(error, delay));
    auto [it, inserted] = _cooldownUntil.try_emplace(window, until);
    if (!inserted && it->second < until)
        it->second = until;
}

} // namespace vx
