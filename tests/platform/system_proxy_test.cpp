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
#include <QtEndian>

#include <gtest/gtest.h>

namespace vx {
namespace {

// One row pairs a setting (proxy text, then bypass list) with a URL and the exact directive
// findProxy must give for it.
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
        // Only addresses in 127.0.0.0/8 are loopback; a name that starts like one is not.
        {{u"p:1"_qs, u""_qs}, "http://127.evil.example/", "PROXY p:1; DIRECT"},
        {{u"p:1"_qs, u""_qs}, "http://127.200.1.9/", "DIRECT"},
        {{u"https=socks5h://s:1080"_qs, u""_qs}, "https://x.example/", "SOCKS5 s:1080; DIRECT"},
        // SOCKS 4 ("socks://" too, as curl reads it) is not spoken, and never as version 5.
        {{u"http=socks4://s:9"_qs, u""_qs}, "http://x.example/", "DIRECT"},
        {{u"http=socks4a://s:9"_qs, u""_qs}, "http://x.example/", "DIRECT"},
        {{u"SOCKS://s:9"_qs, u""_qs}, "http://x.example/", "DIRECT"},
        {{u"https=ftp://s:9"_qs, u""_qs}, "https://x.example/", "DIRECT"},
        // A port in the list bypasses that port of the host only.
        {{u"p:1"_qs, u"example.org:8443;*.example.org:8443"_qs}, "https://example.org:8443/", "DIRECT"},
        {{u"p:1"_qs, u"example.org:8443;*.example.org:8443"_qs}, "https://a.example.org:8443/", "DIRECT"},
        {{u"p:1"_qs, u"example.org:8443"_qs}, "https://example.org/", "PROXY p:1; DIRECT"},
        {{u"p:1"_qs, u"example.org:443"_qs}, "https://example.org/", "DIRECT"},
        // An address range covers addresses written in the address, and looks up no name.
        {{u"p:1"_qs, u"10.0.0.0/8"_qs}, "http://10.20.30.40/", "DIRECT"},
        {{u"p:1"_qs, u"10.0.0.0/8"_qs}, "http://11.0.0.1/", "PROXY p:1; DIRECT"},
        {{u"p:1"_qs, u"10.0.0.0/8"_qs}, "http://ten.example/", "PROXY p:1; DIRECT"},
        {{u"p:1"_qs, u"fd00::/8"_qs}, "http://[fd12::1]/", "DIRECT"},
        {{u"p:1"_qs, u"a*b*c.example"_qs}, "http://axxbyyc.example/", "DIRECT"},
        {{u"p:1"_qs, u"a*b*c.example"_qs}, "http://axxcyyb.example/", "PROXY p:1; DIRECT"},
        {{u"p:1"_qs, u"*a*"_qs}, "http://xa.example/", "DIRECT"},
        {{u"p:1"_qs, u"ab*ba"_qs}, "http://aba/", "PROXY p:1; DIRECT"},
    };
    for (const DecisionCase &c : cases) {
        // Names the row in a failure message, since the rows share one EXPECT line.
        SCOPED_TRACE(c.setting.proxy.toStdString() + " | " + c.setting.bypass.toStdString() + " | " + c.url);
        EXPECT_EQ(c.setting.findProxy(QUrl(QString::fromLatin1(c.url))), QString::fromLatin1(c.directive));
    }
    // The list is empty here, so only the loopback rule can answer. The address comes bare,
    // without the brackets a URL puts around it.
    EXPECT_TRUE(SystemProxy({u"p:1"_qs, u""_qs}).bypasses(u"::1"_qs));
}

