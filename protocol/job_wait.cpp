/*
 * Repeats long polls of one job until it ends, the deadline passes, the caller cancels or an error
 * is not worth retrying. Each round of waitForJob turns the time left into a server wait and a
 * request timeout; a failed poll then takes a back-off delay, charged to the shared budget when it
 * was rate-limited. WaitState carries the deadline, the failure count and any sign of a suspension
 * from round to round. If such a sign was seen by expiry, recover reads the job a few more times
 * before the timeout is thrown.
 */
#include "protocol/job_wait.h"

#include "protocol/window_jobs.h"

#include <algorithm>
#include <cmath>

namespace vx {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Status and code must both match: a retryable 429 with another code is paced by plain back-off
// and takes nothing from the budget.
bool isRateLimited(const VxApiException &error)
{
    return error.status == 429 && error.code == QLatin1String(job_wait::kRateLimitedCode);
}

// Maintenance is tested first, since its 503 alone would classify as retry.
bool isRetryable(const VxApiException &error)
{
    return !error.maintenance && classifyRequestError(error.status, error.code) == RequestErrorAction::retry;
}

// Rounds up, so 1500 µs becomes 2 ms and a positive duration never turns into zero.
int64_t toMs(microseconds value)
{
    return int64_t(std::chrono::ceil<milliseconds>(value).count());
}

// What one wait knows while it runs; nothing of it outlives the call.
struct WaitState {
    VxApiClient client;
    QString jobKey;
    JobWaitOptions options;
    Clock *clock;
    int64_t deadline = 0;
    // Stays set once raised; it opens the recovery and overrides lastState in the timeout's
    // reason.
    bool suspended = false;
    bool recoveryTried = false;
    const char *lastState = job_wait::kReasonPending;
    // Failed polls in a row, used as the back-off exponent; an answered poll resets it.
    int64_t failures = 0;

    bool cancelled() const { return options.isCancelled && options.isCancelled(); }

    void reached(bool answered) const
    {
        if (options.onServiceReached)
            options.onServiceReached(answered);
    }

    std::function<bool()> retryCancelTest(bool rateLimited) const
    {
        // Captures copies of the callbacks rather than this, so the test does not depend on the
        // state's lifetime.
        return [cancel = options.isCancelled, retryCancel = options.isRetryCancelled, rateLimited] {
            if (cancel && cancel())
                return true;
            return rateLimited && retryCancel && retryCancel();
        };
    }

    // A step that took longer than its budget plus the slack ran while the machine slept.
    void watch(int64_t startedMs, int64_t budgetMs)
    {
        // With a budget of 10000 ms, 25000 ms elapsed still passes and 25001 ms counts as a
        // suspension.
        if (clock->monotonicMs() - startedMs > budgetMs + job_wait::kSuspensionSlackMs)
            suspended = true;
    }

    // The delay before the next try; nothing when a rate-limit failure found the budget spent.
    std::optional<microseconds> retryDelay(const VxApiException &error, int64_t attempt)
    {
        microseconds delay = backoffDelay(attempt, client.policy());
        if (!isRateLimited(error))
            return delay;
        // Announced before the budget is asked, and computed as take() computes it, so the
        // announced time matches a granted delay.
        if (options.onRateLimitCooldown)
            options.onRateLimitCooldown(clock->monotonicMs() + toMs(admissionRetryDelay(error, delay)));
        return options.rateLimitBudget->take(error, delay);
    }

    [[noreturn]] void timeout() const
    {
        // Status 0 because no HTTP reply stands behind this error.
        VxApiException error(0, QString::fromLatin1(client_code::kJobWaitTimeout));
        error.reason = QString::fromLatin1(suspended ? job_wait::kReasonSuspended : lastState);
        throw error;
    }
};

// After a suspension that let the deadline pass: a few immediate reads, in case the job ended
// while the machine slept. A job in a terminal status, or nothing to go on with the timeout.
QCoro::Task<std::optional<Job>> recover(WaitState &state, bool &cancelled)
{
    const RuntimePolicy &policy = state.client.policy();
    // Recovery gets a time limit of its own, because the wait's deadline has already passed.
    const int64_t recoveryDeadline = state.clock->monotonicMs() + toMs(policy.duration(policy::session::recoveryMs));
    const milliseconds pollTimeout(toMs(policy.duration(policy::request::pollTimeoutMs)));
    for (int attempt = 0; attempt < job_wait::kRecoveryAttempts; ++attempt) {
        if (state.cancelled()) {
            cancelled = true;
            co_return std::nullopt;
        }
        // co_await is not allowed in a catch handler, so the error is carried out of it and the
        // sleep comes afterwards.
        std::optional<VxApiException> failure;
        try {
            Job job = co_await getJob(state.client, state.jobKey, pollTimeout, 0);
            if (isTerminal(job.status))
                co_return job;
            // A readable but unfinished job settles the question, so the remaining attempts are
            // not used.
            co_return std::nullopt;
        } catch (const VxApiException &error) {
            if (!isRetryable(error))
                throw;
            failure = error;
        }
        state.lastState = job_wait::kReasonPollFailed;
        const bool rateLimited = isRateLimited(*failure);
        const std::optional<microseconds> delay = state.retryDelay(*failure, attempt);
        const int64_t left = recoveryDeadline - state.clock->monotonicMs();
        // A rate-limited delay must fit whole: with 2000 ms left, a 5 s delay gives up here, while
        // after another failure the sleep is cut to 2000 ms and one more read follows.
        if (!delay || left <= 0 || (rateLimited && microseconds(left * 1000) < *delay))
            co_return std::nullopt;
        const microseconds sleep = std::min(*delay, microseconds(left * 1000));
        if (!co_await cancellableRetrySleep(sleep, state.retryCancelTest(rateLimited), *state.clock)) {
            // The flag tells the caller that this empty result means cancelled; without it the
            // caller would throw the timeout.
            cancelled = true;
            co_return std::nullopt;
        }
    }
    co_return std::nullopt;
}

} // namespace

