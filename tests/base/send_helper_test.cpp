// The HTTP layer over real sockets: the platform client, the network-error layer, the send
// helper's deadline, body cap and redirect rule, and the loopback proxy rule.
#include "base/http_send.h"
#include "base/network_error_client.h"
#include "base/proxy_factory.h"
#include "base/qt_http_client.h"

#include "tests/support/fake_service.h"
#include "tests/support/run_task.h"

#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vx;
using vx::test::FakeReply;
using vx::test::FakeService;
using vx::test::runTask;
using vx::test::waitUntil;
using namespace std::chrono_literals;

namespace {

class SendHelperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(service.start());
        platform = std::make_shared<QtHttpClient>();
        chain = std::make_shared<NetworkErrorClient>(platform);
    }

    HttpRequest get(const QString &path)
    {
        HttpRequest request;
        request.url = service.baseUrl().resolved(QUrl(path));
        return request;
    }

    FakeService service;
    std::shared_ptr<QtHttpClient> platform;
    std::shared_ptr<HttpClient> chain;
};

// A port that refuses connections: bound once, then released.
QUrl refusedUrl()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(port));
}

class ChunkStream final : public HttpBodyStream {
public:
    explicit ChunkStream(std::vector<QByteArray> chunks) : _chunks(std::move(chunks)) {}
    QCoro::Task<std::optional<QByteArray>> next() override
    {
        if (_index >= _chunks.size())
            co_return std::nullopt;
        co_return _chunks[_index++];
    }
    std::size_t _index = 0;

private:
    std::vector<QByteArray> _chunks;
};

} // namespace

TEST_F(SendHelperTest, SendsHeadersAndBodyAndReadsTheReply)
{
    service.enableEcho();
    HttpRequest request = get("/echo");
    request.method = "POST";
    request.headers = {{"Content-Type", "application/json"}, {"X-Test", "one"}};
    request.body = R"({"a":1})";
    const HttpResponse response = runTask(sendRequest(chain, request));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers.value("content-type"), QByteArray("application/json"));
    EXPECT_TRUE(response.body.contains(R"("x-test":"one")"));
    EXPECT_TRUE(response.body.contains(R"("method":"POST")"));
    EXPECT_TRUE(response.body.contains(R"(\"a\":1)"));
    ASSERT_EQ(service.requestCount(), 1);
    EXPECT_EQ(service.requests()[0].header("Cookie"), QByteArray());
}

TEST_F(SendHelperTest, ErrorStatusesAreRepliesNotFailures)
{
    for (int status : {400, 404, 409, 426, 429, 500, 503}) {
        service.enqueue("GET", "/status", FakeReply::json(status, R"({"ok":false})"));
        const HttpResponse response = runTask(sendRequest(chain, get("/status")));
        EXPECT_EQ(response.status, status);
        EXPECT_EQ(response.body, R"({"ok":false})");
    }
}

TEST_F(SendHelperTest, ABodyInManyChunksArrivesWhole)
{
    FakeReply reply = FakeReply::text(200, QByteArray(50000, 'x'));
    reply.chunkSize = 7000;
    reply.chunkDelayMs = 5;
    service.enqueue("GET", "/big", reply);
    HttpReply head = runTask(chain->send(get("/big")));
    EXPECT_EQ(head.contentLength, 50000);
    int chunks = 0;
    QByteArray body;
    while (auto chunk = runTask(head.body->next())) {
        ++chunks;
        body += *chunk;
    }
    EXPECT_EQ(body, QByteArray(50000, 'x'));
    EXPECT_GT(chunks, 1) << "the body streams rather than arriving at the end";
}

TEST_F(SendHelperTest, RefusedConnectionBecomesTheTransportError)
{
    const QUrl url = refusedUrl();
    HttpRequest request;
    request.url = url;
    EXPECT_THROW(runTask(platform->send(request)), HttpIoError) << "the platform raises its own I/O error";
    try {
        runTask(chain->send(request));
        FAIL() << "expected a transport error";
    } catch (const HttpTransportError &error) {
        EXPECT_TRUE(error.message.startsWith(QStringLiteral("ConnectionRefusedError: ")))
            << error.message.toStdString();
        EXPECT_EQ(error.url, url);
    }
}

