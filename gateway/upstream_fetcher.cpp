/*
 * Carries out upstream requests for a source under one deadline, with retries and a second,
 * competing run when the first is slow. fetchInPlace() and fetchWhole() take a limiter place and
 * call fetch(), which waits for admission and records the outcome in the diagnostics. Inside it,
 * fetchOnce() sets the deadline and races the runs, and attemptRun() makes the attempts of one
 * run. The runs share a scope whose abort ends them, and a record of a failure met on the way.
 * Tasks are started without being awaited and hand their results over through completers, so a
 * wait can end before its task does.
 */
#include "gateway/upstream_fetcher.h"

#include "base/spawn.h"

#include <algorithm>
#include <cmath>

namespace vx {

namespace {

// Rounds up, so a short but non-zero duration does not become 0 ms: 1 µs gives 1 ms, 1500 µs gives
// 2 ms.
int64_t ceilMs(std::chrono::microseconds micros)
{
    return (micros.count() + 999) / 1000;
}

// Lets a task run on when its waiter gives up: the outcome goes into the completer, whose future
// can be waited on with a limit or by several. Exceptions are passed on the same way, since the
// callers here do not await this task.
template<typename T>
QCoro::Task<void> forwardTask(QCoro::Task<T> from, Completer<T> into)
{
    try {
        into.complete(co_await std::move(from));
    } catch (...) {
        into.completeError(std::current_exception());
    }
}

template<typename T>
QCoro::Task<void> wakeWhenDone(CompleterFuture<T> future, Completer<void> wake)
{
    try {
        co_await future;
    } catch (...) {
        // The waiter reads the outcome from the future itself.
    }
    wake.complete();
}

// The sleep is not cut short when the answer comes first, so the clock, held by reference, must
// outlive the longest wait.
QCoro::Task<void> wakeAfter(Clock &clock, int64_t ms, Completer<void> wake)
{
    co_await clock.sleep(ms);
    wake.complete();
}

// The future's outcome, or GatewayTimeout once `ms` passed on the clock. The timer holds only a
// wake-up, never the answer: a body must not live on until a long deadline passes.
template<typename T>
QCoro::Task<T> awaitWithin(CompleterFuture<T> future, int64_t ms, Clock &clock)
{
    // An outcome that is already there is returned even when `ms` is zero or negative.
    if (!future.isCompleted()) {
        Completer<void> wake;
        // Both wakers complete the same completer, so whichever comes second must find that
        // completing it again changes nothing.
        wakeWhenDone<T>(future, wake);
        wakeAfter(clock, std::max<int64_t>(ms, 0), wake);
        auto woken = wake.future();
        co_await woken;
    }
    // The future decides, not which waker came first: an answer that arrived together with the
    // timer still counts.
    if (!future.isCompleted())
        throw GatewayTimeout("gateway deadline");
    co_return co_await future;
}

// Shared by the watchers of one race, which may still be running after the race is decided.
// `remaining` counts the fetches that have not ended.
struct FirstOkState {
    Completer<UpstreamResponse> result;
    int remaining = 0;
    std::optional<UpstreamResponse> lastAnswer;
    std::exception_ptr lastFailure;
};

QCoro::Task<void> watchForOk(CompleterFuture<UpstreamResponse> fetch, std::shared_ptr<FirstOkState> state)
{
    try {
        UpstreamResponse answer = co_await fetch;
        // Hands over a copy, because the answer is moved into `lastAnswer` just below.
        if (answer.status == 200 || answer.status == 206)
            state->result.complete(answer);
        state->lastAnswer = std::move(answer);
    } catch (...) {
        state->lastFailure = std::current_exception();
    }
    // The count drops even when the race is already won. With two fetches, a 503 takes it from 2
    // to 1 and waits for the other.
    if (--state->remaining > 0 || state->result.isCompleted())
        co_return;
    // An answer is preferred to a failure in either order: a 503 and a thrown error give the 503.
    if (state->lastAnswer)
        state->result.complete(*state->lastAnswer);
    else
        state->result.completeError(state->lastFailure);
}

// The first 200 or 206 among the fetches; else, once all ended, the last answer or failure.
CompleterFuture<UpstreamResponse> firstOk(const std::vector<CompleterFuture<UpstreamResponse>> &fetches)
{
    auto state = std::make_shared<FirstOkState>();
    // Set before the loop, because a watcher whose fetch has already completed can finish inside
    // its call. An empty list would leave the result pending for good.
    state->remaining = int(fetches.size());
    for (const auto &fetch : fetches)
        watchForOk(fetch, state);
    return state->result.future();
}

bool isTimeout(std::exception_ptr error)
{
    // An exception_ptr shows its type only by being rethrown; it must not be null here.
    try {
        std::rethrow_exception(error);
    } catch (const GatewayTimeout &) {
        return true;
    } catch (...) {
        return false;
    }
}

// Lets the fetch go once its readers have all left at two looks in a row; ends with the fetch.
QCoro::Task<void> watchReaders(Clock &clock, std::weak_ptr<GatewaySource> weak, std::shared_ptr<FetchReaders> readers,
                               std::shared_ptr<UpstreamFetchScope> scope)
{
    // One look with readers resets the count, so left, back, left gives 1, 0, 1 and no abort. Once
    // the readers have left for good, the fetch ends between one and two look intervals later.
    int readerless = 0;
    while (!scope->abort->isAborted()) {
        co_await clock.sleep(kReaderLookMs);
        // The source is held weakly, so a sleeping watcher does not keep it alive or in use for
        // the registry.
        if (weak.expired())
            co_return;
        readerless = readers->left() ? readerless + 1 : 0;
        if (readerless >= 2)
            scope->abort->abort();
    }
}

// Ends the fetch's scope when the fetch ends, however it ends: no attempt outlives its fetch.
class ScopeEnd {
public:
    explicit ScopeEnd(std::shared_ptr<UpstreamFetchScope> scope) : _scope(std::move(scope)) {}
    // Also stops the slower run of a race, and lets watchReaders() finish at its next look.
    ~ScopeEnd() { _scope->abort->abort(); }
    ScopeEnd(const ScopeEnd &) = delete;
    ScopeEnd &operator=(const ScopeEnd &) = delete;

private:
    std::shared_ptr<UpstreamFetchScope> _scope;
};

QVariant rangeText(std::optional<int64_t> start, std::optional<int64_t> end)
{
    // 0 and 1023 give "0-1023", a start of 500 alone "500-", an end of 99 alone "0-99"; with
    // neither, the value is null.
    if (!start && !end)
        return QVariant();
    return QString::number(start.value_or(0)) + QLatin1Char('-') + (end ? QString::number(*end) : QString());
}

} // namespace

UpstreamFetcher::UpstreamFetcher(std::shared_ptr<GatewayContext> context) : _context(std::move(context))
{}

QCoro::Task<UpstreamResponse> UpstreamFetcher::fetch(std::shared_ptr<GatewaySource> source, QUrl target,
                                                     int64_t maxBytes, std::optional<int64_t> start,
                                                     std::optional<int64_t> end, std::shared_ptr<FetchReaders> readers)
{
    // Keeps the fetcher alive across the waits, whoever else lets go of it.
    auto self = shared_from_this();
    source->diagnostics.upstreamStarted();
    bool probe = false;
    bool letGo = false;
    std::exception_ptr failure;
    std::optional<int> failureStatus;
    const auto met = std::make_shared<MetFailure>();
    try {
        const auto admitted = source->admit();
        probe = co_await admitted;
        const auto fetched = fetchOnce(source, target, maxBytes, start, end, probe, met, readers);
        UpstreamResponse answer = co_await fetched;
        source->diagnostics.upstreamAnswered(answer.status);
        co_return answer;
    } catch (const UpstreamAbandoned &) {
        failure = std::current_exception();
        letGo = true;
    } catch (const UpstreamException &error) {
        failure = std::current_exception();
        failureStatus = error.status;
    } catch (...) {
        failure = std::current_exception();
    }
    // With an answer, the probe is handed to noteStatus() in fetchOnce(); when the fetch fails it
    // has to be settled here. If admit() itself threw, `probe` is still false and there is nothing
    // to settle.
    if (probe)
        source->settleProbe();
    // Nobody reading is no sign of the upstream's health: a later revival must not blame it. A
    // failure an attempt met before the let-go is, and counts as the fetch's failure, as it would
    // for a reader that stayed.
    if (letGo && !met->met)
        source->diagnostics.upstreamLetGo();
    else
        source->diagnostics.upstreamErrored(letGo ? met->status : failureStatus);
    std::rethrow_exception(failure);
}

QCoro::Task<UpstreamResponse> UpstreamFetcher::fetchOnce(std::shared_ptr<GatewaySource> source, QUrl target,
                                                         int64_t maxBytes, std::optional<int64_t> start,
                                                         std::optional<int64_t> end, bool probe,
                                                         std::shared_ptr<MetFailure> met,
                                                         std::shared_ptr<FetchReaders> readers)
{
    auto self = shared_from_this();
    // The deadline counts from here, so waiting for a limiter place or for admission does not use
    // it up. Retries and the hedge share it.
    const int64_t began = _context->clock.monotonicMs();
    const int64_t deadline = began + ceilMs(source->policy.duration(policy::app::gatewayTotalMs));
    const auto timeLeft = [this, deadline] {
        const int64_t left = deadline - _context->clock.monotonicMs();
        if (left <= 0)
            throw GatewayTimeout("gateway deadline");
        return left;
    };

    const auto scope = std::make_shared<UpstreamFetchScope>();
    // A request the upstream dropped, which the HTTP client then sent again by itself, is a
    // failure met even if the fetch is let go before the resend ends.
    scope->dropped = [met] {
        // Keeps a failure already noted, which may carry a status that this one lacks.
        if (!met->met)
            *met = {true, std::nullopt};
    };
    const ScopeEnd scopeEnd(scope);
    // A fetch that names no readers (driven directly, not for a request) runs to its end.
    if (readers)
        watchReaders(_context->clock, source, readers, scope);

    ++_context->stats.upstreamRequests;
    Completer<UpstreamResponse> first;
    // Started but not awaited, so that giving up the wait at the hedge delay leaves this run
    // going.
    forwardTask<UpstreamResponse>(attemptRun(source, scope, met, target, deadline, maxBytes, start, end), first);

    UpstreamResponse answer;
    bool hedged = false;
    // A refused source or a probe gets a single run, however slow: no hedge is added.
    if (source->refused || probe) {
        const auto waited = awaitWithin(first.future(), timeLeft(), _context->clock);
        answer = co_await waited;
    } else {
        const int64_t hedgeAfter = ceilMs(source->hedgeDelay(source->policy.duration(policy::app::hedgeMs)));
        std::exception_ptr firstFailure;
        try {
            // With a hedge delay of 2000 ms and 1500 ms left, the wait ends at 1500 ms; timeLeft()
            // then throws and no hedge starts.
            const auto waited = awaitWithin(first.future(), std::min(hedgeAfter, timeLeft()), _context->clock);
            answer = co_await waited;
        } catch (...) {
            firstFailure = std::current_exception();
        }
        // Handled outside the catch block, since a coroutine cannot await inside a handler. A
        // failure other than a timeout has been through attemptRun()'s own retry rules, so it is
        // passed on without a hedge.
        if (firstFailure) {
            if (!isTimeout(firstFailure))
                std::rethrow_exception(firstFailure);
            // Read before the counters, so a fetch already past its deadline is not counted as
            // hedged. A hedged fetch adds two to `upstreamRequests`; retries within a run add
            // nothing.
            const int64_t left = timeLeft();
            ++_context->stats.hedgedRequests;
            ++_context->stats.upstreamRequests;
            Completer<UpstreamResponse> second;
            forwardTask<UpstreamResponse>(attemptRun(source, scope, met, target, deadline, maxBytes, start, end),
                                          second);
            // The first run is still in the race: its late 206 wins over a pending second run, and
            // its 503 waits for the second's outcome.
            const auto raced = awaitWithin(firstOk({first.future(), second.future()}), left, _context->clock);
            answer = co_await raced;
            hedged = true;
        }
    }

    const int64_t elapsed = _context->clock.monotonicMs() - began;
    source->recordMs(double(elapsed));
    // Read before noteStatus(), which may change it. The pause event goes out when the pause is
    // new or the answer was a probe's, so other answers during a pause do not repeat it.
    const std::optional<int64_t> pausedBefore = source->pausedUntil;
    const bool stopped = source->noteStatus(answer.status, probe);
    const MetricProps sourceProps{{QStringLiteral("source"), source->id},
                                  {QStringLiteral("host"), target.host()},
                                  {QStringLiteral("status"), answer.status}};
    if (stopped)
        _context->emitEvent(QStringLiteral("gateway_source_expired"), sourceProps);
    else if (source->pausedUntil && (!pausedBefore || probe))
        _context->emitEvent(QStringLiteral("gateway_source_paused"), sourceProps);

    _context->stats.upstreamBytes += answer.body.size();
    MetricProps props{{QStringLiteral("source"), source->id},
                      {QStringLiteral("transport"), source->transport->name()},
                      {QStringLiteral("fallback"), source->transport->usingFallback()},
                      {QStringLiteral("host"), target.host()},
                      {QStringLiteral("status"), answer.status},
                      {QStringLiteral("bytes"), qint64(answer.body.size())},
                      {QStringLiteral("ms"), qint64(elapsed)},
                      {QStringLiteral("range"), rangeText(start, end)}};
    if (hedged)
        props.append({QStringLiteral("hedged"), true});
    _context->emitEvent(QStringLiteral("gateway_upstream"), props);
    co_return answer;
}

QCoro::Task<UpstreamResponse> UpstreamFetcher::attemptRun(std::shared_ptr<GatewaySource> source,
                                                          std::shared_ptr<UpstreamFetchScope> scope,
                                                          std::shared_ptr<MetFailure> met, QUrl target,
                                                          int64_t deadline, int64_t maxBytes,
                                                          std::optional<int64_t> start, std::optional<int64_t> end)
{
    auto self = shared_from_this();
    // A configured count below 1 still makes one attempt.
    const int64_t attempts = std::max<int64_t>(1, int64_t(source->policy.number(policy::app::gatewayAttempts)));
    const double retryMs = source->policy.number(policy::app::gatewayRetryMs);
    // Has no end condition: it is left by an answer or an exception.
    for (int64_t i = 0;; ++i) {
        if (scope->abort->isAborted())
            throw fetchAbandoned();
        int64_t left = deadline - _context->clock.monotonicMs();
        if (left <= 0)
            throw GatewayTimeout("gateway deadline");
        std::exception_ptr failure;
        QString failureText;
        try {
            Completer<UpstreamResponse> fetched;
            forwardTask<UpstreamResponse>(
                source->transport->fetchWithin(scope, target, deadline, start, end, maxBytes), fetched);
            const auto waited = awaitWithin(fetched.future(), left, _context->clock);
            co_return co_await waited;
        } catch (const UpstreamAbandoned &) {
            // Being let go is not a failure of the upstream, so `met` stays as earlier attempts
            // left it.
            throw;
        } catch (const UpstreamException &error) {
            // Passed on at once; a hedge still running may yet be let go.
            *met = {true, error.status};
            throw;
        } catch (const std::logic_error &) {
            // A program error is neither retried nor noted in `met`.
            throw;
        } catch (const std::exception &error) {
            // Kept for after the handler, where the backoff can be awaited. Failures that reach
            // this point are the ones that are retried.
            failure = std::current_exception();
            failureText = QString::fromUtf8(error.what());
            *met = {true, std::nullopt};
        } catch (...) {
            throw;
        }
        // A fetch that ended takes no more attempts.
        if (scope->abort->isAborted())
            throw fetchAbandoned();
        if (i + 1 >= attempts)
            std::rethrow_exception(failure);
        _context->emitEvent(
            QStringLiteral("gateway_upstream_retry"),
            {{QStringLiteral("host"), target.host()}, {QStringLiteral("error"), firstLine(failureText)}});
        // Doubles from one attempt to the next, computed in microseconds and rounded up to
        // milliseconds below: a `retryMs` of 250 waits 250, 500, then 1000 ms, and 0.5 waits 1 ms
        // at first.
        const auto delay = int64_t(std::llround(retryMs * 1000.0 * std::pow(2.0, double(i))));
        left = deadline - _context->clock.monotonicMs();
        if (left <= 0)
            throw GatewayTimeout("gateway deadline");
        // Capped at the time left; a sleep that reaches the deadline ends in the timeout at the
        // top of the loop.
        co_await _context->clock.sleep(std::min((delay + 999) / 1000, left));
    }
}

QCoro::Task<UpstreamResponse> UpstreamFetcher::fetchInPlace(std::shared_ptr<GatewaySource> source, QUrl target,
                                                            int64_t maxBytes, int64_t start, int64_t end, bool urgent,
                                                            std::shared_ptr<FetchReaders> readers)
{
    auto self = shared_from_this();
    const auto acquired = source->acquire(_context->stats, urgent, readers);
    co_await acquired;
    // Built after acquire() has granted the place and kept until the coroutine ends, so it spans
    // admission, retries and the hedge.
    LimiterPlace place(source);
    const auto fetched = fetch(source, target, maxBytes, start, end, readers);
    co_return co_await fetched;
}

QCoro::Task<QByteArray> UpstreamFetcher::fetchWhole(std::shared_ptr<GatewaySource> source, QUrl target,
                                                    int64_t maxBytes, bool urgent, std::shared_ptr<FetchReaders> readers)
{
    auto self = shared_from_this();
    const auto acquired = source->acquire(_context->stats, urgent, readers);
    co_await acquired;
    LimiterPlace place(source);
    const auto fetched = fetch(source, target, maxBytes, std::nullopt, std::nullopt, readers);
    UpstreamResponse answer = co_await fetched;
    // fetch() returns other statuses as ordinary answers, and fetchInPlace() passes them on; here
    // they become exceptions. The diagnostics have by then recorded the request as answered, not
    // as failed.
    if (answer.status != 200 && answer.status != 206)
        throw UpstreamException(QStringLiteral("upstream ") + QString::number(answer.status), answer.status);
    co_return answer.body;
}

} // namespace vx
