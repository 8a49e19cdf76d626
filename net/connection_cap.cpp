#include "net/connection_cap.h"

#include <tuple>

namespace vx::net {

// A peer that has let a head time-out pass without a word or without taking a byte is the first
// to go, the quietest first: an idle connection costs its client a reconnect, a paused reader the
// rest of an answer it has shown no sign of wanting soon. Next go connections that have had their
// turn: answered and idle, or a reader that is not taking its answer. Last a connection still
// within its head time-out that has not been answered yet, which may be the real client arriving
// while another program floods the listener. A stream the peer is taking keeps its place, as does
// a connection at work on a request.
std::optional<int> capTier(const CapCandidate &candidate, const HttpLimits &limits)
{
    using S = ConnectionStanding;
    if (candidate.standing == S::AtWork)
        return std::nullopt;
    if (candidate.standing == S::MidHead && !limits.evictUnstartedAtCap)
        return std::nullopt;
    if (candidate.quietMs >= limits.headTimeoutMs)
        return 0;
    switch (candidate.standing) {
    case S::KeptAlive:
    case S::AnswerWaiting:
        return 1;
    case S::Newcomer:
    case S::MidHead:
        return 2;
    case S::StreamWaiting:
    case S::AtWork:
        break;
    }
    return std::nullopt;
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

} // namespace vx::net
