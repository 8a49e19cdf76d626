#include "src/translate/route_gate.h"

#include "base/exception_as.h"
#include "base/spawn.h"
#include "base/with_timeout.h"
#include "protocol/job_wait.h"
#include "protocol/request_errors.h"
#include "protocol/window_jobs.h"

#include <algorithm>
#include <utility>

namespace vx {

QString routeMaterialKey(const QString &kind, const QString &mediaId, const std::optional<QString> &srcLang,
                         const QString &tgtLang)
{
    return kind + u'|' + mediaId + u'|' + srcLang.value_or(QString()) + u'|' + tgtLang;
}

QString routeGroupFor(const QString &address, const std::optional<QString> &audioMediaId)
{
    // An empty id is no id: every unresolved video would otherwise share one route.
    if (audioMediaId && !audioMediaId->isEmpty())
        return *audioMediaId;
    return address;
}

bool isRouteDrainFailure(const std::exception &error)
{
    return dynamic_cast<const RouteDrainTimeout *>(&error) != nullptr
        && std::string_view(error.what()) == kRouteDrainTimeout;
}

bool isRouteDrainFailure(const std::exception_ptr &error)
{
    const auto *e = exceptionAs<std::exception>(error);
    return e && isRouteDrainFailure(*e);
}

namespace {

class ApiRouteClient final : public RouteClient {
public:
    ApiRouteClient(VxApiClient client, Clock &clock) : _client(std::move(client)), _clock(clock) {}

    const void *httpIdentity() const override { return _client.httpClient().get(); }
    std::chrono::milliseconds requestTimeout() const override { return _client.timeout(); }

    QCoro::Task<std::optional<QString>> lookupJobKey(WindowQuery query, bool track,
                                                     std::chrono::milliseconds timeout) override
    {
        LookupResult result;
        if (track)
            result = co_await lookupTrackWindow(_client, std::move(query), timeout);
        else
            result = co_await lookupAudioWindow(_client, std::move(query), timeout);
        if (!result.job)
            co_return std::nullopt;
        co_return result.job->jobKey;
    }

    QCoro::Task<void> waitForTerminal(QString jobKey, std::chrono::milliseconds limit) override
    {
        JobWaitOptions options;
        options.limit = limit;
        co_await waitForJob(_client, std::move(jobKey), std::move(options), _clock);
    }

private:
    VxApiClient _client;
    Clock &_clock;
};

bool isTimeout(const std::exception_ptr &error)
{
    return exceptionAs<TimeoutError>(error) || exceptionAs<RouteDrainTimeout>(error);
}

// A failure of the service that says nothing about the jobs a drain waits for: no connection, a
// time-out of one request, a server error or a busy answer. The long poll's own deadline is not
// one of them: the job was still running then.
bool passingFailure(const std::exception_ptr &error)
{
    const auto *e = exceptionAs<VxApiException>(error);
    return e && e->code != QLatin1String(client_code::kJobWaitTimeout) && e->action() == RequestErrorAction::retry;
}

// Only these refusals prove the service never took the job; anything else (network failure,
// time-out, 5xx, other 429s) may have left one running.
bool definitelyRejected(const std::exception_ptr &error)
{
    const auto *e = exceptionAs<VxApiException>(error);
    if (!e)
        return false;
    switch (e->status) {
    case 400:
    case 401:
    case 403:
    case 404:
    case 409:
    case 413:
    case 422:
        return true;
    case 429:
        return e->action() == RequestErrorAction::gapRetryLimited;
    default:
        return false;
    }
}

} // namespace

std::shared_ptr<RouteClient> routeClientFor(VxApiClient client, Clock &clock)
{
    return std::make_shared<ApiRouteClient>(std::move(client), clock);
}

namespace {

struct Submission {
    explicit Submission(CompleterFuture<SubmitResult> pending) : result(std::move(pending)) {}