TEST_F(SendHelperTest, DroppedConnectionsFailAsTransportErrors)
{
    // Qt resends once when a fresh connection closes without an answer: drop every try.
    service.setHandler("GET", "/drop", [](const auto &) {
        FakeReply drop;
        drop.drop = true;
        return drop;
    });
    EXPECT_THROW(runTask(sendRequest(chain, get("/drop"))), HttpTransportError);

    // A reset in the middle of the body surfaces from the body stream, not from send, also on
    // a connection that already served a request (where Qt may end the reply without an error).
    service.enableEcho();
    EXPECT_EQ(runTask(sendRequest(chain, get("/echo"))).status, 200);
    FakeReply cut = FakeReply::json(200, QByteArray(40000, ' '));
    cut.dropAfterBytes = 1000;
    service.enqueue("GET", "/cut", cut);
    HttpReply head = runTask(chain->send(get("/cut")));
    EXPECT_EQ(head.status, 200);
    EXPECT_THROW(
        {
            while (runTask(head.body->next())) {}
        },
        HttpTransportError);
}

// A request the server drops on the connection it opened, and which Qt then sends again by
// itself, tells its sender, who may count the server's failure; a request that met a kept-alive
// connection the server was closing, or that followed a redirect, tells nothing.
TEST_F(SendHelperTest, ARequestTheServerDroppedOnItsOwnConnectionTellsItsSender)
{
    service.enableEcho();
    FakeReply drop;
    drop.drop = true;
    FakeReply redirect = FakeReply::text(302, "moved");
    redirect.headers.push_back({"Location", service.baseUrl().resolved(QUrl("/echo")).toEncoded()});
    struct Case {
        const char *name;
        // A request answered first, whose connection the next one then goes out on.
        bool keptAlive;
        std::vector<FakeReply> replies;
        int dropped;
    };
    const Case cases[] = {
        {"dropped on its own connection, answered when sent again", false, {drop, FakeReply::json(200, "{}")}, 1},
        {"met a kept-alive connection closing", true, {drop, FakeReply::json(200, "{}")}, 0},
        {"followed a redirect", false, {redirect}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto client = std::make_shared<QtHttpClient>();
        if (c.keptAlive)
            ASSERT_EQ(runTask(sendRequest(client, get("/echo"))).status, 200);
        for (const FakeReply &reply : c.replies)
            service.enqueue("GET", "/d", reply);
        HttpRequest request = get("/d");
        int dropped = 0;
        request.dropped = [&dropped] { ++dropped; };
        EXPECT_EQ(runTask(sendRequest(client, request)).status, 200);
        EXPECT_EQ(dropped, c.dropped);
    }
}

TEST_F(SendHelperTest, DeadlineCoversTheWholeRequestAndAbortsIt)
{
    FakeReply slow = FakeReply::json(200, "{}");
    slow.delayMs = 10000;
    service.enqueue("GET", "/slow", slow);
    EXPECT_THROW(runTask(sendRequest(chain, get("/slow"), {.deadline = 200ms})), HttpDeadlineExceeded);
    EXPECT_TRUE(waitUntil([&] { return platform->inFlight() == 0; })) << "the reply was aborted and released";

    // Every chunk arrives well within any inactivity limit, but the whole body does not make the deadline.
    FakeReply trickle = FakeReply::json(200, QByteArray(2000, ' '));
    trickle.chunkSize = 100;
    trickle.chunkDelayMs = 50;
    service.enqueue("GET", "/trickle", trickle);
    EXPECT_THROW(runTask(sendRequest(chain, get("/trickle"), {.deadline = 300ms})), HttpDeadlineExceeded);
    EXPECT_TRUE(waitUntil([&] { return platform->inFlight() == 0; }));
}

TEST_F(SendHelperTest, CallerAbortEndsTheRequest)
{
    FakeReply slow = FakeReply::json(200, "{}");
    slow.delayMs = 10000;
    service.enqueue("GET", "/slow", slow);
    HttpRequest request = get("/slow");
    request.abort = std::make_shared<AbortSignal>();
    auto task = sendRequest(chain, request);
    QTimer::singleShot(50, [abort = request.abort] { abort->abort(); });
    EXPECT_THROW(runTask(std::move(task)), HttpAborted);
}

TEST_F(SendHelperTest, BodyCapRefusesAnnouncedAndStreamedExcess)
{
    service.enqueue("GET", "/big", FakeReply::json(200, QByteArray(5000, ' ')));
    try {
        runTask(sendRequest(chain, get("/big"), {.maxBodyBytes = 4096}));
        FAIL() << "expected HttpBodyTooLarge";
    } catch (const HttpBodyTooLarge &error) {
        EXPECT_EQ(error.status, 200);
        EXPECT_EQ(error.limit, 4096);
    }
    service.enqueue("GET", "/fits", FakeReply::json(200, QByteArray(4096, ' ')));
    EXPECT_EQ(runTask(sendRequest(chain, get("/fits"), {.maxBodyBytes = 4096})).body.size(), 4096);

    // A body without a length is held to the cap while it is read.
    ChunkStream stream({QByteArray(3000, 'a'), QByteArray(3000, 'b')});
    EXPECT_THROW(runTask(readBody(stream, 5000)), HttpBodyTooLarge);
    EXPECT_EQ(stream._index, 2u) << "reading stops at the chunk that passes the cap";
}

// Bytes that differ from their neighbours, so that a piece lost, doubled or out of place shows.
QByteArray patterned(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 31 + i / 4099) % 251);
    return bytes;
}