// The three variables as text, and the record they must give; nullopt means that no proxy is set.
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
        {"http://u:secret@s:8443", "h", "",
         SystemProxy{u"https=s:8443;http=h:1080"_qs, u""_qs, {{u"s:8443"_qs, ProxyLogin{u"u"_qs, u"secret"_qs}}}}},
        {"socks5h://u:p%40ss@s", "SOCKS5://h:9", "example.org:8443, 10.0.0.0/8",
         SystemProxy{u"https=socks5h://s:1080;http=socks5://h:9"_qs,
                     u"example.org:8443;*.example.org:8443;10.0.0.0/8"_qs,
                     {{u"s:1080"_qs, ProxyLogin{u"u"_qs, u"p@ss"_qs}}}}},
        {"", "proxy:3128", "corp, .example.com,*.x.org, *",
         SystemProxy{u"http=proxy:3128"_qs, u"corp;*.corp;example.com;*.example.com;x.org;*.x.org;*"_qs}},
    };
    for (const EnvironmentCase &c : cases) {
        SCOPED_TRACE(std::string(c.https) + " | " + c.http + " | " + c.noProxy);
        // The values go in as arguments, so these rows do not depend on the environment of the
        // test run.
        EXPECT_EQ(systemProxyFromEnvironment(QString::fromLatin1(c.https), QString::fromLatin1(c.http),
                                             QString::fromLatin1(c.noProxy)),
                  c.record);
    }
    // "corp" in no_proxy covers the domain and every name under it, as curl reads it.
    const auto record = systemProxyFromEnvironment(u""_qs, u"p:1"_qs, u".corp"_qs);
    // Stops the test here if there is no record, since the lines below dereference it.
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->bypasses(u"corp"_qs));
    EXPECT_TRUE(record->bypasses(u"a.b.corp"_qs));
    // The record holds "corp" and "*.corp"; "notcorp" has no dot before the suffix, so neither
    // matches.
    EXPECT_FALSE(record->bypasses(u"notcorp"_qs));
    EXPECT_FALSE(record->bypasses(u"corp.example"_qs));
    const auto everything = systemProxyFromEnvironment(u""_qs, u"p:1"_qs, u"*"_qs);
    EXPECT_EQ(everything->findProxy(QUrl(u"https://any.example/"_qs)), u"DIRECT"_qs);
}

// A proxy text or directive may end up in messages, so the password must be in neither; it reaches
// the connection only through endpoint() and networkProxyOf().
TEST(SystemProxy, TheLoginStaysOutOfTheProxyTextAndGoesToTheConnection)
{
    const auto record = systemProxyFromEnvironment(u"socks5h://reader:s3cret@s:1080"_qs, u""_qs, u""_qs);
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->proxy.contains(u"s3cret"_qs));
    EXPECT_FALSE(record->findProxy(QUrl(u"https://x.example/"_qs)).contains(u"s3cret"_qs));
    const auto endpoint = record->endpoint();
    ASSERT_TRUE(endpoint);
    const QNetworkProxy proxy = networkProxyOf(*endpoint);
    EXPECT_EQ(proxy.type(), QNetworkProxy::Socks5Proxy);
    EXPECT_EQ(proxy.user(), u"reader"_qs);
    EXPECT_EQ(proxy.password(), u"s3cret"_qs);
    EXPECT_TRUE(proxy.capabilities() & QNetworkProxy::HostNameLookupCapability) << "socks5h: the proxy resolves";
    // Plain socks5 leaves name lookup to this machine, so the capability must be off; this is the
    // one difference between the two schemes here.
    const auto local = systemProxyFromEnvironment(u"socks5://s:1080"_qs, u""_qs, u""_qs)->endpoint();
    EXPECT_FALSE(networkProxyOf(*local).capabilities() & QNetworkProxy::HostNameLookupCapability);
    // A directive string alone must also yield a SOCKS 5 proxy as its first choice.
    EXPECT_EQ(proxiesOfDirective(u"SOCKS5 s:1080; DIRECT"_qs).first().type(), QNetworkProxy::Socks5Proxy);
}

TEST(SystemProxy, LongWildcardListsMatchAsGlobs)
{
    // 600 items of 100 wildcards each: a backtracking or per-request regular expression takes
    // seconds per decision here; this only has to finish (the test's own time-out bounds it).
    QStringList items;
    // Item i is "a*" a hundred times followed by "b" and i, so the items differ only in their last
    // literal.
    for (int i = 0; i < 600; ++i)
        items.append(QString(u"a*"_qs).repeated(100) + QStringLiteral("b%1").arg(i));
    const SystemProxy record{u"p:1"_qs, items.join(u';')};
    // Two hundred "a" satisfy all the "a*" parts of each item and fail only at the closing "b",
    // the costliest way to miss for a matcher that backtracks.
    const QString host = QString(200, QLatin1Char('a'));
    for (int i = 0; i < 50; ++i)
        EXPECT_FALSE(record.bypasses(host, 80));
    // Only the last item, ending in "b599", fits this host, so the whole list has to be gone
    // through to find it.
    EXPECT_TRUE(record.bypasses(host + u"b599"_qs, 80));
}

