#include "net/connection_cap.h"

#include <algorithm>
#include <tuple>

namespace vx::net {

// A peer that has let a head time-out pass without a word or without taking a byte is the first
// to go, the quietest first: an idle connection costs its client a reconnect, a paused reader the
// rest of an answer it has shown no sign of wanting soon. Next go connections that have had their
// turn: answered and idle or sending on, or a reader that is not taking its answer. Last a
// connection still within its head time-out that has not been answered yet, which may be the real
// client arriving while another program floods the listener; never one whose request has not had
// its chance to arrive, or a burst of connections accepted at once, or a client slowed between its
// connect and its request, would be closed unheard. A stream the peer is taking keeps its place,
// as does a connection at work on a request.
std::optional<int> capTier(const CapCandidate &candidate, const HttpLimits &limits)
{
    using S = ConnectionStanding;
    const bool quietLong = candidate.quietMs >= limits.headTimeoutMs;
    if (candidate.standing == S::AtWork || (candidate.standing == S::StreamWaiting && !quietLong))
        return std::nullopt;
    if (candidate.midHead && !limits.evictUnstartedAtCap)
        return std::nullopt;
    if (candidate.standing == S::Newcomer && !candidate.heard)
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

bool capAwaitsNewcomers(const std::vector<CapCandidate> &candidates)
{
    return std::any_of(candidates.begin(), candidates.end(), [](const CapCandidate &candidate) {
        return candidate.standing == ConnectionStanding::Newcomer && !candidate.heard;
    });
}

} // namespace vx::net
