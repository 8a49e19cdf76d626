// The error model every caller of the service decides by: classifications, Retry-After,
// back-off bounds, the rate-limit budget and the interruptible retry sleep.
#include "protocol/request_errors.h"

#include "tests/support/fake_clock.h"
#include "tests/support/run_task.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>

using namespace vx;
using namespace std::chrono_literals;
using std::chrono::microseconds;
using vx::test::FakeClock;
using vx::test::runTask;

// Pins which rule wins when a status and a code point to different actions.
TEST(ClassifyRequestError, RulesInOrder)
{
    struct Case {
        int64_t status;
        const char *code;
        RequestErrorAction action;
    };
    using A = RequestErrorAction;
    // The invalid-response codes come before the status: 500 gives clientBug with
    // job_response_invalid but retry with server_busy. A 401 asks for a new login whatever the
    // code. For 429, 409 and 404 one special code each is singled out, and the rest of the status
    // falls back to retry for 429 and to clientBug for the other two.
    const Case cases[] = {
        {500, "job_response_invalid", A::clientBug},
        {200, "media_identity_response_invalid", A::clientBug},
        {0, "network_error", A::retry},
        {0, "request_timeout", A::retry},
        {408, "http_408", A::retry},
        {500, "server_busy", A::retry},
        {503, "maintenance", A::retry},
        {599, "x", A::retry},
        {429, "gap_retry_limited", A::gapRetryLimited},
        {429, "rate_limited", A::retry},
        {429, "capacity_exceeded", A::retry},
        {429, "server_busy", A::retry},
        {409, "audio_coverage_required", A::coverageRequired},
        {409, "audio_required", A::clientBug},
        {401, "anything", A::reauthenticate},
        {401, "http_401", A::reauthenticate},
        {404, "job_not_found", A::jobNotFound},
        {404, "not_found", A::clientBug},
        {400, "bad_request", A::clientBug},
        {426, "app_upgrade_required", A::clientBug},
        {302, "http_302", A::clientBug},
        {200, "http_200", A::clientBug},
        {100, "http_100", A::clientBug},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(classifyRequestError(c.status, QString::fromLatin1(c.code)), c.action)
            << c.status << " " << c.code << " gave "
            << toString(classifyRequestError(c.status, QString::fromLatin1(c.code))).toStdString();
    }
}

// Sorts a failed job by its code alone; a code that fits no rule ends as a gap.
TEST(ClassifyJobFailure, RulesInOrder)
{
    struct Case {
        std::optional<QString> code;
        JobFailureKind kind;
    };
    using K = JobFailureKind;
    // A null string counts like an absent code. An http_ code is transient for 408 and for exactly
    // three digits starting with 5, so http_5001 and http_5x0 fall through to gap. Behind the
    // prefixes bailian_, mt_ and openrouter_ a retryable status means provider instead, while an
    // unlisted prefix such as other_ gives gap even with 503.
    const Case cases[] = {
        {std::nullopt, K::gap},
        {QString(), K::gap},
        {QStringLiteral("asr_failed"), K::gap},
        {QStringLiteral("superseded"), K::transient},
        {QStringLiteral("queue_expired"), K::transient},
        {QStringLiteral("network_error"), K::transient},
        {QStringLiteral("request_timeout"), K::transient},
        {QStringLiteral("job_wait_timeout"), K::transient},
        {QStringLiteral("http_408"), K::transient},
        {QStringLiteral("http_503"), K::transient},
        {QStringLiteral("http_500"), K::transient},
        {QStringLiteral("http_5001"), K::gap},
        {QStringLiteral("http_5x0"), K::gap},
        {QStringLiteral("http_404"), K::gap},
        {QStringLiteral("asr_quality_unconfirmed"), K::provider},
        {QStringLiteral("mt_failed"), K::provider},
        {QStringLiteral("mt_wrong_target_language"), K::provider},
        {QStringLiteral("bailian_http_429"), K::provider},
        {QStringLiteral("mt_http_502"), K::provider},
        {QStringLiteral("openrouter_http_408"), K::provider},
        {QStringLiteral("openrouter_http_404"), K::gap},
        {QStringLiteral("openrouter_http_50"), K::gap},
        {QStringLiteral("other_http_503"), K::gap},
        {QStringLiteral("mt_http_\u0665\u0660\u0660"), K::gap}, // non-ASCII digits are no status
    };
    for (const Case &c : cases)
        EXPECT_EQ(classifyJobFailure(c.code), c.kind) << c.code.value_or(QStringLiteral("<absent>")).toStdString();
}

