// The native transport's address rule: what an upstream address may reach, directly and through
// a redirect, and where its request connects when a name has several addresses; how long it waits
// for a head, and that nothing it started outlives its fetch.
#include "gateway_test_support.h"

#include "base/completer.h"
#include "tests/support/fake_clock.h"

#include <QFile>
#include <QPointer>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vx;
using namespace vx::test;

namespace {

bool refused(NativeTransport &transport, const QString &address)
{
    try {
        runTask(transport.checkAddress(QUrl(address)));
    } catch (const UpstreamException &error) {
        return error.message == QLatin1String("upstream address refused");
    }
    return false;
}

// Answers every request with a redirect to the address in its query ("/?to=…").
struct Redirector {
    net::HttpServer server{[](std::shared_ptr<net::HttpExchange> exchange) {
        const QUrlQuery query(QString::fromUtf8(exchange->request().query));
        exchange->respond(302, {{"Location", query.queryItemValue(QStringLiteral("to")).toUtf8()}}, {});
    }};
    Redirector() { server.listen(QHostAddress::LocalHost, 0); }
    QUrl to(const QString &target) const
    {
        QUrl url(QStringLiteral("http://127.0.0.1:%1/").arg(server.port()));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("to"), target);
        url.setQuery(query);
        return url;
    }
};

// A resolver that knows a few names and counts its lookups.
struct FakeResolver {
    QHash<QString, QList<QHostAddress>> answers;
    std::shared_ptr<int> lookups = std::make_shared<int>(0);

    HostResolver resolver() const
    {
        return [answers = answers, lookups = lookups](QString host) -> QCoro::Task<QList<QHostAddress>> {
            ++*lookups;
            co_return answers.value(host);
        };
    }
};

// An upstream whose answer never ends: the given head, then bytes for as long as the client reads.
class EndlessUpstream {
public:
    explicit EndlessUpstream(QByteArray head) : _head(std::move(head))
    {
        QObject::connect(&_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection())
                serve(socket);
        });
        _server.listen(QHostAddress::LocalHost, 0);
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/endless").arg(_server.serverPort())); }
    int64_t written = 0;
    int open = 0;

private:
    void serve(QTcpSocket *socket)
    {
        ++open;
        QObject::connect(socket, &QTcpSocket::disconnected, [this, socket] {
            --open;
            socket->deleteLater();
        });
        QObject::connect(socket, &QTcpSocket::readyRead, [this, socket] {
            if (!socket->readAll().contains("\r\n\r\n") || socket->property("answered").toBool())
                return;
            socket->setProperty("answered", true);
            socket->write(_head);
            more(socket);
        });
        QObject::connect(socket, &QTcpSocket::bytesWritten, [this, socket] { more(socket); });
    }
    void more(QTcpSocket *socket)
    {
        static const QByteArray chunk(64 * 1024, 'x');
        while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < 256 * 1024) {
            socket->write(chunk);
            written += chunk.size();
        }
    }

    QTcpServer _server;
    QByteArray _head;
};

} // namespace

TEST(NativeTransport, AnAnswerIsReadNoFurtherThanWhatWasAsked)
{
    constexpr int64_t kMiB = 1 << 20;
    struct Case {
        const char *name;
        QByteArray head;
        std::optional<int64_t> start;
        std::optional<int64_t> end;
        int64_t bodyBytes; // -1: refused as too large
    };
    const Case cases[] = {
        {"a range answered with an endless 206",
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-1099511627775/1099511627776\r\n\r\n", 0, 100, 100},
        {"a range answered with the whole of an endless resource", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 0,
         100, -1},
        {"a whole resource that never ends", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", std::nullopt, std::nullopt,
         -1},
        {"a refusal with an endless body", "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n", std::nullopt,
         std::nullopt, 64 * 1024},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EndlessUpstream upstream(c.head);
        NativeTransport transport(std::make_shared<QtHttpClient>(), upstream.url());
        const int64_t deadline = systemClock().monotonicMs() + 20000;
        std::optional<UpstreamResponse> answer;
        QString refusal;
        try {
            answer = runTask(transport.fetchBefore(upstream.url(), deadline, c.start, c.end, kMiB));
        } catch (const UpstreamException &error) {
            refusal = error.message;
        }
        if (c.bodyBytes < 0) {
            EXPECT_EQ(refusal, QStringLiteral("upstream answer too large"));
        } else {
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->body.size(), c.bodyBytes);
        }
        EXPECT_TRUE(waitUntil([&] { return upstream.open == 0; })) << "the transfer was dropped";
        EXPECT_LT(upstream.written, 16 * kMiB);
    }
}