// A body larger than the pieces it arrives in is gathered straight into one buffer of its
// announced length: whole and exact, the first bytes of it when only those are wanted, and
// refused once it passes the cap.
TEST_F(SendHelperTest, ALargeBodyArrivingInManyPiecesIsGatheredExactly)
{
    const QByteArray body = patterned(5 * 1024 * 1024 + 3);
    const auto serve = [&] {
        FakeReply reply = FakeReply::text(200, body);
        reply.chunkSize = 300 * 1024 + 7;
        reply.chunkDelayMs = 1;
        service.enqueue("GET", "/big", reply);
    };
    serve();
    const HttpResponse whole = runTask(sendRequest(chain, get("/big"), {.maxBodyBytes = body.size()}), 60s);
    EXPECT_EQ(whole.body.size(), body.size());
    EXPECT_TRUE(whole.body == body);

    serve();
    const int64_t wanted = 3 * 1024 * 1024 + 5;
    SendOptions start{.maxBodyBytes = body.size()};
    start.wantedBodyBytes = [wanted](const HttpReply &) { return std::optional<int64_t>(wanted); };
    const HttpResponse first = runTask(sendRequest(chain, get("/big"), start), 60s);
    EXPECT_TRUE(first.body == body.left(wanted));

    // Wanted past the cap: the length announced is not checked then, the bytes read are.
    serve();
    SendOptions capped{.maxBodyBytes = 4 * 1024 * 1024};
    capped.wantedBodyBytes = [&](const HttpReply &) { return std::optional<int64_t>(body.size()); };
    try {
        runTask(sendRequest(chain, get("/big"), capped), 60s);
        FAIL() << "expected HttpBodyTooLarge";
    } catch (const HttpBodyTooLarge &error) {
        EXPECT_EQ(error.limit, 4 * 1024 * 1024);
    }
}

// A stream that only hands out chunks is read into a buffer a few bytes at a time without
// losing what a chunk held beyond them.
TEST(HttpBodyStreamReadInto, PiecesSmallerThanTheChunksKeepTheRest)
{
    for (const int64_t most : {1, 2, 3, 100}) {
        SCOPED_TRACE(most);
        ChunkStream stream({QByteArray("abc"), QByteArray("defgh"), QByteArray("i")});
        QByteArray into(">");
        qsizetype before = into.size();
        while (runTask(stream.readInto(into, most))) {
            EXPECT_GE(into.size() - before, 1);
            EXPECT_LE(into.size() - before, most);
            before = into.size();
        }
        EXPECT_EQ(into, ">abcdefghi");
        EXPECT_FALSE(runTask(stream.readInto(into, most))) << "the end stays the end";
        EXPECT_EQ(into, ">abcdefghi");
    }
}

