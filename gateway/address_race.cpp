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
    // The place that connected first; -1 while none has.
    int connected = -1;
    // The place that failed last.
    int failedLast = -1;
    // Completed whenever an attempt connects or ends; made afresh before each look.
    Completer<void> changed;

    void connectedAt(int place)
    {
        if (connected < 0)
            connected = place;
        changed.complete();
    }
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

QCoro::Task<RaceWin> raceAddresses(int places, std::chrono::milliseconds budget, Clock &clock, RaceStart start)
{
    auto state = std::make_shared<RaceState>();
    state->entries.resize(size_t(std::max(places, 1)));
    const int count = int(state->entries.size());
    int started = 0;
    int64_t lastStartMs = 0;
    while (true) {
        // Made before the look, so that nothing that happens after it goes unseen.
        state->changed = Completer<void>();
        if (state->connected >= 0)
            break;
        const bool allEnded = std::all_of(state->entries.begin(), state->entries.begin() + started,
                                          [](const RaceState::Entry &entry) { return entry.done; });
        if (allEnded && started == count)
            std::rethrow_exception(state->entries[size_t(state->failedLast)].failure);
        // A failed attempt has had all the budget it needs.
        const bool newestEnded = started == 0 || state->entries[size_t(started - 1)].done;
        const int64_t now = clock.monotonicMs();
        if (started < count && (newestEnded || now - lastStartMs >= budget.count())) {
            const int place = started++;
            lastStartMs = now;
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
        if (started < count)
            wakeAfter(clock, lastStartMs + budget.count() - now, wake);
        co_await wake.future();
    }

    const int winner = state->connected;
    for (int place = 0; place < started; ++place) {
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
