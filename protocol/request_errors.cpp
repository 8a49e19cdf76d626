/*
 * Turns failures into decisions: what to do about an error, how long to wait before another try,
 * and whether a budget still allows that wait. Request errors are classified by status and code,
 * job failures by code alone. A retry delay starts in backoffDelay, may be raised by
 * admissionRetryDelay, is charged in RateLimitBudget::take and is slept off in short slices by
 * cancellableRetrySleep.
 */
#include "protocol/request_errors.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vx {

using std::chrono::microseconds;

QString toString(RequestErrorAction action)
{
    // The preset name also covers a value that is none of the enumerators.
    const char *name = "clientBug";
    switch (action) {
    case RequestErrorAction::maintenance:
        name = "maintenance";
        break;
    case RequestErrorAction::retry:
        name = "retry";
        break;
    case RequestErrorAction::gapRetryLimited:
        name = "gapRetryLimited";
        break;
    case RequestErrorAction::coverageRequired:
        name = "coverageRequired";
        break;
    case RequestErrorAction::reauthenticate:
        name = "reauthenticate";
        break;
    case RequestErrorAction::jobNotFound:
        name = "jobNotFound";
        break;
    case RequestErrorAction::clientBug:
        name = "clientBug";
        break;
    }
    return QStringLiteral("RequestErrorAction.") + QLatin1String(name);
}

QString toString(JobFailureKind kind)
{
    const char *name = "gap";
    switch (kind) {
    case JobFailureKind::transient:
        name = "transient";
        break;
    case JobFailureKind::provider:
        name = "provider";
        break;
    case JobFailureKind::gap:
        name = "gap";
        break;
    }
    return QStringLiteral("JobFailureKind.") + QLatin1String(name);
}

VxApiException::VxApiException(int64_t status, QString code) : status(status), code(std::move(code))
{}

// The maintenance mark outranks the status, which for a 503 would say retry.
RequestErrorAction VxApiException::action() const
{
    if (maintenance)
        return RequestErrorAction::maintenance;
    return classifyRequestError(status, code);
}

QString VxApiException::toString() const
{
    QString text = QStringLiteral("VxApiException(%1 %2").arg(status).arg(code);
    if (detail)
        text += QStringLiteral(": ") + *detail;
    return text + QLatin1Char(')');
}

const char *VxApiException::what() const noexcept
{
    // Building the text can throw, which a noexcept function must not let out, hence the fixed
    // fallback. The text is kept in _what so that the returned pointer outlives this call; the
    // next call replaces it.
    try {
        _what = toString().toStdString();
    } catch (...) {
        return "VxApiException";
    }
    return _what.c_str();
}

QString httpCode(int64_t status)
{
    return QStringLiteral("http_%1").arg(status);
}

bool serviceUnreachable(const VxApiException &error)
{
    // Status 0 alone is not enough: a job wait timeout also carries it without meaning a lost
    // connection.
    return error.status == 0
        && (error.code == QLatin1String(client_code::kNetworkError)
            || error.code == QLatin1String(client_code::kRequestTimeout));
}

RequestErrorAction classifyRequestError(int64_t status, const QString &code)
{
    // Tested before the status, because a malformed reply reported with status 0 or 5xx would
    // otherwise be retried.
    if (code == QLatin1String("media_identity_response_invalid") || code == QLatin1String("job_response_invalid"))
        return RequestErrorAction::clientBug;
    if (status == 0 || status == 408 || status >= 500)
        return RequestErrorAction::retry;
    // Too many gap retries have an action of their own; other 429 codes are retried.
    if (status == 429)
        return code == QLatin1String("gap_retry_limited") ? RequestErrorAction::gapRetryLimited
                                                          : RequestErrorAction::retry;
    if (status == 409 && code == QLatin1String("audio_coverage_required"))
        return RequestErrorAction::coverageRequired;
    if (status == 401)
        return RequestErrorAction::reauthenticate;
    if (status == 404 && code == QLatin1String("job_not_found"))
        return RequestErrorAction::jobNotFound;
    // What is left, such as a 400 or a 404 with another code, would not improve by repeating the
    // request.
    return RequestErrorAction::clientBug;
}

namespace {

bool allDigits(QStringView text)
{
    // The explicit range admits ASCII digits only, where QChar::isDigit would accept other
    // scripts. Empty text is refused separately, since all_of is true for it.
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) {
        return c >= QLatin1Char('0') && c <= QLatin1Char('9');
    });
}

// "http_5dd": three ASCII digits starting with 5.
bool isHttp5xxCode(const QString &code)
{
    // Eight characters are "http_5" plus two more, and the digit test starts at the 5: "http_503"
    // passes, "http_5xx" does not.
    return code.size() == 8 && code.startsWith(QLatin1String("http_5")) && allDigits(QStringView(code).mid(5));
}

