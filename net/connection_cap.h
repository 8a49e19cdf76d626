// Which connection gives way when a listener is at its connection cap, and which of those that
// have sent nothing when too many wait. Pure: the server describes each connection, this decides,
// so the order is tested apart from sockets and timers.
#pragma once

#include "net/http_server.h"

#include <QtGlobal>

#include <optional>
#include <vector>

namespace vx::net {

// What a connection is doing, as far as the cap cares.
enum class ConnectionStanding {
    // Reading a request body, its handler at work on an answer the peer keeps up with, or closing.
    AtWork,
    // Connected, and nothing answered yet.
    Newcomer,
    // Answered, and waiting for its next request (or reading it).
    KeptAlive,
    // A whole answer handed over, the peer yet to take it.
    AnswerWaiting,
    // A streamed answer waits for the peer to take what it was given.
    StreamWaiting,
};

struct CapCandidate {
    ConnectionStanding standing = ConnectionStanding::AtWork;
    // Since the peer last took bytes of an answer or sent a request, or the connection came to rest.
    qint64 quietMs = 0;
    // The same moment as an ever-growing count: lower has been quiet for longer.
    quint64 quietStamp = 0;
    // A newcomer's or kept-alive connection's request head has begun to arrive (or a pipelined
    // one waits to be read).
    bool midHead = false;
    // The peer has sent something. Until then a connection waits apart from the cap, among the
    // unheard (`HttpLimits::maxUnheardConnections`).
    bool heard = true;
};

// When the candidate gives way: lower tiers first; none for a connection that never does.
std::optional<int> capTier(const CapCandidate &candidate, const HttpLimits &limits);

// The index of the connection that gives way, or none.
std::optional<size_t> capVictim(const std::vector<CapCandidate> &candidates, const HttpLimits &limits);

// The unheard connections that give way so that no more than `HttpLimits::maxUnheardConnections`
// (at least one) wait: the indices of those that have waited longest, the longest first.
std::vector<size_t> unheardGivingWay(const std::vector<CapCandidate> &candidates, const HttpLimits &limits);

} // namespace vx::net
