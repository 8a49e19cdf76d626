// The proxy setting: how its record reads, how the environment becomes one, the 30 s cache,
// and real requests through a recording proxy, past a bypass, and past a dead proxy.
#include "platform/system_proxy/system_proxy.h"

#include "base/http_send.h"
#include "base/proxy_factory.h"
#include "base/qt_http_client.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_service.h"
#include "tests/support/run_task.h"

#include <QHash>
#include <QNetworkInterface>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace vx {
namespace {

struct DecisionCase {
    SystemProxy setting;
    const char *url;
    const char *directive;
};

TEST(SystemProxy, DecisionsOfTheRecord)
{
    const DecisionCase cases[] = {
        {{u"proxy.example:8080"_qs, u""_qs}, "https://api.example.com/v1", "PROXY proxy.example:8080; DIRECT"},
        {{u"http=a:1;https=b:2"_qs, u""_qs}, "http://x.example/", "PROXY b:2; DIRECT"},
        {{u"http=a:1 ; https=b:2"_qs, u""_qs}, "https://x.example/", "PROXY b:2; DIRECT"},
        {{u"http=a:1"_qs, u""_qs}, "https://x.example/", "PROXY a:1; DIRECT"},
        {{u"HTTPS=https://c:3"_qs, u""_qs}, "https://x.example/", "PROXY c:3; DIRECT"},
        {{u"ftp=f:21"_qs, u""_qs}, "https://x.example/", "DIRECT"},
        {{u"http://a:1"_qs, u""_qs}, "https://x.example/", "PROXY a:1; DIRECT"},
        {{u";;"_qs, u"*.corp"_qs}, "https://x.example/", "DIRECT"},
        {{u"p:1"_qs, u"<local>;*.corp"_qs}, "http://intranet/", "DIRECT"},
        {{u"p:1"_qs, u"<local>;*.corp"_qs}, "http://x.corp/", "DIRECT"},
        {{u"p:1"_qs, u"<local>;*.corp"_qs}, "http://X.CORP/", "DIRECT"},
        {{u"p:1"_qs, u"<local>;*.corp"_qs}, "http://corp/", "DIRECT"}, // dot-less: <local>
        {{u"p:1"_qs, u"*.corp"_qs}, "http://corp/", "PROXY p:1; DIRECT"},
        {{u"p:1"_qs, u"a+b.example"_qs}, "http://aab.example/", "PROXY p:1; DIRECT"}, // no regex
        {{u"p:1"_qs, u""_qs}, "http://127.0.0.1:8080/", "DIRECT"},
        {{u"p:1"_qs, u""_qs}, "http://localhost/", "DIRECT"},
        {{u"p:1"_qs, u""_qs}, "http://[::1]:80/", "DIRECT"},
    };
    for (const DecisionCase &c : cases) {
        SCOPED_TRACE(c.setting.proxy.toStdString() + " | " + c.setting.bypass.toStdString() + " | " + c.url);
        EXPECT_EQ(c.setting.findProxy(QUrl(QString::fromLatin1(c.url))), QString::fromLatin1(c.directive));
    }
    EXPECT_TRUE(SystemProxy({u"p:1"_qs, u""_qs}).bypasses(u"::1"_qs));
}

struct EnvironmentCase {
    const char *https;
    const char *http;
    const char *noProxy;
    std::optional<SystemProxy> record;
};

TEST(SystemProxy, EnvironmentBecomesTheRecord)
{
    const EnvironmentCase cases[] = {
        {"", "", "corp", std::nullopt},
        {"", "http://proxy:3128/", "", SystemProxy{u"http=proxy:3128"_qs, u""_qs}},
        {"http://u:secret@s:8443", "h", "", SystemProxy{u"https=s:8443;http=h:1080"_qs, u""_qs}},
        {"", "proxy:3128", "corp, .example.com,*.x.org, *",
         SystemProxy{u"http=proxy:3128"_qs, u"corp;*.corp;example.com;*.example.com;x.org;*.x.org;*"_qs}},
    };
    for (const EnvironmentCase &c : cases) {
        SCOPED_TRACE(std::string(c.https) + " | " + c.http + " | " + c.noProxy);
        EXPECT_EQ(systemProxyFromEnvironment(QString::fromLatin1(c.https), QString::fromLatin1(c.http),
                                             QString::fromLatin1(c.noProxy)),
                  c.record);
    }
    // "corp" in no_proxy covers the domain and every name under it, as curl reads it.
    const auto record = systemProxyFromEnvironment(u""_qs, u"p:1"_qs, u".corp"_qs);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->bypasses(u"corp"_qs));
    EXPECT_TRUE(record->bypasses(u"a.b.corp"_qs));
    EXPECT_FALSE(record->bypasses(u"notcorp"_qs));
    EXPECT_FALSE(record->bypasses(u"corp.example"_qs));
    const auto everything = systemProxyFromEnvironment(u""_qs, u"p:1"_qs, u"*"_qs);
    EXPECT_EQ(everything->findProxy(QUrl(u"https://any.example/"_qs)), u"DIRECT"_qs);
}

