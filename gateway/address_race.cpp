#include "gateway/address_race.h"

#include "base/completer.h"

#include <algorithm>
#include <vector>

namespace vx {

namespace {

bool isV4(const QHostAddress &address)
{
    bool v4 = false;
    address.toIPv4Address(&v4);
    return v4;
}

struct RaceState {
    struct Entry {
        std::shared_ptr<AbortSignal> abort = std::make_shared<AbortSignal>();
        bool done = false;
        std::optional<HttpResponse> response;
        std::exception_ptr failure;
    };
    std::vector<Entry> entries;
    int started = 0;
    // Attempts that ended so far; the race looks whether one ended since its last start.
    int ended = 0;
    // The place that connected first; -1 while none has.
    int connected = -1;
    // The place that failed last.
    int failedLast = -1;
    // The race's stop tripped: every attempt was aborted.
    bool stopped = false;
    // Completed whenever an attempt connects or ends; made afresh before each look.
    Completer<void> changed;

    void connectedAt(int place)
    {
        if (connected < 0)
            connected = place;
        changed.complete();
    }
    void stop()
    {
        stopped = true;
        for (int place = 0; place < started; ++place)
            entries[size_t(place)].abort->abort();
        changed.complete();
    }
    int running() const
    {
        return int(std::count_if(entries.begin(), entries.begin() + started,
                                 [](const Entry &entry) { return !entry.done; }));
    }
};

// Holds a subscription to the race's stop for as long as the race runs.
class StopLink {
public:
    StopLink(std::shared_ptr<AbortSignal> stop, const std::shared_ptr<RaceState> &state) : _stop(std::move(stop))
    {
        if (_stop) {
            std::weak_ptr<RaceState> weak = state;
            _id = _stop->subscribe([weak] {
                if (auto live = weak.lock())
                    live->stop();
            });
        }
    }
    ~StopLink()
    {
        if (_stop)
            _stop->unsubscribe(_id);
    }
    StopLink(const StopLink &) = delete;
    StopLink &operator=(const StopLink &) = delete;

private:
    std::shared_ptr<AbortSignal> _stop;
    int _id = 0;
};

QCoro::Task<void> runAttempt(std::shared_ptr<RaceState> state, int place, QCoro::Task<HttpResponse> attempt)
{
    try {
        HttpResponse response = co_await std::move(attempt);
        state->entries[size_t(place)].response = std::move(response);
        // An answer is the surest sign of a connection, and the only one some clients give.
        if (state->connected < 0)
            state->connected = place;
    } catch (...) {
        state->entries[size_t(place)].failure = std::current_exception();
        state->failedLast = place;
    }
    state->entries[size_t(place)].done = true;
    ++state->ended;
    state->changed.complete();
}

QCoro::Task<void> wakeAfter(Clock &clock, int64_t ms, Completer<void> wake)
{
    co_await clock.sleep(ms);
    wake.complete();
}

} // namespace

QList<QHostAddress> raceOrder(const QList<QHostAddress> &addresses, const std::optional<QHostAddress> &first)
{
    if (addresses.isEmpty())
        return {};
    qsizetype lead = first ? addresses.indexOf(*first) : -1;
    if (lead < 0) {
        const auto v6 = std::find_if(addresses.begin(), addresses.end(),
                                     [](const QHostAddress &address) { return !isV4(address); });
        lead = v6 == addresses.end() ? 0 : qsizetype(v6 - addresses.begin());
    }
    const QHostAddress leader = addresses.at(lead);
    QList<QHostAddress> same;
    QList<QHostAddress> other;
    for (qsizetype i = 0; i < addresses.size(); ++i) {
        if (i == lead)
            continue;
        (isV4(addresses.at(i)) == isV4(leader) ? same : other).append(addresses.at(i));
    }
    QList<QHostAddress> order{leader};
    for (qsizetype i = 0; i < std::max(same.size(), other.size()); ++i) {
        if (i < other.size())
            order.append(other.at(i));
        if (i < same.size())
            order.append(same.at(i));
    }
    return order;
}

QCoro::Task<RaceWin> raceAddresses(int places, RaceLimits limits, Clock &clock, RaceStart start)
{
    auto state = std::make_shared<RaceState>();
    state->entries.resize(size_t(std::max(places, 1)));
    const int count = int(state->entries.size());
    const int inFlight = std::max(limits.inFlight, 1);
    const StopLink link(limits.stop, state);
    int endedAtLastStart = 0;
    int64_t lastStartMs = 0;
    while (true) {
        // Made before the look, so that nothing that happens after it goes unseen.
        state->changed = Completer<void>();
        if (state->stopped)
            throw HttpAborted();
        if (state->connected >= 0)
            break;
        const int running = state->running();
        if (running == 0 && state->started == count)
            std::rethrow_exception(state->entries[size_t(state->failedLast)].failure);
        // A failed attempt has had all the budget it needs.
        const bool failedSince = state->started == 0 || state->ended > endedAtLastStart;
        const int64_t now = clock.monotonicMs();
        const bool room = state->started < count && running < inFlight;
        if (room && (failedSince || now - lastStartMs >= limits.budget.count())) {
            const int place = state->started++;
            lastStartMs = now;
            endedAtLastStart = state->ended;
            RaceAttempt attempt;
            attempt.abort = state->entries[size_t(place)].abort;
            std::weak_ptr<RaceState> weak = state;
            attempt.connected = [weak, place] {
                if (auto live = weak.lock())
                    live->connectedAt(place);
            };
            runAttempt(state, place, start(place, std::move(attempt)));
            continue;
        }
        Completer<void> wake = state->changed;
        // At the cap only an attempt's end makes room; a timer would only wake the race for nothing.
        if (room)
            wakeAfter(clock, lastStartMs + limits.budget.count() - now, wake);
        co_await wake.future();
    }

    const int winner = state->connected;
    for (int place = 0; place < state->started; ++place) {
        if (place != winner && !state->entries[size_t(place)].done)
            state->entries[size_t(place)].abort->abort();
    }
    RaceState::Entry &won = state->entries[size_t(winner)];
    while (!won.done) {
        state->changed = Completer<void>();
        if (won.done)
            break;
        auto changed = state->changed.future();
        co_await changed;
    }
    if (won.failure)
        std::rethrow_exception(won.failure);
    RaceWin win;
    win.response = std::move(*won.response);
    win.place = winner;
    co_return win;
}

} // namespace vx