    std::shared_ptr<RouteClient> client;
    CompleterFuture<SubmitResult> result;
    int64_t generation = 0;
    WindowQuery query;
    bool track = false;
    std::optional<QString> jobKey;
    std::optional<int64_t> failedAt; // monotonic ms of the first failure
};
using SubmissionPtr = std::shared_ptr<Submission>;

struct RouteState {
    std::optional<QString> material; // none before the first generation
    const void *clientIdentity = nullptr;
    int64_t generation = 0;
    int64_t drainSerial = 0; // +1 for every drain started, a generation's repeated drains included
    int64_t claims = 0;
    int64_t epoch = 0;
    bool drainFailed = false;
    // The failure said nothing about the old jobs (the service could not be reached or answered
    // with a passing error), so draining again may succeed; a time-out means they still run.
    bool drainMayRetry = false;
    CompleterFuture<void> drain;
    std::vector<SubmissionPtr> submissions; // insertion order, no duplicates

    explicit RouteState(CompleterFuture<void> done) : drain(std::move(done)) {}

    void removeSubmissions(const std::function<bool(const SubmissionPtr &)> &match)
    {
        std::erase_if(submissions, match);
    }
};
using RouteStatePtr = std::shared_ptr<RouteState>;

CompleterFuture<void> completedFuture()
{
    Completer<void> done;
    done.complete();
    return done.future();
}

} // namespace

struct RouteGate::Shared {
    explicit Shared(Clock &c) : clock(c) {}
    Clock &clock;
    std::unordered_map<QString, RouteStatePtr> routes;