// A server on a thread of its own that answers one request with a chunked body of `total` bytes
// (endless when none is given, up to 1 GiB), as fast as the socket takes it; it counts what the
// client took before it hung up.
class ChunkedServer {
public:
    explicit ChunkedServer(std::optional<int64_t> total = std::nullopt) : _total(total)
    {
        _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(_listener, 1);
        socklen_t length = sizeof address;
        ::getsockname(_listener, reinterpret_cast<sockaddr *>(&address), &length);
        _port = ntohs(address.sin_port);
        _thread = std::thread([this] { serve(); });
    }
    ~ChunkedServer()
    {
        ::shutdown(_listener, SHUT_RDWR);
        _thread.join();
        ::close(_listener);
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/stream").arg(_port)); }
    int64_t sent() const { return _sent; }
    bool done() const { return _done; }

private:
    void serve()
    {
        const int peer = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) {
            _done = true;
            return;
        }
        char head[4096];
        (void)::recv(peer, head, sizeof head, 0);
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
        ::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
        const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
        const int64_t limit = _total.value_or(int64_t(1) << 30);
        int64_t body = 0;
        bool whole = true;
        while (body < limit) {
            const ssize_t n = ::send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n != ssize_t(chunk.size())) {
                whole = false;
                break;
            }
            _sent += n;
            body += 0x10000;
        }
        if (whole && _total)
            ::send(peer, "0\r\n\r\n", 5, MSG_NOSIGNAL);
        // Let the client read what is left before the connection goes.
        ::shutdown(peer, SHUT_WR);
        char drain[4096];
        while (::recv(peer, drain, sizeof drain, 0) > 0) {}
        ::close(peer);
        _done = true;
    }

    std::optional<int64_t> _total;
    int _listener = -1;
    quint16 _port = 0;
    std::atomic<int64_t> _sent{0};
    std::atomic<bool> _done{false};
    std::thread _thread;
};

// The body cap holds for a chunked body as it streams in: the client stops reading at the cap
// instead of taking in whatever a fast server sends. Qt's transport thread reads such a body in
// one loop that never yields unless the read-buffer limit reached it, so this needs the limit to
// apply from the start of the request, with and without a request body. A long chunked body
// within the cap still arrives whole through that limit.
TEST_F(SendHelperTest, AChunkedBodyIsHeldToTheCapAsItStreams)
{
    for (const QByteArray &method : {QByteArray("GET"), QByteArray("POST")}) {
        SCOPED_TRACE(method.toStdString());
        HttpRequest request;
        request.method = method;
        if (method == "POST") {
            request.headers = {{"Content-Type", "application/json"}};
            request.body = "{}";
        }
        {
            ChunkedServer endless;
            request.url = endless.url();
            EXPECT_THROW(runTask(sendRequest(chain, request, {.deadline = 60s, .maxBodyBytes = 2 * 1024 * 1024}), 90s),
                         HttpBodyTooLarge);
            ASSERT_TRUE(waitUntil([&] { return endless.done(); }, 60s));
            // What the socket buffers and the transport held before the hang-up, not a gigabyte.
            EXPECT_LT(endless.sent(), 64 * 1024 * 1024);
            EXPECT_TRUE(waitUntil([&] { return platform->inFlight() == 0; }));
        }
        {
            ChunkedServer finite(6 * 1024 * 1024);
            request.url = finite.url();
            const HttpResponse whole
                = runTask(sendRequest(chain, request, {.deadline = 60s, .maxBodyBytes = 8 * 1024 * 1024}), 90s);
            EXPECT_EQ(whole.body.size(), 6 * 1024 * 1024);
            EXPECT_EQ(whole.body.count(' '), whole.body.size());
        }
    }
}

