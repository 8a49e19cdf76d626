// The application-wide proxy rule: loopback traffic never goes through a proxy.
// Thread contract: Qt queries the factory from any thread that runs network requests; the
// inner factory must be safe for that too (Qt's own factories are).
#pragma once

#include <QNetworkProxyFactory>
#include <QString>

#include <memory>

namespace vx {

// 127.0.0.0/8, ::1 (also written as an IPv4-mapped address) and the name localhost, in any
// letter case and with or without a final dot.
bool isLoopbackHost(const QString &host);

// Answers "no proxy" for loopback hosts and asks `inner` (the system proxy rule) for every
// other host; without an inner factory everything goes direct.
class LoopbackBypassProxyFactory final : public QNetworkProxyFactory {
public:
    explicit LoopbackBypassProxyFactory(std::unique_ptr<QNetworkProxyFactory> inner = nullptr);
    ~LoopbackBypassProxyFactory() override;

    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query) override;

private:
    std::unique_ptr<QNetworkProxyFactory> _inner;
};

// Installs a LoopbackBypassProxyFactory over `inner` as the application proxy factory, which
// every QNetworkAccessManager without a proxy of its own consults. Replaces any earlier one.
void installApplicationProxyFactory(std::unique_ptr<QNetworkProxyFactory> inner = nullptr);

} // namespace vx