TEST(VxApiException, TextFormAndAction)
{
    VxApiException plain(502, QStringLiteral("http_502"));
    EXPECT_EQ(plain.toString(), QStringLiteral("VxApiException(502 http_502)"));
    EXPECT_STREQ(plain.what(), "VxApiException(502 http_502)");
    EXPECT_EQ(plain.action(), RequestErrorAction::retry);

    VxApiException network(0, QStringLiteral("network_error"));
    // The detail is set after construction and still shows up, so toString has to build its text
    // when called rather than keep one from the constructor.
    network.detail = QStringLiteral("ConnectionRefusedError: refused");
    EXPECT_EQ(network.toString(), QStringLiteral("VxApiException(0 network_error: ConnectionRefusedError: refused)"));

    // A maintenance notice decides the action whatever the code says.
    VxApiException maintenance(409, QStringLiteral("audio_required"));
    // An empty MaintenanceInfo is enough, because its presence decides and not its eta. Without
    // it, 409 with audio_required would be clientBug.
    maintenance.maintenance = MaintenanceInfo{};
    EXPECT_EQ(maintenance.action(), RequestErrorAction::maintenance);

    EXPECT_EQ(toString(RequestErrorAction::gapRetryLimited), QStringLiteral("RequestErrorAction.gapRetryLimited"));
    EXPECT_EQ(toString(JobFailureKind::provider), QStringLiteral("JobFailureKind.provider"));
}

TEST(RetryAfter, OnlyOneToOneHundredTwentySeconds)
{
    struct Case {
        const char *value;
        std::optional<int> seconds;
    };
    // The text has to be a plain whole number without a leading zero: 05 is refused although 5
    // lies in range. Values out of range are dropped, not clamped, so 121 gives no delay rather
    // than 120. The HTTP date form is not read either.
    const Case cases[] = {
        {"1", 1},     {"120", 120}, {"99", 99}, {"121", {}}, {"0", {}},   {"05", {}},
        {"1000", {}}, {"", {}},     {"-5", {}}, {"1.5", {}}, {"12a", {}}, {"Wed, 21 Oct 2015 07:28:00 GMT", {}},
    };
    for (const Case &c : cases) {
        const auto parsed = parseRetryAfterSeconds(QByteArray(c.value));
        const std::optional<microseconds> expected
            = c.seconds ? std::optional<microseconds>(std::chrono::seconds(*c.seconds)) : std::nullopt;
        EXPECT_EQ(parsed, expected) << c.value;
    }
}

// Draws many delays per attempt and checks the extremes, since one draw could not show the edges
// of a random range.
TEST(BackoffDelay, StaysWithinTheJitterBandAndTheCap)
{
    // The fixed seed makes the draws the same on each run, so a failure can be repeated.
    QRandomGenerator random(20240601);
    const BackoffParams defaults;
    struct Band {
        int64_t attempt;
        int64_t lowMs;
        int64_t highMs;
    };
    // The delay doubles from 1000 ms and is capped at 8000 before 10 percent jitter is applied.
    // Attempt 2 gives 4000, so 3600 to 4400; attempt 3 reaches the cap, and its 8800 shows that
    // jitter may go past it. A negative attempt counts as 0, and 5000 must not overflow the
    // doubling.
    const Band bands[] = {{-3, 900, 1100}, {0, 900, 1100},   {1, 1800, 2200},   {2, 3600, 4400},
                          {3, 7200, 8800}, {10, 7200, 8800}, {5000, 7200, 8800}};
    for (const Band &band : bands) {
        microseconds lowest = microseconds::max();
        microseconds highest = microseconds::min();
        for (int i = 0; i < 2000; ++i) {
            const microseconds delay = backoffDelay(band.attempt, defaults, &random);
            lowest = std::min(lowest, delay);
            highest = std::max(highest, delay);
        }
        EXPECT_GE(lowest, microseconds(band.lowMs * 1000)) << "attempt " << band.attempt;
        EXPECT_LE(highest, microseconds(band.highMs * 1000)) << "attempt " << band.attempt;
        // The jitter is really applied: the draws spread over most of the band.
        EXPECT_GT((highest - lowest).count(), (band.highMs - band.lowMs) * 1000 * 8 / 10) << "attempt " << band.attempt;
    }
}

TEST(BackoffDelay, NeverBelowOneMillisecondAndFollowsThePolicy)
{
    QRandomGenerator random(7);
    // A base of 0 would mean retrying without pause, and the floor of 1 ms prevents that. The next
    // case gets there from below: 0.0001 doubled four times is 0.0016 ms.
    EXPECT_EQ(backoffDelay(0, BackoffParams{0, 8000, 0.1}, &random), 1ms);
    EXPECT_EQ(backoffDelay(4, BackoffParams{0.0001, 8000, 0}, &random), 1ms);
    // No jitter: exact, rounded up to whole microseconds.
    EXPECT_EQ(backoffDelay(1, BackoffParams{1.0000004, 8000, 0}, &random), microseconds(2001));
    // This overload takes base, cap and jitter from the policy: 4000 ms less 10 percent is 3600.
    EXPECT_EQ(backoffDelay(2, RuntimePolicy(), &random) >= 3600ms, true);
}