// The reader lambda returns whatever "setting" holds at that moment and counts its calls, so the
// test can tell a cached answer from a fresh one.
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
    // This first call reads the setting and caches "none"; the change on the next line must stay
    // unseen until that answer has expired.
    EXPECT_FALSE(overrides.current());
    setting = SystemProxy{u"p:1"_qs, u""_qs};
    // Exactly 30,000 ms is still within the cache's life. One more millisecond, below, makes the
    // second read.
    clock.advance(30'000);
    EXPECT_FALSE(overrides.current()); // still the cached "none"
    EXPECT_EQ(reads, 1);
    clock.advance(1);
    EXPECT_EQ(overrides.current(), setting);
    EXPECT_EQ(reads, 2);

    // The clock has not moved since the last read, so this query works on p:1. "PROXY p:1; DIRECT"
    // becomes two entries in that order, and the second is what lets a request go on without the
    // proxy.
    const QNetworkProxyQuery query(QUrl(u"https://api.example/"_qs));
    const QList<QNetworkProxy> proxies = overrides.queryProxy(query);
    ASSERT_EQ(proxies.size(), 2);
    EXPECT_EQ(proxies[0].type(), QNetworkProxy::HttpProxy);
    EXPECT_EQ(proxies[0].hostName(), u"p"_qs);
    EXPECT_EQ(proxies[0].port(), 1);
    EXPECT_EQ(proxies[1].type(), QNetworkProxy::NoProxy);

    // An exception from the reader must not reach the caller; it counts as no setting.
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
            // One signal may stand for several waiting connections, so the queue is emptied each
            // time.
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // A request head can arrive in pieces; they are gathered per socket until the
                    // blank line that ends it.
                    _pending[socket] += socket->readAll();
                    const QByteArray &head = _pending[socket];
                    if (!head.contains("\r\n\r\n"))
                        return;
                    const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
                    targets.push_back(requestLine.value(1));
                    // "head" refers into this hash entry and must not be used after this line.
                    _pending.remove(socket);
                    // The length 9 is that of "via proxy"; change both together.
                    socket->write("HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nvia proxy");
                    // Closes only after the written bytes have gone out, so the answer is not cut
                    // short.
                    socket->disconnectFromHost();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    // Port 0 lets the system choose a free port, so port() means something only after start() has
    // succeeded.
    bool start() { return _server.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return _server.serverPort(); }
    std::vector<QByteArray> targets;

private:
    QTcpServer _server;
    QHash<QTcpSocket *, QByteArray> _pending;
};

// A SOCKS 5 proxy that wants a user name and password, connects where it is asked, relays
// both ways and remembers the connections, logins and targets it was given.
class RecordingSocksProxy {
public:
    RecordingSocksProxy()
    {
        QObject::connect(&_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *client = _server.nextPendingConnection()) {
                // Counted before a byte is read, so even a client that connects and says nothing
                // shows up.
                ++connections;
                serve(client);
            }
        });
    }
    bool start() { return _server.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return _server.serverPort(); }
    int connections = 0;
    std::vector<QByteArray> targets;
    std::vector<std::pair<QByteArray, QByteArray>> logins;

