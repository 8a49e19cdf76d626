#include "net/connection_cap.h"

#include <algorithm>
#include <tuple>

namespace vx::net {

// A peer that has let a head time-out pass without a word or without taking a byte is the first
// to go, the quietest first: an idle connection costs its client a reconnect, a paused reader the
// rest of an answer it has shown no sign of wanting soon. Next go connections that have had their
// turn: answered and idle or sending on, or a reader that is not taking its answer. Last a
// connection still within its head time-out that has not been answered yet, which may be the real
// client arriving while another program floods the listener. A connection that has sent nothing
// is not at the cap at all: it waits among the unheard, so silent connections never keep a client
// that has spoken from its answer. A stream the peer is taking keeps its place, as does a
// connection at work on a request.
std::optional<int> capTier(const CapCandidate &candidate, const HttpLimits &limits)
{
    using S = ConnectionStanding;
    const bool quietLong = candidate.quietMs >= limits.headTimeoutMs;
    if (candidate.standing == S::AtWork || (candidate.standing == S::StreamWaiting && !quietLong))
        return std::nullopt;
    if (candidate.midHead && !limits.evictUnstartedAtCap)
        return std::nullopt;
    if (!candidate.heard)
        return std::nullopt;
    if (quietLong)
        return 0;
    return candidate.standing == S::Newcomer ? 2 : 1;
}

std::optional<size_t> capVictim(const std::vector<CapCandidate> &candidates, const HttpLimits &limits)
{
    std::optional<size_t> victim;
    std::tuple<int, quint64> best;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const std::optional<int> tier = capTier(candidates[i], limits);
        if (!tier)
            continue;
        const std::tuple<int, quint64> order{*tier, candidates[i].quietStamp};
        if (!victim || order < best) {
            victim = i;
            best = order;
        }
    }
    return victim;
}

// The longest waiting goes first: a client slowed between its connect and its request has as
// long as the most recent connections take to fill the room, which without a flood is until its
// idle time-out; a flood of silent connections only ever closes its own.
std::vector<size_t> unheardGivingWay(const std::vector<CapCandidate> &candidates, const HttpLimits &limits)
{
    std::vector<size_t> unheard;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (!candidates[i].heard)
            unheard.push_back(i);
    }
    const size_t room = size_t(std::max(limits.maxUnheardConnections, 1));
    if (unheard.size() <= room)
        return {};
    const size_t leaving = unheard.size() - room;
    std::partial_sort(unheard.begin(), unheard.begin() + std::ptrdiff_t(leaving), unheard.end(),
                      [&](size_t a, size_t b) { return candidates[a].quietStamp < candidates[b].quietStamp; });
    unheard.resize(leaving);
    return unheard;
}

} // namespace vx::net