// For rate_limited the longer of the two delays is used, so the server can lengthen the caller's
// own back-off but not shorten it. Another code with the same status keeps the caller's delay even
// when the server sent one.
TEST(AdmissionRetryDelay, ServerDelayWinsOnlyWhenLongerForRateLimited)
{
    VxApiException limited(429, QStringLiteral("rate_limited"));
    limited.retryAfter = 5s;
    EXPECT_EQ(admissionRetryDelay(limited, 1s), microseconds(5s));
    EXPECT_EQ(admissionRetryDelay(limited, 8s), microseconds(8s));
    VxApiException busy(429, QStringLiteral("server_busy"));
    busy.retryAfter = 5s;
    EXPECT_EQ(admissionRetryDelay(busy, 1s), microseconds(1s));
    VxApiException noHeader(429, QStringLiteral("rate_limited"));
    EXPECT_EQ(admissionRetryDelay(noHeader, 1s), microseconds(1s));
}

TEST(RateLimitBudget, RefusesPastItsTakesOrItsTotalWait)
{
    VxApiException limited(429, QStringLiteral("rate_limited"));
    // At most three takes, and at most 180 s granted in total.
    RateLimitBudget budget{3, microseconds(180s)};
    limited.retryAfter = 60s;
    EXPECT_EQ(budget.take(limited, 1s), microseconds(60s));
    EXPECT_EQ(budget.take(limited, 1s), microseconds(60s));
    // 120 s granted: 70 s more would pass 180 s.
    limited.retryAfter = 70s;
    EXPECT_EQ(budget.take(limited, 1s), std::nullopt);
    // A refused take is not booked: taken stays at 2 and the waited sum at 120 s, which is why the
    // 60 s asked for next still fits, reaching 180 s exactly.
    EXPECT_EQ(budget.taken, 2);
    limited.retryAfter = 60s;
    EXPECT_EQ(budget.take(limited, 1s), microseconds(60s));
    EXPECT_EQ(budget.take(limited, 1s), std::nullopt) << "a fourth take";
    EXPECT_EQ(budget.waited, microseconds(180s));

    // With no total limit the two takes may add up to 240 s, and the count alone ends the budget.
    RateLimitBudget unbounded{2, std::nullopt};
    limited.retryAfter = 120s;
    EXPECT_TRUE(unbounded.take(limited, 1s));
    EXPECT_TRUE(unbounded.take(limited, 1s));
    EXPECT_FALSE(unbounded.take(limited, 1s));
}

// Cancellation is checked before any waiting, even for a delay of zero. Nothing advances the fake
// clock here, so a sleep that began to wait would never finish.
TEST(CancellableRetrySleep, ZeroDelayAndEarlyCancellation)
{
    FakeClock clock;
    EXPECT_TRUE(runTask(cancellableRetrySleep(
        0us, [] { return false; }, clock)));
    EXPECT_FALSE(runTask(cancellableRetrySleep(
        0us, [] { return true; }, clock)));
    EXPECT_FALSE(runTask(cancellableRetrySleep(
        10s, [] { return true; }, clock)));
    EXPECT_EQ(clock.sleeperCount(), 0);
}

TEST(CancellableRetrySleep, RunsTheWholeDelayInSlices)
{
    FakeClock clock;
    const int64_t start = clock.monotonicMs();
    // The call runs up to its first wait at once, so a sleeper is already registered when the
    // clock moves. The clock counts whole milliseconds, so 1000.5 ms have to be rounded up to
    // 1001; rounding down would return early.
    auto sleeping = cancellableRetrySleep(
        microseconds(1'000'500), [] { return false; }, clock);
    clock.advance(1000);
    EXPECT_EQ(clock.sleeperCount(), 1) << "the half millisecond left is still to wait";
    clock.advance(1);
    EXPECT_TRUE(runTask(std::move(sleeping)));
    EXPECT_EQ(clock.monotonicMs() - start, 1001);
}

TEST(CancellableRetrySleep, ACancellationIsSeenWithinFiftyMilliseconds)
{
    FakeClock clock;
    bool cancelled = false;
    const int64_t start = clock.monotonicMs();
    int64_t endedAt = -1;
    // The references are parameters and not captures: a coroutine keeps its parameters in its
    // frame, while captures would die with the temporary lambda at the end of this statement.
    auto sleeping = [](FakeClock &clock, bool &cancelled, int64_t &endedAt) -> QCoro::Task<bool> {
        // Named first: g++ 12 destroys a closure made inside the awaited expression twice.
        QCoro::Task<bool> sleep = cancellableRetrySleep(
            10s, [&] { return cancelled; }, clock);
        const bool whole = co_await std::move(sleep);
        // Taken at the moment the sleep ends, so the later check does not depend on when the
        // result is collected.
        endedAt = clock.monotonicMs();
        co_return whole;
    }(clock, cancelled, endedAt);
    clock.advance(120);
    cancelled = true;
    // Steps of 1 ms date the end exactly. Sixty steps go past the allowed fifty, so a sleep that
    // reacts slightly late is recorded and fails the bound below.
    for (int step = 0; step < 60 && endedAt < 0; ++step)
        clock.advance(1);
    EXPECT_FALSE(runTask(std::move(sleeping)));
    ASSERT_GE(endedAt, 0);
    EXPECT_LE(endedAt - start, 120 + 50);
}