private:
    // The steps of one connection, passed in this order; relay is the last and is not left again.
    enum class Stage { greeting, login, request, relay };
    void serve(QTcpSocket *client)
    {
        // Stage and buffer belong to one connection. The handlers share them through the pointers,
        // which keep them alive after serve() has returned.
        auto stage = std::make_shared<Stage>(Stage::greeting);
        auto buffer = std::make_shared<QByteArray>();
        // As a child of the client socket, the upstream socket is deleted along with it.
        auto *upstream = new QTcpSocket(client);
        // Its own connection goes directly, not through the application's proxy rule (itself).
        upstream->setProxy(QNetworkProxy::NoProxy);
        QObject::connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        QObject::connect(upstream, &QTcpSocket::readyRead, client, [client, upstream] { client->write(upstream->readAll()); });
        // When the target closes, the client's side is closed too, after what was already relayed
        // has been written.
        QObject::connect(upstream, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
        QObject::connect(client, &QTcpSocket::readyRead, client, [this, client, upstream, stage, buffer] {
            *buffer += client->readAll();
            // One read may hold several messages or only part of one: the loop goes on while a
            // whole message is there, and each return waits for more bytes with the buffer kept.
            for (;;) {
                // "b" is the buffer itself, not a copy: after a remove() its indexes mean other
                // bytes, so lengths still needed are taken out first.
                const QByteArray &b = *buffer;
                if (*stage == Stage::greeting) {
                    // The greeting is a version byte, a count and that many method bytes: 05 01 02
                    // is complete at three bytes. uchar keeps counts above 127 from turning
                    // negative.
                    if (b.size() < 2 || b.size() < 2 + uchar(b[1]))
                        return;
                    const bool offersLogin = b.mid(2, uchar(b[1])).contains('\x02');
                    buffer->remove(0, 2 + uchar(b[1]));
                    // Method 2 is user name and password. 0xff tells the client that none of its
                    // offers is accepted, and the stage then stays at the greeting.
                    client->write(QByteArray("\x05") + (offersLogin ? '\x02' : '\xff'));
                    if (!offersLogin)
                        return;
                    *stage = Stage::login;
                } else if (*stage == Stage::login) {
                    // The checks run from left to right, so the password length is read only once
                    // the byte holding it has arrived. For "reader" and "p@ss" the message is
                    // complete at 3 + 6 + 4 = 13 bytes.
                    if (b.size() < 2 || b.size() < 3 + uchar(b[1]) || b.size() < 3 + uchar(b[1]) + uchar(b[2 + uchar(b[1])]))
                        return;
                    const int userLength = uchar(b[1]);
                    const int passwordLength = uchar(b[2 + userLength]);
                    logins.emplace_back(b.mid(2, userLength), b.mid(3 + userLength, passwordLength));
                    buffer->remove(0, 3 + userLength + passwordLength);
                    // The size is given because the second byte is zero, where a plain C string
                    // would end. Any login is accepted; the tests compare what was recorded.
                    client->write(QByteArray("\x01\x00", 2));
                    *stage = Stage::request;
                } else if (*stage == Stage::request) {
                    // Five bytes reach the address type at index 3 and, for a name, its length at
                    // index 4.
                    if (b.size() < 5)
                        return;
                    QString host;
                    // Becomes the offset of the port, which follows an address of varying length.
                    int used = 0;
                    // An IPv4 address takes bytes 4 to 7 and the port bytes 8 and 9, hence ten
                    // bytes in all.
                    if (b[3] == '\x01') {
                        if (b.size() < 10)
                            return;
                        host = QHostAddress(qFromBigEndian<quint32>(b.constData() + 4)).toString();
                        used = 8;
                    } else if (b[3] == '\x03') {
                        // A name has its length at index 4 and its text from index 5. With the two
                        // port bytes, a nine-letter name needs 7 + 9 = 16 bytes, and its port
                        // starts at 14.
                        if (b.size() < 7 + uchar(b[4]))
                            return;
                        host = QString::fromLatin1(b.mid(5, uchar(b[4])));
                        used = 5 + uchar(b[4]);
                    } else {
                        // Other address types, IPv6 among them, end the connection.
                        client->abort();
                        return;
                    }
                    const quint16 port = qFromBigEndian<quint16>(b.constData() + used);
                    targets.push_back(host.toLatin1() + ':' + QByteArray::number(port));
                    // Drops the request with its port; what remains is already payload for the
                    // target.
                    buffer->remove(0, used + 2);
                    upstream->connectToHost(host, port);
                    QObject::connect(upstream, &QTcpSocket::connected, client, [client, upstream, buffer] {
                        // Success is reported only once the target is connected. The size is
                        // explicit because of the zero bytes; the bound address and port are left
                        // as zeros.
                        client->write(QByteArray("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
                        // Passes on payload that came in while the connection was still being
                        // made.
                        upstream->write(*buffer);
                        buffer->clear();
                    });
                    *stage = Stage::relay;
                } else {
                    // Until the target is connected the bytes stay in the buffer, and the
                    // connected handler above sends them.
                    if (upstream->state() == QAbstractSocket::ConnectedState) {
                        upstream->write(*buffer);
                        buffer->clear();
                    }
                    // The relay stage must leave the loop here, as nothing else would end it.
                    return;
                }
            }
        });
    }
    QTcpServer _server;
};

// A port that nothing listens on (bound, then released).
quint16 deadPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    // The port is read before close(), because a server that is not listening reports 0.
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

// Loopback hosts bypass the proxy, so a service that is to be reached through one needs another
// address of this machine. Link-local ones are passed over, and nullopt makes the routing tests
// skip.
std::optional<QHostAddress> machineAddress()
{
    for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback() && !address.isLinkLocal())
            return address;
    }
    return std::nullopt;
}

