// Connecting one upstream request to the first of a name's addresses that takes it. An address
// that drops the connect (a broken IPv6 route, a host that is down) must cost a request a short
// wait, not the request: after a short budget, or at once when an attempt fails, the next address
// is tried beside the ones still connecting, and the first attempt that goes out on a connection
// goes on alone.
// Thread contract: UI thread only (the thread of the requests).
#pragma once

#include "base/clock.h"
#include "base/http_client.h"
#include "base/http_send.h"

#include <QHostAddress>
#include <QList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace vx {

// How long an attempt may take to go out on a connection before the next address is tried beside
// it. The connect alone takes one round trip, but the sign we get comes after the TLS handshake
// too (two or three), so this is well above the 250 ms usual for a bare connect.
inline constexpr std::chrono::milliseconds kConnectAttemptBudget{750};

// A name's addresses in the order to try them: `first` (the one that answered last) when it is
// among them, else the first IPv6 address, else the first; after it the two families take
// turns, each in the order it came in.
QList<QHostAddress> raceOrder(const QList<QHostAddress> &addresses, const std::optional<QHostAddress> &first);

// What an attempt gets from the race.
struct RaceAttempt {
    // Trips when the attempt lost: another one connected first.
    std::shared_ptr<AbortSignal> abort;
    // For the attempt's request to call once it has gone out on a connection.
    std::function<void()> connected;
};

// Sends the request to the address at `place` under `attempt`. Must not hold on to anything the
// caller of the race owns: a losing attempt winds down after the race has ended.
using RaceStart = std::function<QCoro::Task<HttpResponse>(int place, RaceAttempt attempt)>;

struct RaceWin {
    HttpResponse response;
    int place = 0;
};

// Starts an attempt at place 0, then one at the next place whenever the newest has failed or has
// had `budget` without any attempt connecting. The first attempt
// that connects (or answers, for a client that gives no sign of the connect) is the one whose
// outcome is given; the others are aborted. When every place failed before connecting, fails
// with the last failure.
QCoro::Task<RaceWin> raceAddresses(int places, std::chrono::milliseconds budget, Clock &clock, RaceStart start);

} // namespace vx
