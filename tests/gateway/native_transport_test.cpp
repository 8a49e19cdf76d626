// The native transport's address rule: what an upstream address may reach, directly and through
// a redirect, and where its request connects.
#include "gateway_test_support.h"

#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

#include <gtest/gtest.h>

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

// Answers by the address a request connects to, and remembers each it was sent to.
class AddressBook final : public HttpClient {
public:
    QSet<QString> refusing;
    QSet<QString> breaking; // connected, then the connection broke
    QStringList tried;

    QCoro::Task<HttpReply> send(HttpRequest request) override
    {
        tried.append(request.connectAddress);
        if (refusing.contains(request.connectAddress))
            throw HttpTransportError(QStringLiteral("ConnectionRefusedError: Connection refused"), request.url);
        if (breaking.contains(request.connectAddress))
            throw HttpTransportError(QStringLiteral("RemoteHostClosedError: closed"), request.url);
        HttpReply reply;
        reply.status = 200;
        reply.request = request;
        reply.body = std::make_unique<BufferedBodyStream>("at " + request.connectAddress.toLatin1());
        co_return reply;
    }
    void close() override {}
};

} // namespace

// The checked addresses are tried in order, only after a refusal, and the one that answered is
// tried first next time; an address the rule refuses is never tried, not even after the others.
TEST(NativeTransport, ANamesCheckedAddressesAreTriedInTurn)
{
    const QString a = QStringLiteral("198.20.0.1");
    const QString b = QStringLiteral("198.20.0.2");
    const QString c = QStringLiteral("223.255.255.1");
    struct Case {
        const char *name;
        QSet<QString> refusing;
        QSet<QString> breaking;
        QStringList tried; // by two fetches in a row
        QString answeredAt; // empty: both fail
    };
    const Case cases[] = {
        {"the first answers", {}, {}, {a, a}, a},
        {"the first refuses", {a}, {}, {a, b, b}, b},
        {"two refuse", {a, b}, {}, {a, b, c, c}, c},
        {"all refuse", {a, b, c}, {}, {a, b, c, a, b, c}, {}},
        {"a connection that broke is not a refusal", {}, {a}, {a, a}, {}},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        FakeResolver names;
        names.answers.insert(QStringLiteral("cdn.invalid"), {QHostAddress(a), QHostAddress(b), QHostAddress(c)});
        const auto book = std::make_shared<AddressBook>();
        book->refusing = test.refusing;
        book->breaking = test.breaking;
        NativeTransport transport(book, QUrl(QStringLiteral("http://origin.invalid/")), systemClock(),
                                  names.resolver());
        const QUrl target(QStringLiteral("http://cdn.invalid/seg.ts"));
        for (int i = 0; i < 2; ++i) {
            const int64_t deadline = systemClock().monotonicMs() + 20000;
            try {
                const auto answer = runTask(transport.fetchBefore(target, deadline, std::nullopt, std::nullopt, 1024));
                EXPECT_EQ(answer.body, "at " + test.answeredAt.toLatin1());
            } catch (const HttpTransportError &) {
                EXPECT_TRUE(test.answeredAt.isEmpty());
            }
        }
        EXPECT_EQ(book->tried, test.tried) << book->tried.join(QStringLiteral(", ")).toStdString();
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
