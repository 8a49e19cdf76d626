// The upstream transport over the application's HTTP client ("native"). It reaches only http
// and https addresses, and never a loopback, link-local or private address other than the
// source's own host: addresses inside remote playlists are not the user's choice.
// Thread contract: UI thread only.
#pragma once

#include "base/clock.h"
#include "base/http_client.h"
#include "gateway/gateway_types.h"

#include <QHash>
#include <QHostAddress>
#include <QString>

#include <memory>

namespace vx {

// A 200 answer to a ranged request carries the whole resource; past this it is refused.
inline constexpr int64_t kUpstreamMaxBodyBytes = 512LL * 1024 * 1024;

// True for addresses that name this machine or a private network, or that no media server has:
// loopback, unspecified, link-local, private-use, shared (carrier-grade NAT), unique-local IPv6,
// NAT64, protocol assignments, benchmarking, documentation, multicast, reserved and broadcast.
bool isInternalAddress(const QHostAddress &address);

class NativeTransport final : public UpstreamTransport {
public:
    // `ownHost`: the host of the source's own address, reachable whatever it resolves to.
    NativeTransport(std::shared_ptr<HttpClient> client, QString ownHost, Clock &clock = systemClock());

    QCoro::Task<UpstreamResponse> fetchBefore(QUrl target, int64_t deadlineMs, std::optional<int64_t> start,
                                              std::optional<int64_t> end) override;
    QString name() const override { return QStringLiteral("native"); }
    bool usingFallback() const override { return false; }

    // Fails with UpstreamException "upstream address refused" for an address it must not reach.
    QCoro::Task<void> checkAddress(QUrl url);

private:
    std::shared_ptr<HttpClient> _client;
    QString _ownHost;
    Clock &_clock;
    // Host name → whether it resolved to an internal address.
    QHash<QString, bool> _internalHosts;
};

} // namespace vx