RateLimitBudget defaultJobWaitBudget(const RuntimePolicy &policy)
{
    RateLimitBudget budget;
    const int64_t attempts = policy.count(policy::session::windowAttempts);
    budget.maxTakes = attempts;
    budget.maxWait = policy.duration(policy::session::recoveryMs) * attempts;
    return budget;
}

QCoro::Task<std::optional<Job>> waitForJob(VxApiClient client, QString jobKey, JobWaitOptions options, Clock &clock)
{
    // Copied before the client is moved into the state, because it is still read below.
    const RuntimePolicy policy = client.policy();
    WaitState state{std::move(client), std::move(jobKey), std::move(options), &clock};
    if (!state.options.rateLimitBudget)
        state.options.rateLimitBudget = std::make_shared<RateLimitBudget>(defaultJobWaitBudget(policy));
    const int64_t start = clock.monotonicMs();
    if (state.options.deadline)
        state.deadline = *state.options.deadline;
    else if (state.options.limit)
        state.deadline = start + int64_t(state.options.limit->count());
    else
        state.deadline = start + toMs(policy.duration(policy::request::jobWaitMs));

    const double pollSlackMs = policy.number(policy::request::pollSlackMs);
    const double pollWaitMs = policy.number(policy::request::pollWaitMs);
    const int64_t pollTimeoutMs = toMs(policy.duration(policy::request::pollTimeoutMs));

    for (;;) {
        if (state.cancelled())
            co_return std::nullopt;
        const int64_t remaining = state.deadline - clock.monotonicMs();
        if (remaining <= 0)
            break;
        // The slack leaves the reply time to arrive before the deadline. With a slack of 2000 and
        // a poll wait of 25000, 30000 ms remaining gives 25000, clamped to 20000; 1500 ms
        // remaining gives -500, clamped to 0.
        const double wanted = std::min(double(remaining) - pollSlackMs, pollWaitMs);
        const int64_t waitMs = int64_t(std::floor(std::clamp(wanted, 0.0, double(job_wait::kMaxPollWaitMs))));
        const int64_t requestTimeout = std::min(remaining, pollTimeoutMs);

        std::optional<VxApiException> failure;
        const int64_t pollStarted = clock.monotonicMs();
        try {
            Job job = co_await getJob(state.client, state.jobKey, milliseconds(requestTimeout), waitMs);
            state.watch(pollStarted, requestTimeout);
            state.reached(true);
            if (state.options.onJobSeen)
                state.options.onJobSeen();
            if (isTerminal(job.status))
                co_return job;
            state.lastState = job.status == JobStatus::running ? job_wait::kReasonRunning : job_wait::kReasonPending;
            // With no server wait left, another round would poll again without a pause, so an
            // unfinished job goes straight to expiry.
            if (waitMs == 0)
                break;
            state.failures = 0;
            continue;
        } catch (const VxApiException &error) {
            state.watch(pollStarted, requestTimeout);
            // Already a final outcome; its status 0 would otherwise classify it as retryable.
            if (error.code == QLatin1String(client_code::kJobWaitTimeout))
                throw;
            state.reached(!serviceUnreachable(error));
            failure = error;
        }

        state.lastState = job_wait::kReasonPollFailed;
        if (!isRetryable(*failure))
            throw *failure;
        if (state.cancelled())
            co_return std::nullopt;
        const bool rateLimited = isRateLimited(*failure);
        const std::optional<microseconds> delay = state.retryDelay(*failure, state.failures);
        // A spent budget surfaces the original rate-limit error, not a job timeout.
        if (!delay)
            throw *failure;
        const int64_t left = state.deadline - clock.monotonicMs();
        if (left > 0) {
            // Cut to the deadline: a 5000 ms delay with 1200 ms left sleeps 1200 ms, and the next
            // round then finds the time used up.
            const microseconds sleep = std::min(*delay, microseconds(left * 1000));
            const int64_t sleepStarted = clock.monotonicMs();
            const bool slept = co_await cancellableRetrySleep(sleep, state.retryCancelTest(rateLimited), clock);
            state.watch(sleepStarted, toMs(sleep));
            if (!slept)
                co_return std::nullopt;
        }
        // Raised only after the delay was computed, so the first retry uses exponent 0.
        state.failures += 1;
    }

    // Expiry.
    if (state.suspended && !state.recoveryTried) {
        state.recoveryTried = true;
        bool cancelled = false;
        std::optional<Job> job = co_await recover(state, cancelled);
        if (cancelled)
            co_return std::nullopt;
        if (job)
            co_return job;
    }
    state.timeout();
}

} // namespace vx
