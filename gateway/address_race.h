// Connecting one upstream request to the first of a name's addresses that takes it. An address
// that drops the connect (a broken IPv6 route, a host that is down) must cost a request a short
// wait, not the request: after a short budget, or at once when an attempt fails, the next address
// is tried beside the ones still connecting, and the first attempt that goes out on a connection
// goes on alone. A name with hundreds of silent addresses must not cost hundreds of sockets: a few
// attempts run at once at most, and the whole race ends when the fetch it serves ends.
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
// At most this many attempts of one race connect at once; the next address waits for one of them
// to fail. A fetch and its hedge together then hold no more than twice this in connects.
inline constexpr int kRaceAttemptsInFlight = 4;
// At most this many of a name's addresses are raced for one request: a retry or a hedge starts
// again at the ones not tried yet.
inline constexpr int kRaceAddresses = 10;

// A name's addresses in the order to try them: `first` (the one that answered last) when it is
// among them, else the first IPv6 address, else the first; after it the two families take
// turns, each in the order it came in.
QList<QHostAddress> raceOrder(const QList<QHostAddress> &addresses, const std::optional<QHostAddress> &first);

// What an attempt gets from the race.
struct RaceAttempt {
    // Trips when the attempt lost (another one connected first) or the race was stopped.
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

struct RaceLimits {
    // The wait before the next address is tried beside the ones still connecting.
    std::chrono::milliseconds budget = kConnectAttemptBudget;
    // Attempts connecting at once.
    int inFlight = kRaceAttemptsInFlight;
    // When it trips every attempt is aborted, the winner's too, and the race fails with HttpAborted.
    std::shared_ptr<AbortSignal> stop;
};

// Starts an attempt at place 0, then one at the next place whenever an attempt has failed since
// the last start or the newest has had `budget` without any attempt connecting, as long as fewer
// than `inFlight` are connecting. The first attempt that connects (or answers, for a client that
// gives no sign of the connect) is the one whose outcome is given; the others are aborted. When
// every place failed before connecting, fails with the last failure.
QCoro::Task<RaceWin> raceAddresses(int places, RaceLimits limits, Clock &clock, RaceStart start);

} // namespace vx
