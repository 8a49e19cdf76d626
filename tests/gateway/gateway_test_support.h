// What the gateway's tests share: an event log that outlives the gateway, a started gateway with
// sources over a fake upstream, and small HTTP clients that never touch a proxy.
#pragma once

#include "base/network_error_client.h"
#include "base/qt_http_client.h"
#include "gateway/gateway_registration.h"
#include "gateway/media_gateway.h"
#include "gateway/native_transport.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/fixtures.h"
#include "tests/support/run_task.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpSocket>

#include <memory>
#include <vector>

namespace vx::test {

struct GatewayEventLog {
    std::vector<std::pair<QString, MetricProps>> events;

    int count(const QString &name) const
    {
        return int(std::count_if(events.begin(), events.end(), [&](const auto &e) { return e.first == name; }));
    }
    // The properties of the last event of that name (empty when none).
    QVariantMap last(const QString &name) const
    {
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if (it->first != name)
                continue;
            QVariantMap map;
            for (const auto &[key, value] : it->second)
                map.insert(key, value);
            return map;
        }
        return {};
    }
};

inline GatewayEvents sinkInto(const std::shared_ptr<GatewayEventLog> &log)
{
    return [log](const QString &name, const MetricProps &props) { log->events.emplace_back(name, props); };
}

struct Fetched {
    int status = 0;
    QByteArray body;
    QHash<QByteArray, QByteArray> headers; // lower-case names
    bool failed = false;
};

inline Fetched fetchUrl(const QUrl &url, const QByteArray &range = {}, const QByteArray &method = "GET")
{
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(url);
    if (!range.isEmpty())
        request.setRawHeader("Range", range);
    // HEAD through head(): a custom HEAD would wait for the body its Content-Length announces.
    QNetworkReply *reply = method == "HEAD" ? manager.head(request) : manager.sendCustomRequest(request, method);
    const bool done = waitUntil([reply] { return reply->isFinished(); }, std::chrono::seconds(60));
    Fetched fetched;
    if (!done) {
        reply->abort();
        fetched.failed = true;
    }
    fetched.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    fetched.body = reply->readAll();
    for (const auto &[name, value] : reply->rawHeaderPairs())
        fetched.headers.insert(name.toLower(), value);
    fetched.failed = fetched.failed || (reply->error() != QNetworkReply::NoError && fetched.status == 0);
    reply->deleteLater();
    return fetched;
}

// A raw client: sends one request and keeps whatever arrives, so a test can stop reading or
// close the connection in the middle of a body.
class RawClient {
public:
    RawClient(const QUrl &url, const QByteArray &extraHeaders = {})
    {
        _socket.connectToHost(QHostAddress::LocalHost, quint16(url.port()));
        QObject::connect(&_socket, &QTcpSocket::readyRead, [this] { received += _socket.readAll(); });
        QObject::connect(&_socket, &QTcpSocket::disconnected, [this] { ended = true; });
        ask(url, extraHeaders);
    }
    // Another request on the same connection.
    void ask(const QUrl &url, const QByteArray &extraHeaders = {})
    {
        _socket.write("GET " + url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority)
                      + " HTTP/1.1\r\nHost: " + url.host().toLatin1() + "\r\n" + extraHeaders + "\r\n");
    }
    ~RawClient() { _socket.abort(); }
    void close() { _socket.abort(); }
    bool connected() const { return _socket.state() == QAbstractSocket::ConnectedState; }

    QByteArray received;
    // The server closed the connection.
    bool ended = false;

private:
    QTcpSocket _socket;
};

struct GatewayHarness {
    std::shared_ptr<GatewayEventLog> log = std::make_shared<GatewayEventLog>();
    std::shared_ptr<MediaGateway> gateway;

    explicit GatewayHarness(Clock &clock = systemClock())
    {
        gateway = MediaGateway::create(sinkInto(log), clock);
        runTask(gateway->start());
    }

    // A source over the native transport, allowed to reach `origin`'s own (loopback) host.
    std::shared_ptr<GatewaySource> addSource(const QString &id, const QUrl &origin, int64_t blockSize = 1 << 20,
                                             const RuntimePolicy &policy = RuntimePolicy())
    {
        GatewaySourceOptions options = gatewaySourceOptions(id, origin, policy);
        options.blockSize = blockSize;
        options.refusalPause = std::chrono::milliseconds(0);
        return gateway->addSource(std::move(options));
    }

    QUrl urlOf(const std::shared_ptr<GatewaySource> &source, const QUrl &target, const QString &kind,
               const QString &query = {})
    {
        return gateway->localUrl(source, target, kind, query);
    }
};

// The 10 MiB fixture whose 4-byte words count up from 0.
inline QByteArray blob10m()
{
    QFile file(fixturePath(QStringLiteral("blob10m.bin")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace vx::test