    int64_t now() const { return clock.monotonicMs(); }
};

namespace {

using SharedPtr = std::shared_ptr<RouteGate::Shared>;

template<typename T>
QCoro::Task<void> forwardTo(QCoro::Task<T> task, Completer<T> done)
{
    try {
        done.complete(co_await std::move(task));
    } catch (...) {
        done.completeError(std::current_exception());
    }
}

QCoro::Task<std::optional<QString>> lookupForSettle(SharedPtr shared, SubmissionPtr s, int64_t deadline,
                                                    std::shared_ptr<RouteClient> client)
{
    const int64_t left = deadline - shared->now();
    if (left <= 0)
        throw RouteDrainTimeout();
    // A service that does not answer costs one request's time-out, not the whole drain's.
    const std::chrono::milliseconds timeout = std::min(std::chrono::milliseconds(left), client->requestTimeout());
    co_return co_await withTimeout(client->lookupJobKey(s->query, s->track, timeout), timeout, shared->clock);
}

// Returns once the service has no live job left for `s`, or fails.
QCoro::Task<void> settle(SharedPtr shared, SubmissionPtr s, int64_t deadline, std::shared_ptr<RouteClient> client)
{
    std::optional<QString> jobKey;
    std::exception_ptr failure;
    try {
        jobKey = (co_await s->result).jobKey;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!jobKey) {
        if (definitelyRejected(failure))
            co_return;
        if (!s->failedAt)
            s->failedAt = shared->now();
        const int64_t graceEnd = *s->failedAt + kRouteLookupGrace.count();
        jobKey = co_await lookupForSettle(shared, s, deadline, client);
        if (!jobKey) {
            if (graceEnd <= shared->now())
                co_return; // the service never accepted it
            if (graceEnd > deadline)
                throw RouteDrainTimeout();
            co_await shared->clock.sleep(graceEnd - shared->now());
            jobKey = co_await lookupForSettle(shared, s, deadline, client);
            if (!jobKey)
                co_return;
        }
    }
    const int64_t left = deadline - shared->now();
    if (left <= 0)
        throw RouteDrainTimeout();
    try {
        co_await client->waitForTerminal(*jobKey, std::chrono::milliseconds(left));
    } catch (const VxApiException &error) {
        // A service that restarted (or let the job go) no longer knows it: nothing of it runs on
        // to clash with the new generation. Waiting for it would fail every later drain too.
        if (error.action() != RequestErrorAction::jobNotFound)
            throw;
    }
}

struct Joint {
    size_t left = 0;
    std::exception_ptr first;
    Completer<void> done;
};

QCoro::Task<void> joinOne(std::shared_ptr<Joint> joint, QCoro::Task<void> task)
{
    try {
        co_await std::move(task);
    } catch (...) {
        if (!joint->first)
            joint->first = std::current_exception();
    }
    if (--joint->left == 0)
        joint->done.complete();
}

// Settles every submission at once and waits for all of them; fails with the first failure seen.
// `client` null: each submission with the client that made it.
QCoro::Task<void> settleAll(SharedPtr shared, std::vector<SubmissionPtr> subs, int64_t deadline,
                            std::shared_ptr<RouteClient> client)
{
    if (subs.empty())
        co_return;
    auto joint = std::make_shared<Joint>();
    joint->left = subs.size();
    for (const auto &s : subs)
        spawn(joinOne(joint, settle(shared, s, deadline, client ? client : s->client)));
    co_await joint->done.future();
    if (joint->first)
        std::rethrow_exception(joint->first);
}

QCoro::Task<void> drainGeneration(SharedPtr shared, RouteStatePtr state, int64_t generation,
                                  CompleterFuture<void> previous, int64_t deadline, std::shared_ptr<RouteClient> client)
{
    try {
        co_await previous;
    } catch (...) {
        // The previous generation's outcome is its own; whatever it left is settled below.
    }
    if (shared->now() >= deadline)
        throw RouteDrainTimeout();
    const std::vector<SubmissionPtr> copy = state->submissions;
    co_await settleAll(shared, copy, deadline, client);
    if (shared->now() > deadline)
        throw RouteDrainTimeout();
    if (state->generation != generation)
        throw RouteStateError(kRouteSuperseded);
    state->removeSubmissions(
        [&](const SubmissionPtr &s) { return std::find(copy.begin(), copy.end(), s) != copy.end(); });
}

// Runs the drain under its cut-off; the cut-off ends only the wait, the drain itself runs on.
QCoro::Task<void> runDrain(SharedPtr shared, RouteStatePtr state, int64_t generation, CompleterFuture<void> previous,
                           int64_t deadline, std::shared_ptr<RouteClient> client, Completer<void> done)
{
    try {
        co_await withTimeout(drainGeneration(shared, state, generation, std::move(previous), deadline, client),
                             kRouteDrainLimit, shared->clock);
        done.complete();
    } catch (...) {
        if (state->generation == generation) {
            state->drainFailed = true;
            state->drainMayRetry = passingFailure(std::current_exception());
        }
        done.completeError(std::current_exception());
    }
}

QCoro::Task<void> finalDrain(SharedPtr shared, QString group, RouteStatePtr state, int64_t epoch)
{
    const int64_t deadline = shared->now() + kRouteDrainLimit.count();
    try {
        co_await state->drain;
        co_await settleAll(shared, state->submissions, deadline, nullptr);
    } catch (...) {
        co_return; // keep the route: the next claim drains what is left
    }
    auto it = shared->routes.find(group);
    if (it != shared->routes.end() && it->second == state && state->claims == 0 && state->epoch == epoch)
        shared->routes.erase(it);
}

// Starts a fresh drain of the ticket's generation when the drain it holds failed in a passing
// way, and has the ticket wait for the route's current drain.
void drainAgainIfFailed(const SharedPtr &shared, RouteTicket &ticket, const std::shared_ptr<RouteClient> &client)
{
    const auto it = shared->routes.find(ticket.group);
    if (!ticket.active || it == shared->routes.end())
        return;
    const RouteStatePtr state = it->second;
    if (state->generation != ticket.generation || state->material != ticket.material)
        return;
    if (state->drainSerial == ticket.drainSerial) {
        if (!state->drainFailed || !state->drainMayRetry)
            return;
        state->drainFailed = false;
        state->drainMayRetry = false;
        Completer<void> done;
        state->drain = done.future();
        ++state->drainSerial;
        spawn(runDrain(shared, state, state->generation, completedFuture(), shared->now() + kRouteDrainLimit.count(),
                       client, done));
    }
    ticket.drain = state->drain;
    ticket.drainSerial = state->drainSerial;
}

} // namespace

RouteGate::RouteGate(Clock &clock) : _shared(std::make_shared<Shared>(clock))
{}

RouteGate::~RouteGate() = default;

RouteTicketPtr RouteGate::claim(const QString &group, const QString &material, std::shared_ptr<RouteClient> client)
{
    RouteStatePtr &slot = _shared->routes[group];
    if (!slot)
        slot = std::make_shared<RouteState>(completedFuture());
    RouteStatePtr state = slot;
    state->claims += 1;
    state->epoch += 1;

    const void *identity = client ? client->httpIdentity() : nullptr;
    if (state->material == material && !state->drainFailed && state->clientIdentity == identity)
        return std::make_shared<RouteTicket>(
            RouteTicket{group, material, state->generation, state->drain, true, state->drainSerial});

    state->material = material;
    state->clientIdentity = identity;
    state->drainFailed = false;
    state->drainMayRetry = false;
    const int64_t generation = ++state->generation;
    CompleterFuture<void> previous = state->drain;
    const int64_t deadline = _shared->now() + kRouteDrainLimit.count();
    Completer<void> done;
    state->drain = done.future();
    const int64_t serial = ++state->drainSerial;
    spawn(runDrain(_shared, state, generation, std::move(previous), deadline, std::move(client), done));
    return std::make_shared<RouteTicket>(RouteTicket{group, material, generation, done.future(), true, serial});
}

QCoro::Task<SubmitResult> RouteGate::submit(RouteTicketPtr ticket, std::shared_ptr<RouteClient> client, Send send,
                                            WindowQuery query, RouteSubmitOptions options)
{
    SharedPtr shared = _shared; // the gate object may go while we wait
    // A submit after a failed drain drains again rather than meeting the same failure for as long
    // as the claim lives: the outage behind it may be over.
    drainAgainIfFailed(shared, *ticket, client);
    try {
        co_await ticket->drain;
    } catch (...) {
        if (isTimeout(std::current_exception()))
            throw RouteDrainTimeout();
        throw;
    }
    if (options.validate && !co_await options.validate())
        throw RouteStateError(kRouteSourceChanged);

    auto it = shared->routes.find(ticket->group);
    if (!ticket->active || it == shared->routes.end() || it->second->generation != ticket->generation
        || it->second->material != ticket->material)
        throw RouteStateError(kRouteSuperseded);
    RouteStatePtr state = it->second;

    Completer<SubmitResult> result;
    auto record = std::make_shared<Submission>(result.future());
    record->client = std::move(client);
    record->generation = ticket->generation;
    record->query = std::move(query);
    record->track = options.track;
    state->submissions.push_back(record);
    try {
        spawn(forwardTo(send(), result));
    } catch (...) {
        result.completeError(std::current_exception()); // `send` failed before it started
    }

    try {
        SubmitResult submitted = co_await result.future();
        record->jobKey = submitted.jobKey;
        co_return submitted;
    } catch (...) {
        const auto error = std::current_exception();
        if (!record->failedAt)
            record->failedAt = shared->now();
        if (definitelyRejected(error))
            state->removeSubmissions([&](const SubmissionPtr &s) { return s == record; });
        throw;
    }
}

void RouteGate::markTerminal(const RouteTicketPtr &ticket, const QString &jobKey)
{
    auto it = _shared->routes.find(ticket->group);
    if (it == _shared->routes.end())
        return;
    it->second->removeSubmissions(
        [&](const SubmissionPtr &s) { return s->generation == ticket->generation && s->jobKey == jobKey; });
}

void RouteGate::release(const RouteTicketPtr &ticket)
{
    if (!ticket || !ticket->active)
        return;
    ticket->active = false;
    auto it = _shared->routes.find(ticket->group);
    if (it == _shared->routes.end())
        return;
    RouteStatePtr state = it->second;
    state->claims -= 1;
    if (state->claims > 0)
        return;
    const int64_t epoch = ++state->epoch;
    spawn(finalDrain(_shared, ticket->group, state, epoch));
}

bool RouteGate::hasRoute(const QString &group) const
{
    return _shared->routes.count(group) > 0;
}

int64_t RouteGate::generationOf(const QString &group) const
{
    auto it = _shared->routes.find(group);
    return it == _shared->routes.end() ? 0 : it->second->generation;
}

int64_t RouteGate::pendingSubmissions(const QString &group) const
{
    auto it = _shared->routes.find(group);
    return it == _shared->routes.end() ? 0 : int64_t(it->second->submissions.size());
}

} // namespace vx