TEST_F(SendHelperTest, RedirectRulePerRequest)
{
    FakeService other;
    ASSERT_TRUE(other.start());
    other.enableEcho();
    service.enableEcho();

    auto redirectTo = [](const QUrl &target) {
        FakeReply reply = FakeReply::text(302, "moved");
        reply.headers.push_back({"Location", target.toEncoded()});
        return reply;
    };

    // Same origin: followed.
    service.enqueue("GET", "/hop", redirectTo(service.baseUrl().resolved(QUrl("/echo"))));
    const HttpResponse followed = runTask(sendRequest(chain, get("/hop")));
    EXPECT_EQ(followed.status, 200);
    EXPECT_TRUE(followed.body.contains(R"("path":"/echo")"));

    // Manual: the 3xx is the answer.
    service.enqueue("GET", "/hop", redirectTo(service.baseUrl().resolved(QUrl("/echo"))));
    HttpRequest manual = get("/hop");
    manual.redirects = RedirectRule::Manual;
    const HttpResponse answered = runTask(sendRequest(chain, manual));
    EXPECT_EQ(answered.status, 302);
    EXPECT_TRUE(answered.isRedirect);
    EXPECT_EQ(answered.body, "moved");

    // Another origin (another port): never followed, and the other server hears nothing.
    service.enqueue("GET", "/away", redirectTo(other.baseUrl().resolved(QUrl("/echo"))));
    HttpRequest away = get("/away");
    away.headers = {{"Authorization", "Bearer secret"}};
    const HttpResponse refused = runTask(sendRequest(chain, away));
    EXPECT_EQ(refused.status, 302);
    EXPECT_TRUE(refused.isRedirect);
    EXPECT_EQ(other.requestCount(), 0);

    // A 303 after a POST continues as a GET without the body.
    FakeReply seeOther = redirectTo(service.baseUrl().resolved(QUrl("/echo")));
    seeOther.status = 303;
    service.enqueue("POST", "/submit", seeOther);
    HttpRequest post = get("/submit");
    post.method = "POST";
    post.headers = {{"Content-Type", "application/json"}};
    post.body = "{}";
    const HttpResponse after = runTask(sendRequest(chain, post));
    EXPECT_TRUE(after.body.contains(R"("method":"GET")"));
    EXPECT_TRUE(after.body.contains(R"("body":"")"));

    // A loop ends in a transport failure after five hops.
    service.setHandler("GET", "/loop",
                       [&](const auto &) { return redirectTo(service.baseUrl().resolved(QUrl("/loop"))); });
    service.clearRequests();
    EXPECT_THROW(runTask(sendRequest(chain, get("/loop"))), HttpTransportError);
    EXPECT_EQ(service.requestCount(), 6);
}

// Counts Qt's complaint that a reply was failed twice while it is alive.
class DoubleFailureWatch {
public:
    DoubleFailureWatch()
    {
        s_count = 0;
        s_previous = qInstallMessageHandler(&DoubleFailureWatch::handle);
    }
    ~DoubleFailureWatch() { qInstallMessageHandler(s_previous); }
    int count() const { return s_count; }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (message.contains(QLatin1String("must only be called once")))
            ++s_count;
        if (s_previous)
            s_previous(type, context, message);
    }
    static inline int s_count = 0;
    static inline QtMessageHandler s_previous = nullptr;
};

// Qt fails an answer of status 400 or more itself once it has it all; a reply the reader lets go
// before that (a body not wanted, a body past the cap, the first bytes only) is ended without
// failing it a second time, and the request still ends.
TEST_F(SendHelperTest, AReplyLetGoEarlyIsFailedOnlyOnce)
{
    const QByteArray body(64 * 1024, 'e');
    const struct {
        const char *name;
        std::function<void()> read;
    } cases[] = {
        {"body dropped at the head",
         [&] {
             HttpReply head = runTask(platform->send(get("/refused")));
             EXPECT_EQ(head.status, 404);
             head.body.reset();
         }},
        {"body past the cap",
         [&] { EXPECT_THROW(runTask(sendRequest(chain, get("/refused"), {.maxBodyBytes = 4096})), HttpBodyTooLarge); }},
        {"first bytes only",
         [&] {
             SendOptions options;
             options.wantedBodyBytes = [](const HttpReply &) { return std::optional<int64_t>(16); };
             EXPECT_EQ(runTask(sendRequest(chain, get("/refused"), options)).body, body.left(16));
         }},
    };
    service.setHandler("GET", "/refused", [&](const auto &) { return FakeReply::text(404, body); });
    service.enableEcho();
    DoubleFailureWatch watch;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Whether Qt's own failure is already on its way when the reply is let go is a race;
        // enough rounds meet both orders.
        for (int round = 0; round < 20; ++round) {
            c.read();
            ASSERT_TRUE(waitUntil([&] { return platform->inFlight() == 0; }));
        }
        // Whatever Qt still had to say about the replies let go reaches them before this answer.
        EXPECT_EQ(runTask(sendRequest(chain, get("/echo"))).status, 200);
        EXPECT_EQ(watch.count(), 0);
    }
}