// Each test runs a real service on a non-loopback address and a recording proxy on loopback. Which
// of the two counted a request shows the route it took.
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
        // Proxy variables of the machine running the tests would otherwise decide the route.
        for (const char *name : kVariables)
            qunsetenv(name);
    }

    // Runs after a skipped SetUp as well, so it must not rely on the service or the proxy having
    // started.
    void TearDown() override
    {
        for (const char *name : kVariables)
            qunsetenv(name);
        installApplicationProxyFactory();
    }

    // Sets the environment and installs the proxy rule the way the application does.
    void useEnvironment(const QByteArray &httpProxy, const QByteArray &noProxy = {})
    {
        // Only HTTP_PROXY is set, which suffices as the http entry serves every URL. An empty
        // noProxy leaves no_proxy as it was. The variables must be in place before the rule is
        // installed.
        qputenv("HTTP_PROXY", httpProxy);
        if (!noProxy.isEmpty())
            qputenv("no_proxy", noProxy);
        installSystemProxy();
    }

    HttpResponse get(const QUrl &url)
    {
        // Each request has its own client, so none is handed a client that an earlier route has
        // used. A failed request comes out of here as an exception.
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

    // Both spellings are listed, since either may be set on the machine.
    static constexpr const char *kVariables[]
        = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"};
    test::FakeService service;
    RecordingProxy proxy;
};

TEST_F(ProxyRoutingTest, RequestsGoThroughTheProxyFromTheEnvironment)
{
    // The proxy itself being on loopback does not matter; the bypass looks at the host of the
    // requested URL.
    useEnvironment("http://127.0.0.1:" + QByteArray::number(proxy.port()));
    const HttpResponse response = get(echoUrl());
    EXPECT_EQ(response.body, "via proxy");
    ASSERT_EQ(proxy.targets.size(), 1u);
    EXPECT_EQ(proxy.targets[0], echoUrl().toEncoded());
    // The recording proxy does not forward, so the service must have seen nothing.
    EXPECT_EQ(service.requestCount(), 0);
}

TEST_F(ProxyRoutingTest, BypassedAndLoopbackHostsConnectDirectly)
{
    useEnvironment("127.0.0.1:" + QByteArray::number(proxy.port()), service.baseUrl().host().toLatin1());
    EXPECT_EQ(get(echoUrl()).status, 200);
    EXPECT_EQ(service.requestCount(), 1);

    // This service's address is not in no_proxy, so here only the loopback rule can keep the
    // request from the proxy.
    test::FakeService local;
    ASSERT_TRUE(local.start());
    local.enableEcho();
    EXPECT_EQ(get(local.baseUrl().resolved(QUrl(u"/echo"_qs))).status, 200);
    EXPECT_EQ(local.requestCount(), 1);
    EXPECT_TRUE(proxy.targets.empty());
}

