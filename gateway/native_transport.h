// The upstream transport over the application's HTTP client ("native"). It reaches only http
// and https addresses, and never a loopback, link-local or private address other than the
// source's own origin: addresses inside remote playlists are not the user's choice. A name is
// resolved once for the check, and the request connects only to the addresses that were checked:
// the next one is tried beside it when one refuses or has not connected within a short budget,
// and the first that connects carries the request. An address that took a request and brought no
// head in time is tried after the others for a while, and a retry or a hedge of one fetch goes to
// an address the fetch has not been to when the name has one.
// Thread contract: UI thread only.
#pragma once

#include "base/block_buffers.h"
#include "base/clock.h"
#include "base/http_client.h"
#include "gateway/address_race.h"
#include "gateway/gateway_types.h"

#include <QHash>
#include <QHostAddress>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace vx {

// A request whose body brings no byte for this long is given up, and its fetch tries again.
inline constexpr std::chrono::milliseconds kUpstreamReadIdle{8000};
// A request whose head has not come this long after its first connect began (a silent address,
// a server that takes the request and says nothing, a head sent a byte at a time) is given up,
// and its fetch tries again elsewhere. Twice the slowest head an honest server is known to take.
inline constexpr std::chrono::milliseconds kUpstreamHeadLimit{20000};

// True for addresses that name this machine or a private network, or that no media server has:
// loopback, unspecified, link-local, private-use, shared (carrier-grade NAT), unique-local IPv6,
// NAT64, protocol assignments, benchmarking, documentation, multicast, reserved and broadcast.
bool isInternalAddress(const QHostAddress &address);

// The addresses a host name resolves to (empty when it does not resolve).
using HostResolver = std::function<QCoro::Task<QList<QHostAddress>>(QString host)>;
HostResolver systemResolver();

class NativeTransport final : public UpstreamTransport {
public:
    // `ownOrigin`: the scheme, host and port of the source's own address, reachable whatever
    // its host resolves to.
    // `buffers`: where blocks (answers to a bounded range) are gathered.
    NativeTransport(std::shared_ptr<HttpClient> client, const QUrl &ownOrigin, Clock &clock = systemClock(),
                    HostResolver resolver = systemResolver(),
                    std::shared_ptr<BlockBuffers> buffers = BlockBuffers::shared());

    QCoro::Task<UpstreamResponse> fetchBefore(QUrl target, int64_t deadlineMs, std::optional<int64_t> start,
                                              std::optional<int64_t> end, int64_t maxBytes) override;
    // Fails with GatewayTimeout "upstream head" when no head came within the head limit, and
    // with fetchAbandoned() once the scope's signal tripped.
    QCoro::Task<UpstreamResponse> fetchWithin(std::shared_ptr<UpstreamFetchScope> scope, QUrl target,
                                              int64_t deadlineMs, std::optional<int64_t> start,
                                              std::optional<int64_t> end, int64_t maxBytes) override;
    QString name() const override { return QStringLiteral("native"); }
    // Fails a request with GatewayTimeout "upstream idle" once no byte of its body came for
    // `idle`. The connect and the head have the head limit.
    void setReadIdle(std::chrono::milliseconds idle) { _readIdle = idle; }
    // How long a connect to one of a name's addresses is waited for before the next is tried too.
    void setConnectBudget(std::chrono::milliseconds budget) { _connectBudget = budget; }
    bool usingFallback() const override { return false; }

    // Fails with UpstreamException "upstream address refused" for an address it must not reach.
    // Gives the addresses a request to `url` may connect to, in the order to try them (none for
    // a literal address).
    QCoro::Task<QList<QHostAddress>> checkAddress(QUrl url);

private:
    // One request of a fetch, raced across `addresses` (none: the host itself) under the head
    // limit; a redirect is an answer here.
    QCoro::Task<HttpResponse> sendHop(std::shared_ptr<UpstreamFetchScope> scope, QUrl url, std::optional<int64_t> start,
                                      std::optional<int64_t> end, int64_t maxBytes, QList<QHostAddress> addresses,
                                      int64_t deadlineMs);
    // The checked name of `url` is tried at `address` first from now on.
    void answeredAt(const QUrl &url, const QHostAddress &address);
    // The addresses took the request and brought no head in time: others go before them.
    void stalledAt(const QUrl &url, const QStringList &addresses);
    // `order` (the checked order) with the addresses neither stalled lately nor tried by this
    // fetch first, then the stalled ones, longest ago first, then the fetch's own, longest ago
    // first; no more than a race takes.
    QList<QHostAddress> inTurn(const QUrl &url, QList<QHostAddress> order, const UpstreamFetchScope &scope) const;

    struct Checked {
        // The name's addresses, as the resolver gave them.
        QList<QHostAddress> addresses;
        // The one that answered last.
        std::optional<QHostAddress> answered;
        // Address → when a request there last brought no head in time.
        QHash<QString, int64_t> stalled;
        // One of the name's addresses must not be reached.
        bool internal = false;
        int64_t atMs = 0;
    };

    std::shared_ptr<HttpClient> _client;
    QString _ownOrigin;
    Clock &_clock;
    HostResolver _resolver;
    // Blocks are gathered in buffers of the pool the gateway's cache gives them back to.
    std::shared_ptr<BlockBuffers> _buffers;
    std::chrono::milliseconds _readIdle = kUpstreamReadIdle;
    std::chrono::milliseconds _connectBudget = kConnectAttemptBudget;
    // Host name → the address checked for it, kept a short while.
    QHash<QString, Checked> _checkedHosts;
};

} // namespace vx