TEST(NativeTransport, AddressesNoMediaServerHasAreRefusedDirectlyAndThroughARedirect)
{
    Redirector redirector;
    NativeTransport transport(std::make_shared<QtHttpClient>(), redirector.to({}));
    const QString gaps[] = {
        QStringLiteral("http://[64:ff9b::a00:1]/a.ts"),   QStringLiteral("http://[64:ff9b::7f00:1]/a.ts"),
        QStringLiteral("http://[64:ff9b:1::a00:1]/a.ts"), QStringLiteral("http://192.0.0.8/a.ts"),
        QStringLiteral("http://198.18.0.1/a.ts"),         QStringLiteral("http://198.19.255.254/a.ts"),
        QStringLiteral("http://240.0.0.1/a.ts"),          QStringLiteral("http://255.255.255.255/a.ts"),
        QStringLiteral("http://224.0.0.251/a.ts"),        QStringLiteral("http://239.255.255.250/a.ts"),
        QStringLiteral("http://[2001:db8::1]/a.ts"),      QStringLiteral("http://[ff02::1]/a.ts"),
        QStringLiteral("http://[::ffff:10.0.0.1]/a.ts"),  QStringLiteral("http://192.0.2.1/a.ts"),
    };
    for (const QString &gap : gaps) {
        EXPECT_TRUE(refused(transport, gap)) << gap.toStdString();
        bool redirectRefused = false;
        try {
            const int64_t deadline = systemClock().monotonicMs() + 3000;
            runTask(transport.fetchBefore(redirector.to(gap), deadline, std::nullopt, std::nullopt, 1 << 20));
        } catch (const UpstreamException &error) {
            redirectRefused = error.message == QLatin1String("upstream address refused");
        } catch (const std::exception &) {}
        EXPECT_TRUE(redirectRefused) << "through a redirect: " << gap.toStdString();
    }
    for (const char *reachable : {"http://198.20.0.1/a.ts", "http://223.255.255.1/a.ts", "http://[2001:db9::1]/a.ts",
                                  "http://[64:ff9b:2::1]/a.ts", "http://192.0.1.1/a.ts"})
        EXPECT_FALSE(refused(transport, QString::fromLatin1(reachable))) << reachable;
}

TEST(NativeTransport, OnlyTheSourcesOwnOriginIsExempt)
{
    FakeUpstream own;
    FakeUpstream neighbour; // another local service on the same host
    own.setFile(QStringLiteral("list.m3u8"),
                QByteArray("#EXTM3U\n#EXTINF:6,\nhttp://127.1:") + QByteArray::number(neighbour.port())
                    + "/secret.ts\n");
    neighbour.setFile(QStringLiteral("secret.ts"), "not for the gateway");

    NativeTransport transport(std::make_shared<QtHttpClient>(), own.url(QStringLiteral("list.m3u8")));
    const QString elsewhere = QString::number(neighbour.port());
    const QString here = QString::number(own.port());
    for (const QString &host : {QStringLiteral("127.0.0.1"), QStringLiteral("2130706433"), QStringLiteral("127.1"),
                                QStringLiteral("0x7f000001")})
        EXPECT_TRUE(refused(transport, QStringLiteral("http://%1:%2/a.ts").arg(host, elsewhere))) << host.toStdString();
    EXPECT_TRUE(refused(transport, QStringLiteral("https://127.0.0.1:%1/a.ts").arg(here))) << "another scheme";
    EXPECT_TRUE(refused(transport, QStringLiteral("http://localhost:%1/a.ts").arg(here))) << "another host";
    EXPECT_FALSE(refused(transport, QStringLiteral("http://127.0.0.1:%1/a.ts").arg(here)));
    EXPECT_FALSE(refused(transport, QStringLiteral("http://127.1:%1/a.ts").arg(here)))
        << "the same origin spelt otherwise";

    GatewayHarness harness;
    const QUrl playlist = own.url(QStringLiteral("list.m3u8"));
    const auto source = harness.addSource(QStringLiteral("s"), playlist);
    const Fetched rewritten = fetchUrl(harness.urlOf(source, playlist, QStringLiteral("index.m3u8")));
    const QList<QByteArray> lines = rewritten.body.split('\n');
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(fetchUrl(QUrl(QString::fromUtf8(lines[2]))).status, 502);
    EXPECT_EQ(neighbour.totalRequests(), 0);
}