TEST_F(ProxyRoutingTest, ADeadProxyFallsBackToADirectConnection)
{
    // The refused proxy is followed by the DIRECT entry of the directive, and the request must
    // still arrive, exactly once.
    useEnvironment("http://127.0.0.1:" + QByteArray::number(deadPort()));
    const HttpResponse response = get(echoUrl());
    EXPECT_EQ(response.status, 200);
    ASSERT_EQ(service.requestCount(), 1);
    EXPECT_EQ(service.requests()[0].path, u"/echo"_qs);
}

TEST_F(ProxyRoutingTest, ASocksProxyIsSpokenToAsSocksWithTheLoginOfTheVariable)
{
    RecordingSocksProxy socks;
    ASSERT_TRUE(socks.start());
    for (const char *scheme : {"socks5h", "socks5"}) {
        SCOPED_TRACE(scheme);
        socks.targets.clear();
        socks.logins.clear();
        useEnvironment(QByteArray(scheme) + "://reader:p%40ss@127.0.0.1:" + QByteArray::number(socks.port()));
        // The service's count runs on across both schemes, so each round compares against its
        // start, while the proxy's lists are emptied.
        const int before = service.requestCount();
        const HttpResponse response = get(echoUrl());
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(service.requestCount(), before + 1);
        ASSERT_EQ(socks.targets.size(), 1u);
        // The target is recorded as text, so it reads the same whether the client sent the host as
        // an address or as a name.
        EXPECT_EQ(socks.targets[0], echoUrl().host().toLatin1() + ':' + QByteArray::number(echoUrl().port()));
        ASSERT_EQ(socks.logins.size(), 1u);
        EXPECT_EQ(socks.logins[0], std::make_pair(QByteArray("reader"), QByteArray("p@ss")));
    }
    EXPECT_TRUE(proxy.targets.empty());
}

// A SOCKS 4 server is not spoken to at all (never in version 5): requests go directly, and the
// setting is named once to the diagnostics sink, not once per request.
TEST_F(ProxyRoutingTest, ASocks4ProxyIsNotSpokenToAndRequestsGoDirectlyWithANotice)
{
    // A SOCKS 5 server listens here so that any attempt to connect would be counted; the port must
    // be live for zero to prove anything.
    RecordingSocksProxy socks;
    ASSERT_TRUE(socks.start());
    QStringList notices;
    // The sink holds a reference to the local list, so it is taken out again below before the list
    // goes out of scope.
    setProxyNoticeSink([&](const QString &scheme) { notices << scheme; });
    for (const char *scheme : {"socks4", "socks4a", "socks"}) {
        SCOPED_TRACE(scheme);
        notices.clear();
        useEnvironment(QByteArray(scheme) + "://reader:pw@127.0.0.1:" + QByteArray::number(socks.port()));
        const int before = service.requestCount();
        EXPECT_EQ(get(echoUrl()).status, 200);
        // The second request shows that the notice is given once per installed setting: two
        // requests, one entry.
        EXPECT_EQ(get(echoUrl()).status, 200);
        EXPECT_EQ(service.requestCount(), before + 2);
        EXPECT_EQ(notices, QStringList{QString::fromLatin1(scheme)});
    }
    setProxyNoticeSink({});
    EXPECT_EQ(socks.connections, 0);
    EXPECT_TRUE(proxy.targets.empty());
}

TEST_F(ProxyRoutingTest, ADeadSocksProxyFallsBackToADirectConnection)
{
    useEnvironment("socks5h://127.0.0.1:" + QByteArray::number(deadPort()));
    EXPECT_EQ(get(echoUrl()).status, 200);
    EXPECT_EQ(service.requestCount(), 1);
}

TEST_F(ProxyRoutingTest, WithoutAProxyARefusedConnectionIsStillAnError)
{
    // SetUp has unset the variables, so this installs the rule with no proxy at all.
    installSystemProxy();
    QUrl url = echoUrl();
    url.setPort(deadPort());
    // deadPort() was bound on loopback, so the URL has to point there for the refusal to be
    // certain of its port.
    url.setHost(u"127.0.0.1"_qs);
    EXPECT_THROW(get(url), HttpIoError);
}

} // namespace
} // namespace vx