// "<provider>_http_<ddd>" for the providers we know; the status digits, when it is one.
std::optional<int> providerStatus(const QString &code)
{
    for (const char *provider : {"openrouter_http_", "bailian_http_", "mt_http_"}) {
        const QLatin1String prefix(provider);
        if (!code.startsWith(prefix))
            continue;
        // "mt_http_503" gives 503; "mt_http_50" gives nothing, as the status must have three
        // digits.
        const QStringView digits = QStringView(code).mid(prefix.size());
        if (digits.size() == 3 && allDigits(digits))
            return digits.toInt();
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

JobFailureKind classifyJobFailure(const std::optional<QString> &maybeCode)
{
    // A missing code becomes an empty one, matches no list and ends as a gap.
    const QString code = maybeCode.value_or(QString());
    static const QStringList transientCodes = {
        QStringLiteral("superseded"),      QStringLiteral("queue_expired"),    QStringLiteral("network_error"),
        QStringLiteral("request_timeout"), QStringLiteral("job_wait_timeout"), QStringLiteral("http_408"),
    };
    // "http_503" is transient, while "mt_http_503" falls through to provider and "mt_http_400" to
    // gap.
    if (transientCodes.contains(code) || isHttp5xxCode(code))
        return JobFailureKind::transient;
    static const QStringList providerCodes = {
        QStringLiteral("asr_quality_unconfirmed"),  QStringLiteral("mt_failed"),
        QStringLiteral("mt_malformed_response"),    QStringLiteral("mt_line_count_mismatch"),
        QStringLiteral("mt_incomplete_response"),   QStringLiteral("mt_untranslated_output"),
        QStringLiteral("mt_wrong_target_language"),
    };
    if (providerCodes.contains(code))
        return JobFailureKind::provider;
    if (const auto status = providerStatus(code); status && (*status >= 500 || *status == 408 || *status == 429))
        return JobFailureKind::provider;
    return JobFailureKind::gap;
}

BackoffParams retryBackoff(const RuntimePolicy &policy)
{
    return BackoffParams{
        policy.number(policy::request::retryBaseMs),
        policy.number(policy::request::retryMaxMs),
        policy.number(policy::request::retryJitter),
    };
}

// With base 1000, max 30000 and jitter 0.2, attempt 3 gives 8000 ms; a random 0.75 scales it by
// 1.1 to 8800 ms. A negative attempt counts as 0, and a null generator means the global one.
microseconds backoffDelay(int64_t attempt, const BackoffParams &params, QRandomGenerator *random)
{
    QRandomGenerator *generator = random ? random : QRandomGenerator::global();
    // In doubles: the exponent has no cap of its own, and 2^attempt may pass every integer type.
    double delayMs = params.baseMs * std::pow(2.0, double(std::max<int64_t>(attempt, 0)));
    // Capped before the jitter, so a maximum of 30000 with jitter 0.2 can still yield almost 36000
    // ms.
    delayMs = std::min(delayMs, params.maxMs);
    const double r = generator->generateDouble();
    delayMs = delayMs * (1.0 + params.jitter * (2.0 * r - 1.0));
    double micros = std::ceil(delayMs * 1000.0);
    if (!(micros >= 1000.0)) // also catches NaN
        micros = 1000.0;
    // Converting a double beyond the integer's range is undefined, so the value is capped first;
    // half the range also leaves room for later sums.
    constexpr double kLongest = double(std::numeric_limits<int64_t>::max() / 2);
    return microseconds(int64_t(std::min(micros, kLongest)));
}

microseconds backoffDelay(int64_t attempt, const RuntimePolicy &policy, QRandomGenerator *random)
{
    return backoffDelay(attempt, retryBackoff(policy), random);
}

// The server's hint can only lengthen the wait: against a computed 4 s, a hint of 10 s gives 10 s
// and one of 2 s leaves 4 s.
microseconds admissionRetryDelay(const VxApiException &error, microseconds computed)
{
    if (error.status == 429 && error.code == QLatin1String("rate_limited") && error.retryAfter
        && *error.retryAfter > computed)
        return *error.retryAfter;
    return computed;
}

std::optional<microseconds> RateLimitBudget::take(const VxApiException &error, microseconds computed)
{
    const microseconds delay = admissionRetryDelay(error, computed);
    // Both refusals return before the counters change, so a refused request costs the budget
    // nothing.
    if (taken >= maxTakes)
        return std::nullopt;
    // Reaching the limit exactly is allowed: with 50 s of 60 s waited, a delay of 10 s is granted
    // and a longer one refused. Without maxWait only the count limits.
    if (maxWait && waited + delay > *maxWait)
        return std::nullopt;
    ++taken;
    waited += delay;
    return delay;
}

std::optional<microseconds> parseRetryAfterSeconds(const QByteArray &value)
{
    // Three characters at most keep the sum small, and the first must be 1 to 9, which refuses
    // "0", "05", signs and the HTTP date form.
    if (value.isEmpty() || value.size() > 3 || value.at(0) < '1' || value.at(0) > '9')
        return std::nullopt;
    int seconds = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return std::nullopt;
        seconds = seconds * 10 + (c - '0');
    }
    // "120" is accepted and "121" refused, not shortened to 120.
    if (seconds > 120)
        return std::nullopt;
    return std::chrono::seconds(seconds);
}

QCoro::Task<bool> cancellableRetrySleep(microseconds delay, std::function<bool()> cancelled, Clock &clock)
{
    // Cancellation is noticed between slices, so this sets how long a cancelled sleep lingers.
    constexpr microseconds kSlice = std::chrono::milliseconds(50);
    if (cancelled())
        co_return false;
    microseconds remaining = delay;
    while (true) {
        // A zero or negative delay ends here without sleeping. The last test catches a
        // cancellation during the final slice.
        if (remaining < microseconds(1))
            co_return !cancelled();
        if (cancelled())
            co_return false;
        const microseconds slice = std::min(remaining, kSlice);
        // The clock sleeps in whole milliseconds; a partial one rounds up.
        co_await clock.sleep((slice.count() + 999) / 1000);
        // Counts the planned slice, not the rounded or measured time: 120.5 ms runs as 50, 50 and
        // 20.5, the last slept as 21 ms.
        remaining -= slice;
    }
}

} // namespace vx