TEST(NativeTransport, ARequestConnectsToTheAddressThatWasChecked)
{
    FakeUpstream upstream;
    upstream.setFile(QStringLiteral("seg.ts"), "reached");
    // Names the system cannot resolve: only the checked address leads anywhere.
    FakeResolver names;
    names.answers.insert(QStringLiteral("media.invalid"), {QHostAddress(QHostAddress::LocalHost)});
    names.answers.insert(QStringLiteral("other.invalid"), {QHostAddress(QHostAddress::LocalHost)});
    const QUrl origin(QStringLiteral("http://media.invalid:%1/seg.ts").arg(upstream.port()));
    NativeTransport transport(std::make_shared<QtHttpClient>(), origin, systemClock(), names.resolver());

    const int64_t deadline = systemClock().monotonicMs() + 10000;
    const UpstreamResponse first
        = runTask(transport.fetchBefore(origin, deadline, std::nullopt, std::nullopt, 1 << 20));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "reached");
    const UpstreamResponse second = runTask(transport.fetchBefore(origin, deadline, 0, 3, 1 << 20));
    EXPECT_EQ(second.body, "rea");
    EXPECT_EQ(*names.lookups, 1) << "one lookup serves the check and the connections";

    // Another name answering with a loopback address is refused, and never reached.
    EXPECT_TRUE(refused(transport, QStringLiteral("http://other.invalid:%1/seg.ts").arg(upstream.port())));
    EXPECT_EQ(upstream.totalRequests(), 2);
}

