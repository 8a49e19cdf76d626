// The long poll of one job until it ends: deadlines, back-off, the rate-limit budget, cancellation
// and one recovery after the computer slept through the deadline.
// Thread contract: UI thread; the wait holds its own copy of the client and everything it needs.
// Times are monotonic milliseconds of the given Clock (they keep counting across a suspend).
#pragma once

#include "base/clock.h"
#include "protocol/request_errors.h"
#include "protocol/vx_api_client.h"
#include "protocol/window_query.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace vx {

namespace job_wait {
// A poll or retry sleep that overran its own budget by more than this saw the machine asleep.
inline constexpr int64_t kSuspensionSlackMs = 15000;
inline constexpr int kRecoveryAttempts = 12;
inline constexpr int64_t kMaxPollWaitMs = 20000;
inline constexpr char kReasonPending[] = "job_pending";
inline constexpr char kReasonRunning[] = "job_running";
inline constexpr char kReasonPollFailed[] = "poll_failed";
inline constexpr char kReasonSuspended[] = "app_suspended";
inline constexpr char kRateLimitedCode[] = "rate_limited";
} // namespace job_wait

struct JobWaitOptions {
    // Absolute end of the wait (clock.monotonicMs() reading); else now + limit, else now +
    // request.jobWaitMs.
    std::optional<int64_t> deadline;
    std::optional<std::chrono::milliseconds> limit;
    // True ends the wait at once with no result; asked before every poll and retry.
    std::function<bool()> isCancelled;
    // Asked only while sleeping before retrying a 429 "rate_limited" poll.
    std::function<bool()> isRetryCancelled;
    // Told, before each retry of a 429 "rate_limited" poll, until when (monotonic ms) the client
    // holds off, whether or not the budget then grants the wait.
    std::function<void(int64_t untilMs)> onRateLimitCooldown;
    // Shared with the caller's other requests of the same window; a fresh one when absent
    // (session.windowAttempts takes, session.recoveryMs × windowAttempts in total).
    std::shared_ptr<RateLimitBudget> rateLimitBudget;
    // Told after every poll whether the service answered it (any reply) or could not be reached,
    // so that a lost connection shows while the wait goes on retrying.
    std::function<void(bool reached)> onServiceReached;
    // Told after every poll that the service answered with the job: it knows the job.
    std::function<void()> onJobSeen;
};

// The job in a terminal status, or nothing when cancelled. Fails with VxApiException (among them
// "job_wait_timeout" with reason job_pending, job_running, poll_failed or app_suspended) or with
// ServiceProtocolError for a malformed reply.
QCoro::Task<std::optional<Job>> waitForJob(VxApiClient client, QString jobKey, JobWaitOptions options = {},
                                           Clock &clock = systemClock());

// The fresh budget of one wait under `policy`.
RateLimitBudget defaultJobWaitBudget(const RuntimePolicy &policy);

} // namespace vx