TEST_F(SendHelperTest, ClosedClientRefusesNewRequests)
{
    service.enableEcho();
    chain->close();
    EXPECT_THROW(runTask(chain->send(get("/echo"))), HttpTransportError);
    EXPECT_EQ(service.requestCount(), 0);
}

TEST(ProxyRule, LoopbackHostsNeverUseAProxy)
{
    struct Case {
        const char *host;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true},    {"127.255.3.4", true}, {"::1", true},        {"[::1]", true},
        {"localhost", true},    {"LocalHost", true},   {"localhost.", true}, {"::ffff:127.0.0.2", true},
        {"128.0.0.1", false},   {"10.0.0.1", false},   {"::2", false},       {"localhost.example", false},
        {"example.com", false}, {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isLoopbackHost(QString::fromLatin1(c.host)), c.loopback) << c.host;

    class EverythingViaProxy final : public QNetworkProxyFactory {
    public:
        QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &) override
        {
            return {QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("proxy.test"), 3128)};
        }
    };
    LoopbackBypassProxyFactory factory(std::make_unique<EverythingViaProxy>());
    EXPECT_EQ(factory.queryProxy(QNetworkProxyQuery(QUrl("http://127.0.0.1:8080/x"))).value(0).type(),
              QNetworkProxy::NoProxy);
    EXPECT_EQ(factory.queryProxy(QNetworkProxyQuery(QUrl("http://localhost/x"))).value(0).type(),
              QNetworkProxy::NoProxy);
    EXPECT_EQ(factory.queryProxy(QNetworkProxyQuery(QUrl("https://api.example.com/"))).value(0).type(),
              QNetworkProxy::HttpProxy);
    LoopbackBypassProxyFactory direct;
    EXPECT_EQ(direct.queryProxy(QNetworkProxyQuery(QUrl("https://api.example.com/"))).value(0).type(),
              QNetworkProxy::NoProxy);
}

TEST_F(SendHelperTest, InstalledProxyRuleKeepsLoopbackTrafficDirect)
{
    // A proxy that does not exist: any request sent through it would fail.
    class DeadProxy final : public QNetworkProxyFactory {
    public:
        QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &) override
        {
            return {QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 9)};
        }
    };
    installApplicationProxyFactory(std::make_unique<DeadProxy>());
    service.enableEcho();
    EXPECT_EQ(runTask(sendRequest(chain, get("/echo"))).status, 200);
    QNetworkProxyFactory::setApplicationProxyFactory(nullptr);
}

TEST(QtHttpClientIdle, DropsPooledConnectionsAfterTheIdleTime)
{
    // A bare keep-alive server that tells when the client hangs up.
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    bool hungUp = false;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        QTcpSocket *socket = server.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, [socket] {
            socket->readAll();
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: application/json\r\n\r\n{}");
        });
        QObject::connect(socket, &QTcpSocket::disconnected, [&] { hungUp = true; });
    });

    auto client = std::make_shared<QtHttpClient>();
    client->setIdleTimeout(100ms);
    EXPECT_EQ(client->idleTimeout(), 100ms);
    HttpRequest request;
    request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort()));
    EXPECT_EQ(runTask(sendRequest(client, request)).body, "{}");
    EXPECT_TRUE(waitUntil([&] { return hungUp; })) << "the pooled connection is dropped once the client was idle";
}
