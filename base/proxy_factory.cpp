/*
 * Decides per query whether a connection goes direct or through the inner factory's proxies. The
 * host is classified first, so the inner factory is never asked about loopback hosts.
 */
#include "base/proxy_factory.h"

#include <QHostAddress>
#include <QUrl>

namespace vx {

bool isLoopbackHost(const QString &host)
{
    QString name = host.trimmed();
    // Brackets around an IPv6 literal must go before the address is parsed.
    if (name.startsWith(QLatin1Char('[')) && name.endsWith(QLatin1Char(']')))
        name = name.mid(1, name.size() - 2);
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    if (name.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    // Only literal addresses parse; no name lookup happens, so another name that resolves to
    // loopback is not recognised.
    if (!address.setAddress(name))
        return false;
    if (address.isLoopback())
        return true;
    // ::ffff:127.x.y.z reaches the same loopback interface.
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    return mapped && (v4 >> 24) == 127;
}

LoopbackBypassProxyFactory::LoopbackBypassProxyFactory(std::unique_ptr<QNetworkProxyFactory> inner)
    : _inner(std::move(inner))
{}

LoopbackBypassProxyFactory::~LoopbackBypassProxyFactory() = default;

QList<QNetworkProxy> LoopbackBypassProxyFactory::queryProxy(const QNetworkProxyQuery &query)
{
    // The URL's host stands in when the query names no peer.
    QString host = query.peerHostName();
    if (host.isEmpty())
        host = query.url().host();
    if (isLoopbackHost(host) || !_inner)
        return {QNetworkProxy(QNetworkProxy::NoProxy)};
    QList<QNetworkProxy> proxies = _inner->queryProxy(query);
    // An empty answer becomes an explicit direct entry, so the returned list always has at least
    // one.
    if (proxies.isEmpty())
        proxies.append(QNetworkProxy(QNetworkProxy::NoProxy));
    return proxies;
}

void installApplicationProxyFactory(std::unique_ptr<QNetworkProxyFactory> inner)
{
    // Qt takes ownership of the factory.
    QNetworkProxyFactory::setApplicationProxyFactory(new LoopbackBypassProxyFactory(std::move(inner)));
}

} // namespace vx