// A block (the answer to a bounded range) is gathered in a buffer of the pool, and only its own
// bytes show there, whatever the buffer held before; a whole resource is not a block.
TEST(NativeTransport, ABlockIsGatheredInABufferOfThePool)
{
    constexpr qsizetype kMiB = 1 << 20;
    QByteArray file(2 * kMiB + 300'000, '\0');
    for (qsizetype i = 0; i < file.size(); ++i)
        file[i] = char(i % 251);
    FakeUpstream upstream;
    upstream.setFile(QStringLiteral("f"), file);
    const auto pool = std::make_shared<BlockBuffers>(16 * kMiB, 60000, 0);
    // Buffers for up to 4 MiB (what 2.3 MiB rounds up to), full of other bytes.
    QByteArray used[2] = {pool->take(3 * kMiB), pool->take(3 * kMiB)};
    for (QByteArray &bytes : used) {
        bytes.fill('\xee', 4 * kMiB);
        pool->give(std::move(bytes));
    }
    ASSERT_EQ(pool->readyCount(), 2);

    NativeTransport transport(std::make_shared<QtHttpClient>(), upstream.url(QStringLiteral("f")), systemClock(),
                              systemResolver(), pool);
    const int64_t deadline = systemClock().monotonicMs() + 20000;
    const UpstreamResponse block
        = runTask(transport.fetchBefore(upstream.url(QStringLiteral("f")), deadline, 0, 3 * kMiB, 4 * kMiB));
    EXPECT_EQ(block.status, 206);
    EXPECT_TRUE(block.body == file) << block.body.size();
    EXPECT_EQ(pool->readyCount(), 1) << "gathered in a buffer of the pool";

    const UpstreamResponse whole = runTask(
        transport.fetchBefore(upstream.url(QStringLiteral("f")), deadline, std::nullopt, std::nullopt, 4 * kMiB));
    EXPECT_TRUE(whole.body == file);
    EXPECT_EQ(pool->readyCount(), 1);
}

// A name whose first address refuses is reached at the next one, as curl and a resolving client
// would: here "localhost" as many systems list it, IPv6 first, with the server on IPv4 only.
TEST(NativeTransport, ANameIsReachedAtItsNextAddressWhenTheFirstRefuses)
{
    FakeUpstream upstream; // 127.0.0.1 only
    upstream.setFile(QStringLiteral("seg.ts"), "reached");
    FakeResolver names;
    names.answers.insert(QStringLiteral("media.invalid"),
                         {QHostAddress(QHostAddress::LocalHostIPv6), QHostAddress(QHostAddress::LocalHost)});
    const QUrl origin(QStringLiteral("http://media.invalid:%1/seg.ts").arg(upstream.port()));
    // The platform client alone, and under the network-error layer that renames its failures.
    const std::shared_ptr<HttpClient> clients[]
        = {std::make_shared<QtHttpClient>(), std::make_shared<NetworkErrorClient>(std::make_shared<QtHttpClient>())};
    for (const auto &client : clients) {
        NativeTransport transport(client, origin, systemClock(), names.resolver());
        const int64_t deadline = systemClock().monotonicMs() + 20000;
        for (int i = 0; i < 2; ++i) {
            const UpstreamResponse answer
                = runTask(transport.fetchBefore(origin, deadline, std::nullopt, std::nullopt, 1 << 20));
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(answer.body, "reached");
        }
    }
    EXPECT_EQ(upstream.totalRequests(), 4);
}

namespace {

// Waits until the request is aborted, as a connect to an address that drops it does.
QCoro::Task<void> untilAborted(std::shared_ptr<AbortSignal> abort)
{
    Completer<void> aborted;
    const int subscription = abort->subscribe([aborted]() mutable { aborted.complete(); });
    co_await aborted.future();
    abort->unsubscribe(subscription);
}

// Answers by the address a request connects to, and remembers each it was sent to.
class AddressBook final : public HttpClient {
public:
    QSet<QString> refusing;
    QSet<QString> silent; // never connects
    QSet<QString> breaking; // connected, then the connection broke
    QSet<QString> mute; // connected, and no head ever comes
    QStringList tried;

    QCoro::Task<HttpReply> send(HttpRequest request) override
    {
        tried.append(request.connectAddress);
        if (refusing.contains(request.connectAddress))
            throw HttpTransportError(QStringLiteral("ConnectionRefusedError: Connection refused"), request.url);
        if (mute.contains(request.connectAddress) && request.sent)
            request.sent();
        if (silent.contains(request.connectAddress) || mute.contains(request.connectAddress)) {
            const auto aborted = untilAborted(request.abort);
            co_await aborted;
            throw HttpAborted();
        }
        if (breaking.contains(request.connectAddress)) {
            if (request.sent)
                request.sent();
            throw HttpTransportError(QStringLiteral("RemoteHostClosedError: closed"), request.url);
        }
        HttpReply reply;
        reply.status = 200;
        reply.request = request;
        reply.body = std::make_unique<BufferedBodyStream>("at " + request.connectAddress.toLatin1());
        co_return reply;
    }
    void close() override {}
};

} // namespace

// The checked addresses are tried in order, the next one once the one before refused or stayed
// silent for its budget, and the one that answered is tried first next time; an address the rule
// refuses is never tried, not even after the others.
TEST(NativeTransport, ANamesCheckedAddressesAreTriedInTurn)
{
    const QString a = QStringLiteral("198.20.0.1");
    const QString b = QStringLiteral("198.20.0.2");
    const QString c = QStringLiteral("223.255.255.1");
    struct Case {
        const char *name;
        QSet<QString> refusing;
        QSet<QString> silent;
        QSet<QString> breaking;
        QStringList tried; // by two fetches in a row
        QString answeredAt; // empty: both fail
        const char *failure = "ConnectionRefusedError: Connection refused";
    };
    const Case cases[] = {
        {"the first answers", {}, {}, {}, {a, a}, a},
        {"the first refuses", {a}, {}, {}, {a, b, b}, b},
        {"two refuse", {a, b}, {}, {}, {a, b, c, c}, c},
        {"all refuse", {a, b, c}, {}, {}, {a, b, c, a, b, c}, {}},
        {"the first is silent", {}, {a}, {}, {a, b, b}, b},
        {"the first is silent and the second refuses", {b}, {a}, {}, {a, b, c, c}, c},
        {"all are silent", {}, {a, b, c}, {}, {a, b, c, a, b, c}, {}, "upstream deadline"},
        {"a connection that broke is not a refusal", {}, {}, {a}, {a, a}, {}, "RemoteHostClosedError: closed"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        FakeResolver names;
        names.answers.insert(QStringLiteral("cdn.invalid"), {QHostAddress(a), QHostAddress(b), QHostAddress(c)});
        const auto book = std::make_shared<AddressBook>();
        book->refusing = test.refusing;
        book->silent = test.silent;
        book->breaking = test.breaking;
        NativeTransport transport(book, QUrl(QStringLiteral("http://origin.invalid/")), systemClock(),
                                  names.resolver());
        transport.setConnectBudget(std::chrono::milliseconds(10));
        const QUrl target(QStringLiteral("http://cdn.invalid/seg.ts"));
        for (int i = 0; i < 2; ++i) {
            // Only where every address is silent does the deadline end the fetch.
            const int64_t deadline = systemClock().monotonicMs() + (test.silent.size() == 3 ? 300 : 20000);
            QString failure;
            try {
                const auto answer = runTask(transport.fetchBefore(target, deadline, std::nullopt, std::nullopt, 1024));
                EXPECT_EQ(answer.body, "at " + test.answeredAt.toLatin1());
            } catch (const HttpTransportError &error) {
                failure = error.message;
            } catch (const GatewayTimeout &error) {
                failure = QString::fromUtf8(error.what());
            }
            EXPECT_EQ(failure.toStdString(), test.answeredAt.isEmpty() ? test.failure : "");
        }
        EXPECT_EQ(book->tried.join(QStringLiteral(", ")).toStdString(),
                  test.tried.join(QStringLiteral(", ")).toStdString());
    }

    // A name with one address the rule refuses is refused whole: none of its addresses is tried.
    FakeResolver names;
    names.answers.insert(QStringLiteral("mixed.invalid"), {QHostAddress(a), QHostAddress(QHostAddress::LocalHost)});
    const auto book = std::make_shared<AddressBook>();
    book->refusing = {a};
    NativeTransport transport(book, QUrl(QStringLiteral("http://origin.invalid/")), systemClock(), names.resolver());
    const int64_t deadline = systemClock().monotonicMs() + 20000;
    EXPECT_THROW(runTask(transport.fetchBefore(QUrl(QStringLiteral("http://mixed.invalid/seg.ts")), deadline,
                                               std::nullopt, std::nullopt, 1024)),
                 UpstreamException);
    EXPECT_TRUE(book->tried.isEmpty());
}

TEST(NativeTransport, ANamesAddressesAreRacedIPv6FirstWithTheFamiliesTakingTurns)
{
    const QHostAddress a4(QStringLiteral("198.20.0.1"));
    const QHostAddress b4(QStringLiteral("198.20.0.2"));
    const QHostAddress c4(QStringLiteral("198.20.0.3"));
    const QHostAddress a6(QStringLiteral("2001:db9::1"));
    const QHostAddress b6(QStringLiteral("2001:db9::2"));
    struct Case {
        const char *name;
        QList<QHostAddress> resolved;
        std::optional<QHostAddress> answered;
        QList<QHostAddress> order;
    };
    const Case cases[] = {
        {"one family keeps its order", {a4, b4, c4}, std::nullopt, {a4, b4, c4}},
        {"IPv6 first, then the families take turns", {a4, b4, a6, b6, c4}, std::nullopt, {a6, a4, b6, b4, c4}},
        {"the address that answered goes first", {a4, b4, a6, b6}, b4, {b4, a6, a4, b6}},
        {"an answered address the name no longer has counts for nothing", {a4, a6}, c4, {a6, a4}},
        {"no address", {}, a4, {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(raceOrder(c.resolved, c.answered), c.order) << c.name;
}

namespace {

// An address that takes no connection, as a host behind a broken route: a listening socket whose
// accept queue is full and never drained, so the kernel drops every further connect's SYN.
class SilentAddress {
public:
    SilentAddress(const QHostAddress &address, quint16 port)
    {
        sockaddr_storage where{};
        socklen_t length = 0;
        const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
        if (v6) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&where);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            const Q_IPV6ADDR bytes = address.toIPv6Address();
            std::memcpy(&in6->sin6_addr, bytes.c, 16);
            length = sizeof(sockaddr_in6);
        } else {
            auto *in4 = reinterpret_cast<sockaddr_in *>(&where);
            in4->sin_family = AF_INET;
            in4->sin_port = htons(port);
            in4->sin_addr.s_addr = htonl(address.toIPv4Address());
            length = sizeof(sockaddr_in);
        }
        _listener = ::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        if (v6)
            ::setsockopt(_listener, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (::bind(_listener, reinterpret_cast<sockaddr *>(&where), length) != 0 || ::listen(_listener, 0) != 0)
            return;
        // Fill the queue: each connect is taken into it while it has room, and from the moment
        // it holds more than the backlog of 0, nothing more gets in.
        while (queued() <= 0) {
            const int before = queued();
            const int filler = ::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            _fillers.push_back(filler);
            ::connect(filler, reinterpret_cast<sockaddr *>(&where), length);
            if (!waitUntil([&] { return queued() > before; }))
                return;
        }
        _silent = true;
    }
    ~SilentAddress()
    {
        for (const int filler : _fillers)
            ::close(filler);
        if (_listener >= 0)
            ::close(_listener);
    }
    // False when the address could not be made silent (the port is taken there).
    bool silent() const { return _silent; }

private:
    // How many connections wait in the accept queue beyond its backlog of 0.
    int queued() const
    {
        tcp_info info{};
        socklen_t size = sizeof info;
        if (::getsockopt(_listener, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
            return -1;
        // For a listening socket: the connections queued, and the backlog.
        return int(info.tcpi_unacked) - int(info.tcpi_sacked);
    }

    int _listener = -1;
    std::vector<int> _fillers;
    bool _silent = false;
};

} // namespace

// A name whose first address drops the connect (IPv4 or IPv6) or refuses it is reached at its next
// address, the silent one given up after its budget and the refusing one at once; the next fetch
// goes where the answer came from.
TEST(NativeTransport, ANameIsReachedAtItsNextAddressWhenTheFirstTakesNoConnection)
{
    using std::chrono::milliseconds;
    struct Case {
        const char *name;
        QHostAddress first;
        bool silent; // else refusing: nothing listens there
        milliseconds budget;
    };
    const Case cases[] = {
        {"a silent IPv4 address", QHostAddress(QStringLiteral("127.0.0.2")), true, kConnectAttemptBudget},
        {"a silent IPv6 address", QHostAddress(QHostAddress::LocalHostIPv6), true, kConnectAttemptBudget},
        // A budget no fetch here waits for: the refusal alone moves it on.
        {"a refusing IPv4 address", QHostAddress(QStringLiteral("127.0.0.3")), false, milliseconds(600000)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The working server listens on 127.0.0.1 only; the silent one needs that port at its own
        // address, which some other program may hold.
        std::unique_ptr<FakeUpstream> upstream;
        std::unique_ptr<SilentAddress> silent;
        for (int tries = 0; tries < 10 && !(silent && silent->silent()); ++tries) {
            upstream = std::make_unique<FakeUpstream>();
            if (c.silent)
                silent = std::make_unique<SilentAddress>(c.first, upstream->port());
            else
                break;
        }
        ASSERT_TRUE(!c.silent || silent->silent());
        upstream->setFile(QStringLiteral("seg.ts"), "reached");
        FakeResolver names;
        names.answers.insert(QStringLiteral("media.invalid"), {c.first, QHostAddress(QHostAddress::LocalHost)});
        const QUrl origin(QStringLiteral("http://media.invalid:%1/seg.ts").arg(upstream->port()));
        NativeTransport transport(std::make_shared<NetworkErrorClient>(std::make_shared<QtHttpClient>()), origin,
                                  systemClock(), names.resolver());
        transport.setConnectBudget(c.budget);
        for (int i = 0; i < 2; ++i) {
            const int64_t deadline = systemClock().monotonicMs() + 60000;
            const UpstreamResponse answer
                = runTask(transport.fetchBefore(origin, deadline, std::nullopt, std::nullopt, 1 << 20));
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(answer.body, "reached");
        }
        EXPECT_EQ(upstream->totalRequests(), 2);
    }
}

namespace {

// Counts the requests the client below says went out on a connection.
class SentCounter final : public HttpClientLayer {
public:
    using HttpClientLayer::HttpClientLayer;
    std::shared_ptr<int> sent = std::make_shared<int>(0);

    QCoro::Task<HttpReply> send(HttpRequest request) override
    {
        request.sent = [count = sent, inner = request.sent] {
            ++*count;
            if (inner)
                inner();
        };
        return _inner->send(std::move(request));
    }
};

// Takes connections and requests, and answers each only when told.
class HeldUpstream {
public:
    HeldUpstream(const QHostAddress &address, quint16 port)
    {
        QObject::connect(&_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                ++connections;
                _sockets.push_back(socket);
                QObject::connect(socket, &QTcpSocket::readyRead, [this, socket] {
                    socket->setProperty("asked", socket->property("asked").toByteArray() + socket->readAll());
                    if (socket->property("asked").toByteArray().contains("\r\n\r\n"))
                        ++requests;
                });
            }
        });
        listening = _server.listen(address, port);
    }
    void answerAll()
    {
        for (QTcpSocket *socket : _sockets)
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nreached");
    }
    quint16 port() const { return _server.serverPort(); }

    bool listening = false;
    int connections = 0;
    int requests = 0;

private:
    QTcpServer _server;
    std::vector<QTcpSocket *> _sockets;
};

} // namespace

// Once a request went out on a connection, its head is waited for there however long the budget
// for connecting has passed: no other address is tried beside it.
TEST(NativeTransport, ARequestThatWentOutIsWaitedOnForItsHead)
{
    FakeClock clock;
    auto first = std::make_unique<HeldUpstream>(QHostAddress(QHostAddress::LocalHost), 0);
    auto second = std::make_unique<HeldUpstream>(QHostAddress(QStringLiteral("127.0.0.2")), first->port());
    for (int tries = 0; tries < 10 && !second->listening; ++tries) {
        first = std::make_unique<HeldUpstream>(QHostAddress(QHostAddress::LocalHost), 0);
        second = std::make_unique<HeldUpstream>(QHostAddress(QStringLiteral("127.0.0.2")), first->port());
    }
    ASSERT_TRUE(first->listening && second->listening);
    FakeResolver names;
    names.answers.insert(QStringLiteral("media.invalid"),
                         {QHostAddress(QHostAddress::LocalHost), QHostAddress(QStringLiteral("127.0.0.2"))});
    const QUrl origin(QStringLiteral("http://media.invalid:%1/seg.ts").arg(first->port()));
    const auto counter = std::make_shared<SentCounter>(std::make_shared<QtHttpClient>());
    NativeTransport transport(counter, origin, clock, names.resolver());
    transport.setConnectBudget(std::chrono::milliseconds(100));

    auto fetch = transport.fetchBefore(origin, clock.monotonicMs() + 60000, std::nullopt, std::nullopt, 1 << 20);
    ASSERT_TRUE(waitUntil([&] { return *counter->sent > 0 && first->requests == 1; }))
        << "the client tells when the request went out";
    // Far past the budget, with the head still to come.
    clock.advance(10000);
    first->answerAll();
    const UpstreamResponse answer = runTask(std::move(fetch));
    EXPECT_EQ(answer.body, "reached");
    EXPECT_EQ(second->connections, 0);
}

namespace {

struct Outcome {
    std::optional<UpstreamResponse> answer;
    QString failure;
    bool done = false;
};

// One attempt of the fetch `scope` stands for, its outcome kept in `into`.
QCoro::Task<void> attemptInto(NativeTransport &transport, std::shared_ptr<UpstreamFetchScope> scope, QUrl target,
                              int64_t deadline, std::shared_ptr<Outcome> into)
{
    try {
        const auto fetched = transport.fetchWithin(std::move(scope), target, deadline, std::nullopt, std::nullopt, 1024);
        into->answer = co_await fetched;
    } catch (const UpstreamException &error) {
        into->failure = error.message;
    } catch (const std::exception &error) {
        into->failure = QString::fromUtf8(error.what());
    }
    into->done = true;
}

} // namespace

// A name with many addresses is raced at no more than ten of them; the fetch's next attempt takes
// the next ten.
TEST(NativeTransport, ARequestRacesAtMostTenOfANamesAddresses)
{
    FakeResolver names;
    QList<QHostAddress> many;
    const auto book = std::make_shared<AddressBook>();
    for (int i = 1; i <= 30; ++i) {
        many.append(QHostAddress(QStringLiteral("198.20.0.%1").arg(i)));
        book->refusing.insert(many.back().toString());
    }
    names.answers.insert(QStringLiteral("cdn.invalid"), many);
    NativeTransport transport(book, QUrl(QStringLiteral("http://origin.invalid/")), systemClock(), names.resolver());
    const auto scope = std::make_shared<UpstreamFetchScope>();
    const QUrl target(QStringLiteral("http://cdn.invalid/seg.ts"));
    for (int attempt = 1; attempt <= 2; ++attempt) {
        auto outcome = std::make_shared<Outcome>();
        attemptInto(transport, scope, target, systemClock().monotonicMs() + 20000, outcome);
        ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
        EXPECT_EQ(outcome->failure, QStringLiteral("ConnectionRefusedError: Connection refused"));
        EXPECT_EQ(book->tried.size(), 10 * attempt);
    }
    EXPECT_EQ(QSet<QString>(book->tried.begin(), book->tried.end()).size(), 20) << book->tried.join(' ').toStdString();
}

// An address that takes the request and sends no head holds it no longer than the head limit,
// counted from the connect; the next fetch goes to another address of the name first, and a
// hedge beside a head still awaited goes to another one at once.
TEST(NativeTransport, AHeadThatDoesNotComeInTimeSendsTheNextAttemptElsewhere)
{
    const QString a = QStringLiteral("198.20.0.1");
    const QString b = QStringLiteral("198.20.0.2");
    FakeClock clock;
    FakeResolver names;
    names.answers.insert(QStringLiteral("cdn.invalid"), {QHostAddress(a), QHostAddress(b)});
    const auto book = std::make_shared<AddressBook>();
    book->mute = {a};
    const QUrl target(QStringLiteral("http://cdn.invalid/seg.ts"));
    const int64_t deadline = clock.monotonicMs() + 300000;
    const auto bodyOf = [](const Outcome &outcome) { return outcome.answer ? outcome.answer->body : QByteArray(); };
    {
        NativeTransport transport(book, QUrl(QStringLiteral("http://origin.invalid/")), clock, names.resolver());
        auto first = std::make_shared<Outcome>();
        attemptInto(transport, std::make_shared<UpstreamFetchScope>(), target, deadline, first);
        ASSERT_TRUE(waitUntil([&] { return book->tried.size() == 1; }));
        clock.advance(kUpstreamHeadLimit.count() - 1);
        QCoreApplication::processEvents();
        EXPECT_FALSE(first->done);
        clock.advance(1);
        ASSERT_TRUE(waitUntil([&] { return first->done; }));
        EXPECT_EQ(first->failure, QStringLiteral("upstream head"));

        auto next = std::make_shared<Outcome>();
        attemptInto(transport, std::make_shared<UpstreamFetchScope>(), target, deadline, next);
        ASSERT_TRUE(waitUntil([&] { return next->done; }));
        EXPECT_EQ(bodyOf(*next), "at " + b.toLatin1()) << "the next fetch";
    }
    {
        NativeTransport transport(book, QUrl(QStringLiteral("http://origin.invalid/")), clock, names.resolver());
        const auto scope = std::make_shared<UpstreamFetchScope>();
        auto first = std::make_shared<Outcome>();
        attemptInto(transport, scope, target, deadline, first);
        ASSERT_TRUE(waitUntil([&] { return book->tried.size() == 3; }));
        auto hedge = std::make_shared<Outcome>();
        attemptInto(transport, scope, target, deadline, hedge);
        ASSERT_TRUE(waitUntil([&] { return hedge->done; }));
        EXPECT_EQ(bodyOf(*hedge), "at " + b.toLatin1()) << "the hedge";
        EXPECT_FALSE(first->done);
        scope->abort->abort();
        ASSERT_TRUE(waitUntil([&] { return first->done; }));
        EXPECT_EQ(first->failure, QStringLiteral("upstream fetch abandoned"));
    }
    EXPECT_EQ(book->tried.join(QStringLiteral(", ")).toStdString(), (QStringList{a, b, a, b}).join(", ").toStdString());
}

namespace {

// Sockets of this process's machine connecting to `port` that have sent their SYN and heard
// nothing back.
int synSentTo(quint16 port)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray wanted = ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    int count = 0;
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // "sl local remote state …"; state 02 is SYN-SENT.
        if (fields.size() > 3 && fields.at(2).endsWith(wanted) && fields.at(3) == "02")
            ++count;
    }
    return count;
}

} // namespace

// Connects to addresses that drop every SYN are capped, and all of them are let go when their
// fetch ends: no socket is left connecting for a request nobody waits for.
TEST(NativeTransport, AFetchThatEndsLetsGoOfItsConnects)
{
    FakeClock clock;
    std::vector<std::unique_ptr<SilentAddress>> silent;
    quint16 port = 0;
    for (int tries = 0; tries < 10 && silent.size() < 6; ++tries) {
        silent.clear();
        FakeUpstream free; // a port nothing listens on once it is gone
        port = free.port();
        for (int i = 0; i < 6; ++i) {
            auto address = std::make_unique<SilentAddress>(QHostAddress(QStringLiteral("127.0.0.%1").arg(20 + i)), port);
            if (!address->silent())
                break;
            silent.push_back(std::move(address));
        }
    }
    ASSERT_EQ(silent.size(), 6u);
    FakeResolver names;
    QList<QHostAddress> addresses;
    for (int i = 0; i < 6; ++i)
        addresses.append(QHostAddress(QStringLiteral("127.0.0.%1").arg(20 + i)));
    names.answers.insert(QStringLiteral("media.invalid"), addresses);
    const QUrl origin(QStringLiteral("http://media.invalid:%1/seg.ts").arg(port));
    NativeTransport transport(std::make_shared<NetworkErrorClient>(std::make_shared<QtHttpClient>()), origin, clock,
                              names.resolver());
    const auto scope = std::make_shared<UpstreamFetchScope>();
    auto outcome = std::make_shared<Outcome>();
    attemptInto(transport, scope, origin, clock.monotonicMs() + 300000, outcome);
    for (int i = 1; i < kRaceAttemptsInFlight; ++i) {
        clock.advance(kConnectAttemptBudget.count());
        ASSERT_TRUE(waitUntil([&] { return scope->tried.size() == i + 1; }));
    }
    for (int i = 0; i < 4; ++i) {
        clock.advance(kConnectAttemptBudget.count());
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(waitUntil([&] { return synSentTo(port) == kRaceAttemptsInFlight; })) << synSentTo(port);
    EXPECT_EQ(scope->tried.size(), kRaceAttemptsInFlight) << "no more than the cap";

    scope->abort->abort();
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
    EXPECT_EQ(outcome->failure, QStringLiteral("upstream fetch abandoned"));
    EXPECT_TRUE(waitUntil([&] { return synSentTo(port) == 0; })) << synSentTo(port) << " still connecting";
}

namespace {

// Takes a request and sends the head of its answer a byte at a time, for as long as it is read.
class TricklingUpstream {
public:
    TricklingUpstream()
    {
        QObject::connect(&_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                _socket = socket;
                QObject::connect(socket, &QTcpSocket::disconnected, [this] { closed = true; });
            }
        });
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            static const QByteArray head = "HTTP/1.1 200 OK\r\n" + QByteArray("X-Pad: 0123456789\r\n").repeated(4000);
            if (_socket && _socket->state() == QAbstractSocket::ConnectedState && sent < head.size())
                _socket->write(head.mid(sent++, 1));
        });
        _server.listen(QHostAddress::LocalHost, 0);
        _timer.start(20);
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/seg.ts").arg(_server.serverPort())); }
    qsizetype sent = 0;
    bool closed = false;

private:
    QTcpServer _server;
    QTimer _timer;
    QPointer<QTcpSocket> _socket;
};

} // namespace

// A head that trickles in a byte at a time is no head: the limit ends the request all the same.
TEST(NativeTransport, AHeadThatTricklesCountsAgainstTheHeadLimit)
{
    FakeClock clock;
    TricklingUpstream upstream;
    NativeTransport transport(std::make_shared<NetworkErrorClient>(std::make_shared<QtHttpClient>()), upstream.url(),
                              clock);
    auto outcome = std::make_shared<Outcome>();
    attemptInto(transport, std::make_shared<UpstreamFetchScope>(), upstream.url(), clock.monotonicMs() + 300000,
                outcome);
    ASSERT_TRUE(waitUntil([&] { return upstream.sent > 20; }));
    clock.advance(kUpstreamHeadLimit.count() / 2);
    ASSERT_TRUE(waitUntil([&] { return upstream.sent > 40; }));
    EXPECT_FALSE(outcome->done);
    clock.advance(kUpstreamHeadLimit.count() / 2);
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
    EXPECT_EQ(outcome->failure, QStringLiteral("upstream head"));
    EXPECT_TRUE(waitUntil([&] { return upstream.closed; })) << "the connection was let go";
}