TEST(SystemProxyOverrides, RereadsAfterThirtySecondsAndCachesNone)
{
    test::FakeClock clock;
    int reads = 0;
    std::optional<SystemProxy> setting;
    SystemProxyOverrides overrides(
        [&] {
            ++reads;
            return setting;
        },
        &clock);
    EXPECT_FALSE(overrides.current());
    setting = SystemProxy{u"p:1"_qs, u""_qs};
    clock.advance(30'000);
    EXPECT_FALSE(overrides.current()); // still the cached "none"
    EXPECT_EQ(reads, 1);
    clock.advance(1);
    EXPECT_EQ(overrides.current(), setting);
    EXPECT_EQ(reads, 2);

    const QNetworkProxyQuery query(QUrl(u"https://api.example/"_qs));
    const QList<QNetworkProxy> proxies = overrides.queryProxy(query);
    ASSERT_EQ(proxies.size(), 2);
    EXPECT_EQ(proxies[0].type(), QNetworkProxy::HttpProxy);
    EXPECT_EQ(proxies[0].hostName(), u"p"_qs);
    EXPECT_EQ(proxies[0].port(), 1);
    EXPECT_EQ(proxies[1].type(), QNetworkProxy::NoProxy);

    SystemProxyOverrides failing([]() -> std::optional<SystemProxy> { throw std::runtime_error("no setting"); },
                                 &clock);
    EXPECT_FALSE(failing.current());
}

// A proxy that answers every request itself and remembers the target of each request line
// (absolute-form, as a client sends it to a proxy).
class RecordingProxy {
public:
    RecordingProxy()
    {
        QObject::connect(&_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    _pending[socket] += socket->readAll();
                    const QByteArray &head = _pending[socket];
                    if (!head.contains("\r\n\r\n"))
                        return;
                    const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
                    targets.push_back(requestLine.value(1));
                    _pending.remove(socket);
                    socket->write("HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nvia proxy");
                    socket->disconnectFromHost();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    bool start() { return _server.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return _server.serverPort(); }
    std::vector<QByteArray> targets;

private:
    QTcpServer _server;
    QHash<QTcpSocket *, QByteArray> _pending;
};

// A port that nothing listens on (bound, then released).
quint16 deadPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

std::optional<QHostAddress> machineAddress()
{
    for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback() && !address.isLinkLocal())
            return address;
    }
    return std::nullopt;
}

class ProxyRoutingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto address = machineAddress();
        if (!address)
            GTEST_SKIP() << "no IPv4 address other than loopback: a loopback service is never proxied";
        ASSERT_TRUE(service.start(*address));
        service.enableEcho();
        ASSERT_TRUE(proxy.start());
        for (const char *name : kVariables)
            qunsetenv(name);
    }

    void TearDown() override
    {
        for (const char *name : kVariables)
            qunsetenv(name);
        installApplicationProxyFactory();
    }

    // Sets the environment and installs the proxy rule the way the application does.
    void useEnvironment(const QByteArray &httpProxy, const QByteArray &noProxy = {})
    {
        qputenv("HTTP_PROXY", httpProxy);
        if (!noProxy.isEmpty())
            qputenv("no_proxy", noProxy);
        installSystemProxy();
    }

    HttpResponse get(const QUrl &url)
    {
        auto client = std::make_shared<QtHttpClient>();
        HttpRequest request;
        request.url = url;
        return test::runTask(sendRequest(client, request));
    }

    QUrl echoUrl() const
    {
        QUrl url = service.baseUrl();
        url.setPath(u"/echo"_qs);
        return url;
    }

    static constexpr const char *kVariables[]
        = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"};
    test::FakeService service;
    RecordingProxy proxy;
};

TEST_F(ProxyRoutingTest, RequestsGoThroughTheProxyFromTheEnvironment)
{
    useEnvironment("http://127.0.0.1:" + QByteArray::number(proxy.port()));
    const HttpResponse response = get(echoUrl());
    EXPECT_EQ(response.body, "via proxy");
    ASSERT_EQ(proxy.targets.size(), 1u);
    EXPECT_EQ(proxy.targets[0], echoUrl().toEncoded());
    EXPECT_EQ(service.requestCount(), 0);
}

TEST_F(ProxyRoutingTest, BypassedAndLoopbackHostsConnectDirectly)
{
    useEnvironment("127.0.0.1:" + QByteArray::number(proxy.port()), service.baseUrl().host().toLatin1());
    EXPECT_EQ(get(echoUrl()).status, 200);
    EXPECT_EQ(service.requestCount(), 1);

    test::FakeService local;
    ASSERT_TRUE(local.start());
    local.enableEcho();
    EXPECT_EQ(get(local.baseUrl().resolved(QUrl(u"/echo"_qs))).status, 200);
    EXPECT_EQ(local.requestCount(), 1);
    EXPECT_TRUE(proxy.targets.empty());
}

TEST_F(ProxyRoutingTest, ADeadProxyFallsBackToADirectConnection)
{
    useEnvironment("http://127.0.0.1:" + QByteArray::number(deadPort()));
    const HttpResponse response = get(echoUrl());
    EXPECT_EQ(response.status, 200);
    ASSERT_EQ(service.requestCount(), 1);
    EXPECT_EQ(service.requests()[0].path, u"/echo"_qs);
}

TEST_F(ProxyRoutingTest, WithoutAProxyARefusedConnectionIsStillAnError)
{
    installSystemProxy();
    QUrl url = echoUrl();
    url.setPort(deadPort());
    url.setHost(u"127.0.0.1"_qs);
    EXPECT_THROW(get(url), HttpIoError);
}

} // namespace
} // namespace vx
