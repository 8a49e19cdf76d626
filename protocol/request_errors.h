// How every caller of the service decides after a failure: the typed failure of the client,
// its classification, retry delays, the rate-limit budget and the interruptible retry sleep.
// Plain values and pure functions, except cancellableRetrySleep (UI thread, waits on a Clock).
#pragma once

#include "base/clock.h"
#include "base/traced_error.h"
#include "protocol/maintenance.h"
#include "protocol/runtime_policy.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

class QRandomGenerator;

namespace vx {

enum class RequestErrorAction {
    maintenance,
    retry,
    gapRetryLimited,
    coverageRequired,
    reauthenticate,
    jobNotFound,
    clientBug,
};

enum class JobFailureKind {
    transient,
    provider,
    gap,
};

// "RequestErrorAction.retry", "JobFailureKind.gap".
QString toString(RequestErrorAction action);
QString toString(JobFailureKind kind);

// Client codes of failures that got no usable HTTP reply (status 0).
namespace client_code {
inline constexpr char kRequestTimeout[] = "request_timeout";
inline constexpr char kNetworkError[] = "network_error";
inline constexpr char kJobWaitTimeout[] = "job_wait_timeout";
} // namespace client_code

// The failure the service client raises for a request that did not succeed.
class VxApiException : public std::exception, public TracedError {
public:
    VxApiException(int64_t status, QString code);

    int64_t status; // 0 when no HTTP reply was received
    QString code; // the service's code, a client code, or "http_<status>"
    std::optional<std::chrono::microseconds> retryAfter; // only for 429 "rate_limited"
    std::optional<QString> detail; // the transport message, only for "network_error"
    std::optional<QString> reason; // why a job wait ended, only for "job_wait_timeout"
    std::optional<MaintenanceInfo> maintenance;

    // maintenance when a notice is attached, else classifyRequestError(status, code).
    RequestErrorAction action() const;
    // "VxApiException(<status> <code>[: <detail>])"
    QString toString() const;
    const char *what() const noexcept override;

private:
    mutable std::string _what;
};

// A reply that parsed as JSON but is not an object: the service broke the protocol. Not a
// VxApiException, so callers treat it as an unexpected failure.
class ServiceProtocolError : public std::runtime_error, public TracedError {
public:
    using std::runtime_error::runtime_error;
};

// "http_" followed by the status digits.
QString httpCode(int64_t status);

RequestErrorAction classifyRequestError(int64_t status, const QString &code);
// The request never got an answer from the service: no connection, or no reply in time.
bool serviceUnreachable(const VxApiException &error);
// The kind of a job that ended failed, from its "errorCode" (absent counts as empty).
JobFailureKind classifyJobFailure(const std::optional<QString> &code);

// The three numbers behind every exponential retry delay.
struct BackoffParams {
    double baseMs = 1000;
    double maxMs = 8000;
    double jitter = 0.1;
};

// request.retryBaseMs, request.retryMaxMs, request.retryJitter.
BackoffParams retryBackoff(const RuntimePolicy &policy);

// min(base × 2^max(attempt, 0), cap) × (1 + jitter × (2r − 1)) with r uniform in [0, 1),
// rounded up to whole microseconds and never below 1 ms. `random` defaults to the global
// generator; tests pass a seeded one.
std::chrono::microseconds backoffDelay(int64_t attempt, const BackoffParams &params,
                                       QRandomGenerator *random = nullptr);
std::chrono::microseconds backoffDelay(int64_t attempt, const RuntimePolicy &policy,
                                       QRandomGenerator *random = nullptr);

// The server's Retry-After when the failure is 429 "rate_limited" and it asks for longer
// than `computed`; otherwise `computed`.
std::chrono::microseconds admissionRetryDelay(const VxApiException &error, std::chrono::microseconds computed);

// The per-window allowance of rate-limit waits. One window run owns one budget.
struct RateLimitBudget {
    int64_t maxTakes = 0;
    std::optional<std::chrono::microseconds> maxWait; // none: no total limit
    int64_t taken = 0;
    std::chrono::microseconds waited{0};

    // The delay to wait before retrying (admissionRetryDelay of the failure), counted against
    // the budget; nothing when the budget is exhausted and the request must be given up.
    std::optional<std::chrono::microseconds> take(const VxApiException &error, std::chrono::microseconds computed);
};

// The seconds of a Retry-After header as the service sends it: "1" to "120", no leading zero.
// Anything else (0, 05, 121, an HTTP date, blanks inside) gives nothing.
std::optional<std::chrono::microseconds> parseRetryAfterSeconds(const QByteArray &value);

// Waits `delay` on `clock` in slices of at most 50 ms, checking `cancelled` before each slice;
// true when the whole delay elapsed, false as soon as a cancellation is seen.
QCoro::Task<bool> cancellableRetrySleep(std::chrono::microseconds delay, std::function<bool()> cancelled,
                                        Clock &clock = systemClock());

} // namespace vx
