// The server against raw sockets: what a careless or hostile client can send.
#include "net/http_server.h"
#include "net/peer_reading.h"
#include "tests/support/run_task.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::net;
using vx::test::kAtOnceDeadline;
using vx::test::waitUntil;

namespace {

struct Server {
    std::vector<HttpRequest> seen;
    HttpServer server;

    explicit Server(HttpLimits limits = {}, HttpHandler handler = {})
        : server(handler ? handler : HttpHandler([this](std::shared_ptr<HttpExchange> exchange) {
                     seen.push_back(exchange->request());
                     exchange->respond(200, {{"Content-Type", "text/plain"}}, "hello " + exchange->request().path);
                 }),
                 limits)
    {
        EXPECT_TRUE(server.listen());
    }
};

// Reads until the peer closes or `done` says the bytes are enough.
QByteArray readUntil(QTcpSocket &socket, const std::function<bool(const QByteArray &)> &done)
{
    QByteArray received;
    waitUntil([&] {
        received += socket.readAll();
        return done(received) || socket.state() == QAbstractSocket::UnconnectedState;
    });
    received += socket.readAll();
    return received;
}

int countOf(const QByteArray &haystack, const QByteArray &needle)
{
    int count = 0;
    for (qsizetype at = haystack.indexOf(needle); at >= 0; at = haystack.indexOf(needle, at + 1))
        ++count;
    return count;
}

// A whole 200 answer of `body`, as the server frames it on a kept-alive connection.
QByteArray wholeAnswer(const QByteArray &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

bool connectTo(QTcpSocket &socket, quint16 port)
{
    socket.connectToHost(QHostAddress::LocalHost, port);
    return waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; });
}

} // namespace

TEST(HttpServer, RequestSplitAcrossManySmallWrites)
{
    Server s;
    QTcpSocket socket;
    ASSERT_TRUE(connectTo(socket, s.server.port()));
    const QByteArray request = "POST /upload?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\nhello world";
    for (char byte : request) {
        socket.write(&byte, 1);
        socket.flush();
        QCoreApplication::processEvents();
    }
    const QByteArray reply = readUntil(socket, [](const QByteArray &r) { return r.endsWith("hello /upload"); });
    EXPECT_TRUE(reply.startsWith("HTTP/1.1 200 OK\r\n")) << reply.constData();
    ASSERT_EQ(s.seen.size(), 1u);
    EXPECT_EQ(s.seen[0].method, "POST");
    EXPECT_EQ(s.seen[0].query, "x=1");
    EXPECT_EQ(s.seen[0].body, "hello world");
    EXPECT_EQ(s.seen[0].header("host"), "a");
}

TEST(HttpServer, PipelinedRequestsAreAnsweredInOrderOnOneConnection)
{
    Server s;
    QTcpSocket socket;
    ASSERT_TRUE(connectTo(socket, s.server.port()));
    socket.write("GET /one HTTP/1.1\r\nHost: a\r\n\r\nGET /two HTTP/1.1\r\nHost: a\r\n\r\n"
                 "POST /three HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    const QByteArray reply = readUntil(socket, [](const QByteArray &r) { return r.contains("hello /three"); });
    EXPECT_EQ(countOf(reply, "HTTP/1.1 200"), 3);
    EXPECT_LT(reply.indexOf("hello /one"), reply.indexOf("hello /two"));
    EXPECT_LT(reply.indexOf("hello /two"), reply.indexOf("hello /three"));
    ASSERT_EQ(s.seen.size(), 3u);
    EXPECT_EQ(s.seen[2].body, "abc");
    EXPECT_EQ(socket.state(), QAbstractSocket::ConnectedState) << "keep-alive";
}

// A whole body large enough to go out apart from its head arrives exact and in its place among
// the responses of one connection; a HEAD for it gets the head alone.
TEST(HttpServer, ALargeWholeBodyKeepsItsPlaceOnAKeptAliveConnection)
{
    QByteArray big(3 * 1024 * 1024 + 11, Qt::Uninitialized);
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char('a' + (i * 7 + i / 1021) % 26);
    Server s({}, [&](std::shared_ptr<HttpExchange> exchange) {
        exchange->respond(200, {}, exchange->request().path == "/big" ? big : QByteArray("small"));
    });
    QTcpSocket socket;
    ASSERT_TRUE(connectTo(socket, s.server.port()));
    socket.write("GET /big HTTP/1.1\r\nHost: a\r\n\r\nGET /small HTTP/1.1\r\nHost: a\r\n\r\n"
                 "HEAD /big HTTP/1.1\r\nHost: a\r\n\r\nGET /small HTTP/1.1\r\nHost: a\r\n\r\n");
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(big.size()) + "\r\n\r\n";
    const QByteArray small = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nsmall";
    const QByteArray expected = head + big + small + head + small;
    const QByteArray reply = readUntil(socket, [&](const QByteArray &r) { return r.size() >= expected.size(); });
    EXPECT_EQ(reply.size(), expected.size());
    EXPECT_TRUE(reply == expected);
    EXPECT_EQ(socket.state(), QAbstractSocket::ConnectedState) << "keep-alive";
}

TEST(HttpServer, BadRequestsGetAnErrorAndAClosedConnection)
{
    struct Case {
        const char *name;
        QByteArray bytes;
        QByteArray status;
    };
    HttpLimits limits;
    limits.maxHeadBytes = 1024;
    limits.maxHeaderCount = 5;
    limits.maxBodyBytes = 100;
    const std::vector<Case> cases = {
        {"malformed request line", "GARBAGE\r\n\r\n", "400"},
        {"bad version", "GET / HTTP/9\r\n\r\n", "400"},
        {"oversized head", "GET / HTTP/1.1\r\nX: " + QByteArray(4000, 'a') + "\r\n\r\n", "431"},
        {"too many headers", "GET / HTTP/1.1\r\nA: 1\r\nB: 1\r\nC: 1\r\nD: 1\r\nE: 1\r\nF: 1\r\n\r\n", "431"},
        {"body over the limit", "POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n", "413"},
        {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "400"},
        {"conflicting lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "400"},
        // Framing we do not read exactly must not let its body run as a second request.
        {"unknown coding", "POST / HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
         "400"},
        {"chunked not last",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n", "400"},
        {"chunked twice",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
        {"coding we do not decode", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "501"},
        {"coding and length", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
         "400"},
        {"length and unknown coding",
         "POST / HTTP/1.1\r\nContent-Length: 29\r\nTransfer-Encoding: xchunked\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
         "400"},
        {"coding in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
    };
    Server s(limits);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTcpSocket socket;
        ASSERT_TRUE(connectTo(socket, s.server.port()));
        socket.write(c.bytes);
        const QByteArray reply = readUntil(socket, [](const QByteArray &) { return false; });
        EXPECT_TRUE(reply.startsWith("HTTP/1.1 " + c.status)) << reply.left(80).constData();
        EXPECT_EQ(socket.state(), QAbstractSocket::UnconnectedState);
    }
    EXPECT_TRUE(s.seen.empty());
    // The server still answers the next, well-formed client.
    QTcpSocket socket;
    ASSERT_TRUE(connectTo(socket, s.server.port()));
    socket.write("GET /ok HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(readUntil(socket, [](const QByteArray &r) { return r.endsWith("hello /ok"); }).endsWith("hello /ok"));
}

TEST(HttpServer, StreamedBodyNoticesAClientThatWentAway)
{
    bool writeFailed = false;
    qint64 written = 0;
    auto stream = [&](std::shared_ptr<HttpExchange> exchange) -> QCoro::Task<void> {
        const qint64 total = 256LL * 1024 * 1024;
        exchange->beginStream(200, {}, total);
        const QByteArray block(64 * 1024, 'x');
        while (written < total) {
            if (!co_await exchange->write(block)) {
                writeFailed = true;
                co_return;
            }
            written += block.size();
        }
        exchange->finish();
    };
    Server s({}, [&](std::shared_ptr<HttpExchange> exchange) { [[maybe_unused]] auto t = stream(exchange); });
    auto socket = std::make_unique<QTcpSocket>();
    ASSERT_TRUE(connectTo(*socket, s.server.port()));
    socket->write("GET /big HTTP/1.1\r\n\r\n");
    QByteArray received;
    ASSERT_TRUE(waitUntil([&] {
        received += socket->readAll();
        return received.size() > 1024 * 1024;
    }));
    socket->abort();
    socket.reset();
    ASSERT_TRUE(waitUntil([&] { return writeFailed; }));
    // Backpressure: the server never ran far ahead of what the client read.
    EXPECT_LT(written, 64LL * 1024 * 1024);
    EXPECT_TRUE(waitUntil([&] { return s.server.connectionCount() == 0; }));
}

TEST(HttpServer, ExchangeAnsweredLaterAndAbandonedExchangeClosesTheConnection)
{
    std::vector<std::shared_ptr<HttpExchange>> held;
    Server s({}, [&](std::shared_ptr<HttpExchange> exchange) { held.push_back(exchange); });
    QTcpSocket socket;
    ASSERT_TRUE(connectTo(socket, s.server.port()));
    socket.write("GET /later HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return held.size() == 1; }));
    held[0]->respond(202, {}, "done");
    const QByteArray reply = readUntil(socket, [](const QByteArray &r) { return r.endsWith("done"); });
    EXPECT_TRUE(reply.startsWith("HTTP/1.1 202 Accepted"));

    socket.write("GET /dropped HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return held.size() == 2; }));
    held.clear();
    EXPECT_TRUE(waitUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }));
}

TEST(HttpServer, ChunkedIsReadWhateverItsCase)
{
    Server s;
    QTcpSocket socket;
    ASSERT_TRUE(connectTo(socket, s.server.port()));
    socket.write("POST /c HTTP/1.1\r\nTransfer-Encoding:  Chunked \r\n\r\n2\r\nok\r\n0\r\n\r\n");
    readUntil(socket, [](const QByteArray &r) { return r.endsWith("hello /c"); });
    ASSERT_EQ(s.seen.size(), 1u);
    EXPECT_EQ(s.seen[0].body, "ok");
}

TEST(HttpServer, SlowHeadsStalledBodiesAndIdleConnectionsAreClosed)
{
    HttpLimits limits;
    limits.headTimeoutMs = 300;
    limits.idleTimeoutMs = 600;
    Server s(limits);

    // A head trickled a byte at a time never completes in time, however steady the trickle.
    QTcpSocket trickler;
    ASSERT_TRUE(connectTo(trickler, s.server.port()));
    QByteArray trickled;
    QTimer drip;
    int sent = 0;
    QObject::connect(&drip, &QTimer::timeout, [&] {
        trickler.write(QByteArray(1, "GET / HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"[sent++ % 50]));
    });
    drip.start(50);
    trickled = readUntil(trickler, [](const QByteArray &) { return false; });
    drip.stop();
    EXPECT_TRUE(trickled.startsWith("HTTP/1.1 408")) << trickled.left(40).constData();
    EXPECT_EQ(trickler.state(), QAbstractSocket::UnconnectedState);

    // A body that stops arriving.
    QTcpSocket staller;
    ASSERT_TRUE(connectTo(staller, s.server.port()));
    staller.write("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    const QByteArray stalled = readUntil(staller, [](const QByteArray &) { return false; });
    EXPECT_TRUE(stalled.startsWith("HTTP/1.1 408")) << stalled.left(40).constData();

    // Connected and silent, and kept alive after an answer.
    QTcpSocket silent;
    ASSERT_TRUE(connectTo(silent, s.server.port()));
    QTcpSocket keptAlive;
    ASSERT_TRUE(connectTo(keptAlive, s.server.port()));
    keptAlive.write("GET /once HTTP/1.1\r\n\r\n");
    const QByteArray answered = readUntil(keptAlive, [](const QByteArray &r) { return r.endsWith("hello /once"); });
    EXPECT_TRUE(answered.endsWith("hello /once"));
    EXPECT_TRUE(waitUntil([&] {
        return silent.state() == QAbstractSocket::UnconnectedState
            && keptAlive.state() == QAbstractSocket::UnconnectedState;
    }));
    EXPECT_TRUE(waitUntil([&] { return s.server.connectionCount() == 0; }));
    EXPECT_TRUE(s.seen.size() == 1u);
}

TEST(HttpServer, ConnectionCapClosesTheOldestIdleOrRefusesTheNewcomer)
{
    HttpLimits limits;
    limits.maxConnections = 3;
    std::vector<std::shared_ptr<HttpExchange>> held;
    bool hold = false;
    Server s(limits, [&](std::shared_ptr<HttpExchange> exchange) {
        if (hold)
            held.push_back(exchange);
        else
            exchange->respond(200, {}, "hi");
    });
    // Answered, and idle since.
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        ASSERT_TRUE(connectTo(*idle.back(), s.server.port()));
        idle.back()->write("GET / HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(readUntil(*idle.back(), [](const QByteArray &r) { return r.endsWith("hi"); }).endsWith("hi"));
    }
    QTcpSocket newcomer;
    ASSERT_TRUE(connectTo(newcomer, s.server.port()));
    newcomer.write("GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(readUntil(newcomer, [](const QByteArray &r) { return r.endsWith("hi"); }).endsWith("hi"));
    EXPECT_TRUE(waitUntil([&] { return idle[0]->state() == QAbstractSocket::UnconnectedState; }, kAtOnceDeadline))
        << "the oldest idle one";
    EXPECT_EQ(idle[1]->state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(idle[2]->state(), QAbstractSocket::ConnectedState);

    // All three at work: nobody idle to give way, so the fourth is refused.
    hold = true;
    newcomer.write("GET / HTTP/1.1\r\n\r\n");
    idle[1]->write("GET / HTTP/1.1\r\n\r\n");
    idle[2]->write("GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return held.size() == 3; }));
    QTcpSocket refused;
    refused.connectToHost(QHostAddress::LocalHost, s.server.port());
    refused.write("GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(waitUntil([&] { return refused.state() == QAbstractSocket::UnconnectedState; }, kAtOnceDeadline));
    EXPECT_EQ(newcomer.state(), QAbstractSocket::ConnectedState);
    for (auto &exchange : held)
        exchange->respond(200, {}, "late");
    EXPECT_TRUE(readUntil(newcomer, [](const QByteArray &r) { return r.endsWith("late"); }).endsWith("late"));
}

TEST(HttpServer, OutOfDescriptorsTheServerWaitsAndAcceptsOnceSomeAreFree)
{
    Server s;
    int acceptErrors = 0;
    QObject::connect(s.server.findChild<QTcpServer *>(), &QTcpServer::acceptError, [&] { ++acceptErrors; });
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit lowered = original;
    lowered.rlim_cur = std::min<rlim_t>(original.rlim_cur, 512);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> filler;
    for (int fd = dup(0); fd >= 0; fd = dup(0))
        filler.push_back(fd);
    ASSERT_FALSE(filler.empty());
    // One descriptor left: the client takes it, the server's accept finds none.
    close(filler.back());
    filler.pop_back();
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, s.server.port());
    const bool refused = waitUntil([&] { return acceptErrors > 0; });
    // Some time out of descriptors: the server must neither spin nor give up.
    waitUntil([] { return false; }, std::chrono::milliseconds(500));
    const int errorsWhileExhausted = acceptErrors;
    for (int fd : filler)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &original);
    ASSERT_TRUE(refused);
    EXPECT_LT(errorsWhileExhausted, 50);
    ASSERT_TRUE(waitUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }));
    client.write("GET /after HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(
        readUntil(client, [](const QByteArray &r) { return r.endsWith("hello /after"); }).endsWith("hello /after"));
}

TEST(HttpServer, AListenerForHeadsOnlyRefusesBodiesAndEvictsConnectionsStillSendingTheirHead)
{
    HttpLimits limits;
    limits.maxConnections = 3;
    limits.refuseBodies = true;
    limits.evictUnstartedAtCap = true;
    // Only the cap's own decisions close a stalled head within the test.
    limits.headTimeoutMs = 600'000;
    limits.idleTimeoutMs = 600'000;
    Server s(limits);

    struct Case {
        const char *name;
        QByteArray bytes;
        QByteArray status;
    };
    const std::vector<Case> cases = {
        {"announced body", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "413"},
        {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "413"},
        {"empty body", "POST /empty HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "200"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTcpSocket socket;
        ASSERT_TRUE(connectTo(socket, s.server.port()));
        socket.write(c.bytes);
        const QByteArray reply = readUntil(socket, [](const QByteArray &r) { return r.contains("\r\n\r\n"); });
        EXPECT_TRUE(reply.startsWith("HTTP/1.1 " + c.status)) << reply.constData();
        if (c.status == "413")
            EXPECT_TRUE(waitUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }));
    }
    ASSERT_TRUE(waitUntil([&] { return s.server.connectionCount() == 0; }));

    // Three connections that never finish their heads fill the cap; the fourth is the real
    // client and must be answered, at the cost of the oldest of the three.
    std::vector<std::unique_ptr<QTcpSocket>> stalled;
    for (int i = 0; i < 3; ++i) {
        stalled.push_back(std::make_unique<QTcpSocket>());
        ASSERT_TRUE(connectTo(*stalled.back(), s.server.port()));
        stalled.back()->write("GET /never HTTP/1.1\r\nCookie: a=");
        stalled.back()->flush();
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(waitUntil([&] { return s.server.connectionCount() == 3; }));
    QTcpSocket client;
    ASSERT_TRUE(connectTo(client, s.server.port()));
    client.write("GET /callback HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(readUntil(client, [](const QByteArray &r) {
                    return r.endsWith("hello /callback");
                }).endsWith("hello /callback"));
    EXPECT_TRUE(waitUntil([&] { return stalled[0]->state() == QAbstractSocket::UnconnectedState; }, kAtOnceDeadline));
    EXPECT_EQ(stalled[2]->state(), QAbstractSocket::ConnectedState);
}

// Bytes that tell a misplaced or missing stretch from the right one.
QByteArray patterned(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char('a' + (i * 7 + i / 1021) % 26);
    return bytes;
}

// Connections that pipeline requests and never read their answers fill the cap of a listener
// for heads only; the real client still gets its answer: at the cap a reader that is not taking
// its answer gives way before a newcomer, and connections accepted in one burst do not close one
// another before their requests were read.
TEST(HttpServer, AtTheCapReadersThatTakeNothingGiveWayBeforeANewcomer)
{
    HttpLimits limits;
    limits.maxConnections = 4;
    limits.refuseBodies = true;
    limits.evictUnstartedAtCap = true;
    const QByteArray big = patterned(16 * 1024 * 1024);
    const QByteArray flood = QByteArray("GET /flood HTTP/1.1\r\n\r\n").repeated(64);
    constexpr int kFloods = 8;
    for (const bool burst : {false, true}) {
        SCOPED_TRACE(burst ? "the client and the floods all in one burst"
                           : "the client connected and silent while the floods come one by one");
        int floodsAnswered = 0;
        Server s(limits, [&](std::shared_ptr<HttpExchange> exchange) {
            if (exchange->request().path == "/flood") {
                ++floodsAnswered;
                exchange->respond(200, {}, big);
            } else {
                exchange->respond(200, {}, "hello " + exchange->request().path);
            }
        });
        QTcpSocket client;
        std::vector<std::unique_ptr<QTcpSocket>> floods;
        const auto addFlood = [&] {
            floods.push_back(std::make_unique<QTcpSocket>());
            floods.back()->setReadBufferSize(4096);
            floods.back()->connectToHost(QHostAddress::LocalHost, s.server.port());
            floods.back()->write(flood);
        };
        if (burst) {
            client.connectToHost(QHostAddress::LocalHost, s.server.port());
            client.write("GET /callback HTTP/1.1\r\n\r\n");
            for (int i = 0; i < kFloods; ++i)
                addFlood();
        } else {
            ASSERT_TRUE(connectTo(client, s.server.port()));
            ASSERT_TRUE(waitUntil([&] { return s.server.connectionCount() == 1; }));
            for (int i = 0; i < kFloods; ++i) {
                addFlood();
                ASSERT_TRUE(waitUntil([&] { return floodsAnswered == i + 1; })) << i;
                ASSERT_EQ(client.state(), QAbstractSocket::ConnectedState) << i;
            }
            // The floods gave way to one another (their sockets, which read nothing, do not notice);
            // the silent client waits apart from them.
            EXPECT_TRUE(waitUntil([&] { return s.server.connectionCount() == limits.maxConnections + 1; },
                                  kAtOnceDeadline));
            client.write("GET /callback HTTP/1.1\r\n\r\n");
        }
        EXPECT_TRUE(readUntil(client, [](const QByteArray &r) {
                        return r.endsWith("hello /callback");
                    }).endsWith("hello /callback"));
        EXPECT_TRUE(waitUntil([&] { return floodsAnswered == kFloods; })) << "every flood had its turn";
    }
}

// A client slowed between its connect and its request (a loaded machine) must not lose its place
// to the next one at the cap; past the bound of connections that have sent nothing, the one
// silent for longest gives way at once.
TEST(HttpServer, AtTheCapANewcomerWhoseRequestComesLateIsNotClosedForTheNext)
{
    HttpLimits limits;
    limits.maxConnections = 1;
    limits.maxUnheardConnections = 2;
    // Only the cap's own decisions close a connection within the test.
    limits.idleTimeoutMs = 600'000;
    Server s(limits);
    const auto spin = [](int ms) {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    };
    QTcpSocket late;
    ASSERT_TRUE(connectTo(late, s.server.port()));
    ASSERT_TRUE(waitUntil([&] { return s.server.connectionCount() == 1; }));
    spin(50);
    QTcpSocket next;
    ASSERT_TRUE(connectTo(next, s.server.port()));
    next.write("GET /next HTTP/1.1\r\n\r\n");
    spin(50);
    ASSERT_EQ(late.state(), QAbstractSocket::ConnectedState) << "closed while its request was on its way";
    late.write("GET /late HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(readUntil(late, [](const QByteArray &r) { return r.endsWith("hello /late"); }).endsWith("hello /late"));
    EXPECT_TRUE(readUntil(next, [](const QByteArray &r) { return r.endsWith("hello /next"); }).endsWith("hello /next"));

    // Room at the cap: the unheard have a bound of their own.
    limits.maxConnections = 4;
    limits.maxUnheardConnections = 1;
    Server t(limits);
    QTcpSocket silent;
    ASSERT_TRUE(connectTo(silent, t.server.port()));
    ASSERT_TRUE(waitUntil([&] { return t.server.connectionCount() == 1; }));
    QTcpSocket newer;
    ASSERT_TRUE(connectTo(newer, t.server.port()));
    EXPECT_TRUE(waitUntil([&] { return silent.state() == QAbstractSocket::UnconnectedState; }, kAtOnceDeadline));
    EXPECT_EQ(newer.state(), QAbstractSocket::ConnectedState);
    newer.write("GET /newer HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(readUntil(newer, [](const QByteArray &r) { return r.endsWith("hello /newer"); }).endsWith("hello /newer"));
}

namespace {

// A blocking loopback connection of the test's own, outside the event loop: it is in the
// listener's queue, with whatever it wrote, before the server takes it.
class RawPeer {
public:
    // `receiveBuffer`, when set, is the size its kernel gets for what it has not read.
    explicit RawPeer(quint16 port, int receiveBuffer = 0) : _fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        if (receiveBuffer > 0)
            ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        _connected = _fd >= 0 && ::connect(_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~RawPeer()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    RawPeer(const RawPeer &) = delete;
    RawPeer &operator=(const RawPeer &) = delete;

    bool connected() const { return _connected; }
    bool send(const QByteArray &bytes) { return ::send(_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size(); }
    // What the server sent so far, without waiting; no more than `most` bytes in all.
    QByteArray received(qsizetype most = std::numeric_limits<qsizetype>::max())
    {
        char buffer[64 * 1024];
        for (ssize_t n; _received.size() < most
             && (n = ::recv(_fd, buffer, size_t(std::min<qsizetype>(sizeof buffer, most - _received.size())),
                            MSG_DONTWAIT))
                 > 0;)
            _received.append(buffer, n);
        return _received;
    }
    // The client's own port.
    quint16 port() const
    {
        sockaddr_in self{};
        socklen_t length = sizeof self;
        return ::getsockname(_fd, reinterpret_cast<sockaddr *>(&self), &length) == 0 ? ntohs(self.sin_port) : 0;
    }
    // The server closed the connection (a FIN or a reset), without waiting.
    bool closedByServer()
    {
        char byte;
        const ssize_t n = ::recv(_fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

private:
    int _fd;
    bool _connected = false;
    QByteArray _received;
};

} // namespace

// However many connections send nothing, a client that sends its request is answered at once:
// the silent ones wait apart from the cap, the listener never stops taking connections for them,
// and past their own bound those silent for longest are closed. On an ordinary listener and on
// one for heads only alike, with the request after a burst of silent connections or amid one.
TEST(HttpServer, ConnectionsThatSendNothingNeverStandBeforeAClientThatSpeaks)
{
    constexpr int kSilent = 120;
    HttpLimits headsOnly = getOnlyListenerLimits();
    headsOnly.maxConnections = 2;
    headsOnly.maxUnheardConnections = 4;
    HttpLimits ordinary;
    ordinary.maxConnections = 2;
    ordinary.maxUnheardConnections = 4;
    for (HttpLimits *limits : {&ordinary, &headsOnly}) {
        // Only the listener's own decisions close a connection within the test.
        limits->idleTimeoutMs = 600'000;
        limits->headTimeoutMs = 600'000;
    }
    struct Case {
        const char *name;
        HttpLimits limits;
        // Silent connections made before the client's.
        int before;
    };
    const Case cases[] = {
        {"the request after a burst of silent connections", ordinary, kSilent},
        {"the request amid a burst of silent connections", ordinary, kSilent / 2},
        {"a listener for heads only, the request after the burst", headsOnly, kSilent},
        {"a listener for heads only, the request amid the burst", headsOnly, kSilent / 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Server s(c.limits);
        std::vector<std::unique_ptr<RawPeer>> silent;
        for (int i = 0; i < c.before; ++i)
            silent.push_back(std::make_unique<RawPeer>(s.server.port()));
        RawPeer client(s.server.port());
        ASSERT_TRUE(client.send("GET /through HTTP/1.1\r\n\r\n"));
        for (int i = c.before; i < kSilent; ++i)
            silent.push_back(std::make_unique<RawPeer>(s.server.port()));
        ASSERT_TRUE(std::all_of(silent.begin(), silent.end(), [](const auto &peer) { return peer->connected(); }));

        EXPECT_TRUE(waitUntil([&] { return client.received().endsWith("hello /through"); }, kAtOnceDeadline))
            << client.received().constData();
        // The newest of the silent keep their places; every other one was closed, none held.
        const size_t kept = size_t(c.limits.maxUnheardConnections);
        EXPECT_TRUE(waitUntil(
            [&] {
                return std::all_of(silent.begin(), silent.end() - std::ptrdiff_t(kept),
                                   [](const auto &peer) { return peer->closedByServer(); });
            },
            kAtOnceDeadline));
        EXPECT_TRUE(std::none_of(silent.end() - std::ptrdiff_t(kept), silent.end(),
                                 [](const auto &peer) { return peer->closedByServer(); }));
        EXPECT_TRUE(waitUntil([&] { return s.server.connectionCount() == int(kept) + 1; }, kAtOnceDeadline))
            << s.server.connectionCount();
        EXPECT_FALSE(client.closedByServer());
    }
}

// Another program keeps its silent connections open however often they are closed, connecting
// again at once: the listener still reads the request of a client that speaks.
TEST(HttpServer, ConnectionsMadeAgainAsFastAsTheyAreClosedDoNotKeepAClientOut)
{
    HttpLimits limits = getOnlyListenerLimits();
    limits.maxConnections = 2;
    limits.maxUnheardConnections = 4;
    limits.idleTimeoutMs = 600'000;
    Server s(limits);
    const quint16 port = s.server.port();
    // Within the smallest queue a system may give the listener (128), so no connect waits.
    constexpr int kSilent = 100;
    constexpr int kThreads = 4;
    std::atomic<bool> stop = false;
    std::atomic<bool> gaveUp = false;
    std::atomic<int> madeAgain = 0;
    const auto churn = [&] {
        std::vector<std::unique_ptr<RawPeer>> silent;
        for (int i = 0; i < kSilent / kThreads; ++i)
            silent.push_back(std::make_unique<RawPeer>(port));
        // A listener kept in its accept would otherwise never come back to the test.
        const auto until = std::chrono::steady_clock::now() + 2 * kAtOnceDeadline;
        while (!stop) {
            if (std::chrono::steady_clock::now() > until) {
                gaveUp = true;
                break;
            }
            for (auto &peer : silent) {
                if (peer->closedByServer()) {
                    peer = std::make_unique<RawPeer>(port);
                    ++madeAgain;
                }
            }
        }
    };
    std::vector<std::thread> churners;
    for (int i = 0; i < kThreads; ++i)
        churners.emplace_back(churn);
    // Well into the churn before the client comes.
    const bool churning = waitUntil([&] { return madeAgain > 10 * kSilent; });
    RawPeer client(port);
    client.send("GET /through HTTP/1.1\r\n\r\n");
    const bool answered = waitUntil([&] { return client.received().endsWith("hello /through"); }, kAtOnceDeadline);
    const bool whileChurning = !gaveUp;
    stop = true;
    for (auto &churner : churners)
        churner.join();
    ASSERT_TRUE(churning);
    EXPECT_TRUE(answered) << client.received().constData();
    EXPECT_TRUE(whileChurning) << "answered only once the other program stopped";
}

// A peer that sends and never reads may be a paused player: it is waited for, however long, with
// its answers queued no further than the write mark and its later requests left unread; when it
// reads on, it gets every answer whole and in order.
TEST(HttpServer, APeerThatStopsReadingIsWaitedForInBoundedMemoryAndGetsEveryAnswerWhenItReadsOn)
{
    HttpLimits limits;
    limits.headTimeoutMs = 200;
    // Long enough that only a wait on the stalled answer could explain a close within the test.
    limits.idleTimeoutMs = 600'000;
    const QByteArray big = patterned(16 * 1024 * 1024);
    // Requests and answers of some size: megabytes of them, in a few thousand exchanges.
    const QByteArray page(1024, 'p');
    Server s(limits, [&](std::shared_ptr<HttpExchange> exchange) {
        exchange->respond(200, {}, exchange->request().path == "/big" ? big : page);
    });
    const QByteArray small = "GET / HTTP/1.1\r\nX-Filler: " + QByteArray(480, 'f') + "\r\n\r\n";
    const QByteArray smallAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n\r\n" + page;
    const QByteArray bigAnswer
        = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(big.size()) + "\r\n\r\n" + big;
    struct Case {
        const char *name;
        QByteArray bytes;
        QByteArray answers;
        // The most the server may keep in memory for the peer meanwhile.
        qint64 bound;
    };
    const int floodCount = 4 * 1024 * 1024 / small.size();
    const Case cases[] = {
        {"a flood of requests", small.repeated(floodCount), smallAnswer.repeated(floodCount),
         limits.writeHighWater + 1024 * 1024},
        {"a big answer, then more requests", "GET /big HTTP/1.1\r\n\r\n" + small.repeated(1000),
         bigAnswer + smallAnswer.repeated(1000), big.size() + limits.writeHighWater + 1024 * 1024},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTcpSocket peer;
        // It takes a few bytes, then leaves the rest to the kernel, which stops our writes.
        peer.setReadBufferSize(4096);
        ASSERT_TRUE(connectTo(peer, s.server.port()));
        ASSERT_TRUE(waitUntil([&] { return s.server.connectionCount() == 1; }));
        peer.write(c.bytes);
        // Paused for five head time-outs.
        qint64 mostHeld = 0;
        qint64 mostQueued = 0;
        waitUntil(
            [&] {
                mostHeld = std::max(mostHeld, s.server.heldBytes());
                mostQueued = std::max(mostQueued, s.server.queuedBytes());
                return s.server.connectionCount() == 0;
            },
            std::chrono::milliseconds(5 * limits.headTimeoutMs));
        EXPECT_LE(mostHeld, c.bound);
        EXPECT_LE(mostQueued, limits.writeHighWater);
        ASSERT_EQ(s.server.connectionCount(), 1) << "still waiting for the peer";
        ASSERT_EQ(peer.state(), QAbstractSocket::ConnectedState);

        peer.setReadBufferSize(0);
        const QByteArray reply = readUntil(peer, [&](const QByteArray &r) { return r.size() >= c.answers.size(); });
        EXPECT_EQ(reply.size(), c.answers.size());
        EXPECT_TRUE(reply == c.answers);
        EXPECT_EQ(peer.state(), QAbstractSocket::ConnectedState) << "keep-alive";
        peer.abort();
        ASSERT_TRUE(waitUntil([&] { return s.server.connectionCount() == 0; }));
    }
}

// A whole answer many times the write mark and larger than the socket buffers, to a peer that
// takes it a little at a time, comes whole however long the kernel waits between taking more; so
// does one that ends the connection.
TEST(HttpServer, ASlowReaderGetsAWholeAnswerWhole)
{
    HttpLimits limits;
    limits.headTimeoutMs = 200;
    limits.idleTimeoutMs = 600'000;
    limits.writeHighWater = 64 * 1024;
    const QByteArray body = patterned(8 * 1024 * 1024);
    Server s(limits, [&](std::shared_ptr<HttpExchange> exchange) { exchange->respond(200, {}, body); });
    // About 5 MB/s: once the kernel's buffers for the connection are full, the server's side is
    // offered room again only when a good part of them is free, which at this pace takes longer
    // than a head time-out.
    constexpr qint64 kStep = 256 * 1024;
    constexpr int kEveryMs = 50;
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "Connection: close" : "kept alive");
        QTcpSocket peer;
        peer.setReadBufferSize(kStep);
        ASSERT_TRUE(connectTo(peer, s.server.port()));
        peer.write(close ? "GET / HTTP/1.1\r\nConnection: close\r\n\r\n" : "GET / HTTP/1.1\r\n\r\n");
        const QByteArray expected = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size())
            + (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
        QByteArray reply;
        QElapsedTimer sinceRead;
        sinceRead.start();
        ASSERT_TRUE(waitUntil(
            [&] {
                if (sinceRead.elapsed() >= kEveryMs) {
                    reply += peer.read(kStep);
                    sinceRead.restart();
                }
                return reply.size() >= expected.size() || peer.state() == QAbstractSocket::UnconnectedState;
            },
            std::chrono::seconds(120)));
        reply += peer.readAll();
        EXPECT_EQ(reply.size(), expected.size());
        EXPECT_TRUE(reply == expected);
        if (close)
            EXPECT_TRUE(waitUntil([&] { return peer.state() == QAbstractSocket::UnconnectedState; }));
    }
}

// Far more pipelined requests than one read takes, answers far past the write mark and a body
// larger than a read among them: the connection pauses and resumes many times, and a peer that
// reads gets every answer, in order, on one connection.
TEST(HttpServer, APeerThatReadsGetsEveryPipelinedAnswerInOrder)
{
    HttpLimits limits;
    limits.writeHighWater = 16 * 1024;
    Server s(limits, [](std::shared_ptr<HttpExchange> exchange) {
        const HttpRequest &request = exchange->request();
        exchange->respond(200, {}, request.path + ' ' + QByteArray::number(qHash(request.body)));
    });
    QByteArray body(300 * 1024 + 7, Qt::Uninitialized);
    for (qsizetype i = 0; i < body.size(); ++i)
        body[i] = char('a' + i % 23);
    QByteArray requests;
    QByteArray expected;
    for (int i = 0; i < 20'000; ++i) {
        const QByteArray path = '/' + QByteArray::number(i);
        const bool post = i == 10'000;
        requests += post
            ? "POST " + path + " HTTP/1.1\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body
            : "GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n";
        const QByteArray answer = path + ' ' + QByteArray::number(qHash(post ? body : QByteArray()));
        expected += "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(answer.size()) + "\r\n\r\n" + answer;
    }
    QTcpSocket peer;
    ASSERT_TRUE(connectTo(peer, s.server.port()));
    peer.write(requests);
    const QByteArray reply = readUntil(peer, [&](const QByteArray &r) { return r.size() >= expected.size(); });
    EXPECT_EQ(reply.size(), expected.size());
    EXPECT_TRUE(reply == expected);
    EXPECT_EQ(peer.state(), QAbstractSocket::ConnectedState) << "keep-alive";
    EXPECT_EQ(s.server.connectionCount(), 1);
}

// Past a memory bound the server tells the chooser, of each connection keeping an answer nothing
// else keeps, what it keeps and what its peer's program read (the kernel taking bytes for a peer
// that never reads is no reading); a part of a buffer kept elsewhere is sent from it and keeps
// nothing of its own; what the chooser picks closes. Where the kernel cannot tell what a peer's
// program read, what its kernel acknowledged past any receive buffer stands for it.
TEST(HttpServer, HoldWithinTellsWhichPeersReadAndClosesTheOneChosen)
{
    // The reader takes more than any receive buffer could hold unread, and stops short of the end.
    const qsizetype readerTakes = qsizetype(largestReceiveBuffer()) + 1024 * 1024;
    const qsizetype kAnswer = readerTakes + 8 * 1024 * 1024;
    // A byte more: the size tells the silent peer's answer apart.
    const qsizetype kAlone = kAnswer + 1;
    const QByteArray shared(kAnswer, 's');
    Server s({}, [&](std::shared_ptr<HttpExchange> exchange) {
        // "/alone" gets a copy of its own; anything else all but the first byte of the buffer the
        // test keeps too.
        if (exchange->request().path == "/alone")
            exchange->respond(200, {}, QByteArray(kAlone, 'a'));
        else
            exchange->respondFrom(200, {}, shared, 1, kAnswer - 1);
    });
    s.server.setKeptElsewhere([&](const QByteArray &bytes) { return bytes.constData() == shared.constData(); });

    // Never reads: a plain socket the test never reads from.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(s.server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    const QByteArray ask = "GET /alone HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_EQ(::send(silent, ask.constData(), size_t(ask.size()), MSG_NOSIGNAL), ask.size());
    // Reads part of the shared answer, then stops.
    QTcpSocket reader;
    reader.setReadBufferSize(64 * 1024);
    ASSERT_TRUE(connectTo(reader, s.server.port()));
    reader.write("GET /part HTTP/1.1\r\nHost: a\r\n\r\n");
    QByteArray taken;
    ASSERT_TRUE(waitUntil([&] {
        taken += reader.read(readerTakes - taken.size());
        return taken.size() >= readerTakes;
    }));
    ASSERT_TRUE(waitUntil([&] { return s.server.heldBeyond() >= kAnswer; }));
    EXPECT_LT(s.server.heldBeyond(), kAnswer + 4 * 1024 * 1024) << "the part is no copy";

    std::vector<HeldAnswer> seen;
    const auto look = [&](const std::vector<HeldAnswer> &answers) {
        seen = answers;
        return std::optional<size_t>();
    };
    EXPECT_EQ(s.server.holdWithin(0, look), 0) << "the chooser picked nobody";
    ASSERT_EQ(seen.size(), 1u) << "only the answer nothing else keeps";
    EXPECT_EQ(seen[0].held, kAlone);
    EXPECT_EQ(seen[0].kernelTook, 0) << "what the silent peer's kernel buffered is no reading";
    EXPECT_FALSE(seen[0].readingNow);
    EXPECT_EQ(s.server.connectionCount(), 2);

    // Kept elsewhere no more: both answers are held for their peers alone now.
    s.server.setKeptElsewhere({});
    const auto closeSilent = [&](const std::vector<HeldAnswer> &answers) {
        seen = answers;
        const auto never = std::find_if(answers.begin(), answers.end(), [](const HeldAnswer &a) {
            return a.peerRead ? *a.peerRead == 0 : a.kernelTook == 0;
        });
        return never == answers.end() ? std::optional<size_t>() : std::optional<size_t>(never - answers.begin());
    };
    // Where the kernel cannot tell what the peers' programs read, what their kernels acknowledged
    // tells them apart: past what a receive buffer holds, only the reader's did.
    setPeerReadingProbe([](qintptr) { return std::optional<qint64>(); });
    EXPECT_EQ(s.server.holdWithin(0, look), 0);
    setPeerReadingProbe(nullptr);
    ASSERT_EQ(seen.size(), 2u);
    for (const HeldAnswer &answer : seen) {
        EXPECT_FALSE(answer.peerRead);
        if (answer.held == kAlone) {
            EXPECT_EQ(answer.kernelTook, 0) << "the peer that never read";
        } else {
            EXPECT_GT(answer.kernelTook, 0) << "the peer that read past any receive buffer";
        }
    }
    // The client's side of a loopback connection, asked as the server asks of its own.
    // Where this system refuses socket diagnostics, the chooser goes by what the kernels
    // acknowledged.
    const bool kernelTells = bytesReadByLoopbackPeer(silent).has_value();
    if (kernelTells) {
        EXPECT_EQ(s.server.holdWithin(0, look), 0);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const auto &a) { return a.peerRead == 0; }), 1)
            << "the peer that never read";
        EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                                [&](const auto &a) { return a.peerRead >= readerTakes; }),
                  1)
            << "the peer that read";
    }
    EXPECT_EQ(s.server.holdWithin(0, closeSilent), 1);
    ASSERT_EQ(seen.size(), 1u) << "the silent peer was closed and the reader left for the chooser";
    EXPECT_GT(kernelTells ? seen[0].peerRead.value_or(0) : seen[0].kernelTook, 0);
    reader.setReadBufferSize(0);
    EXPECT_TRUE(waitUntil([&] {
        taken += reader.readAll();
        return taken.size() - taken.indexOf("\r\n\r\n") - 4 >= kAnswer - 1;
    }));
    EXPECT_TRUE(taken.endsWith(shared.mid(1))) << "the reader gets the part whole";
    ::close(silent);
}

// What a peer's program read is told for a peer over IPv6 as over IPv4: asked of the client's side
// of a loopback connection, as the server asks of its own.
TEST(HttpServer, WhatAPeerReadIsToldOverIPv6AsOverIPv4)
{
    for (const QHostAddress &address : {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)}) {
        SCOPED_TRACE(address.toString().toStdString());
        QTcpServer listener;
        ASSERT_TRUE(listener.listen(address)) << "no loopback address of this family";
        QTcpSocket client;
        client.connectToHost(address, listener.serverPort());
        ASSERT_TRUE(waitUntil([&] { return listener.hasPendingConnections(); }));
        ASSERT_TRUE(waitUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }));
        QTcpSocket *server = listener.nextPendingConnection();
        server->write("hello");
        ASSERT_TRUE(waitUntil([&] { return client.bytesAvailable() >= 5; }));
        const std::optional<qint64> read = bytesReadByLoopbackPeer(server->socketDescriptor());
        // Loopback over IPv4 comes first: where the system tells nothing there, it refuses socket
        // diagnostics altogether.
        if (!read && address == QHostAddress::LocalHost)
            GTEST_SKIP() << "this system refuses socket diagnostics";
        EXPECT_EQ(read, 5) << "the client's program took the five bytes";
    }
}

// A buffer two peers keep counts for neither of them: closing one gives none of it back, so a
// peer keeping a smaller buffer alone is the one whose close frees most.
TEST(HttpServer, HoldWithinCountsWhatClosingEachPeerWouldGiveBack)
{
    constexpr qsizetype kShared = 16 * 1024 * 1024;
    constexpr qsizetype kOwn = 8 * 1024 * 1024;
    const QByteArray shared = patterned(kShared);
    Server s({}, [&](std::shared_ptr<HttpExchange> exchange) {
        if (exchange->request().path == "/own")
            exchange->respond(200, {}, QByteArray(kOwn, 'o'));
        else
            exchange->respondFrom(200, {}, shared, 0, kShared);
    });
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (const QByteArray path : {"/shared", "/shared", "/own"}) {
        peers.push_back(std::make_unique<RawPeer>(s.server.port()));
        ASSERT_TRUE(peers.back()->connected());
        ASSERT_TRUE(peers.back()->send("GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    }
    ASSERT_TRUE(waitUntil([&] { return s.server.heldBeyond() >= kShared + kOwn; }));
    std::vector<qint64> held;
    EXPECT_EQ(s.server.holdWithin(0,
                                  [&](const std::vector<HeldAnswer> &answers) {
                                      held.clear();
                                      for (const HeldAnswer &answer : answers)
                                          held.push_back(answer.held);
                                      return std::optional<size_t>();
                                  }),
              0);
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, (std::vector<qint64>{0, 0, kOwn}));
}

namespace {

// What each peer's program read, by the peer's port, in the kernel's place: none where the kernel
// cannot tell, growing by `perLook` at every look.
struct PeerScript {
    std::optional<qint64> read;
    qint64 perLook = 0;
    int looks = 0;
};
std::map<quint16, PeerScript> peerScripts;

std::optional<qint64> scriptedRead(qintptr descriptor)
{
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr *>(&peer), &length) != 0)
        return std::nullopt;
    const auto script = peerScripts.find(ntohs(peer.sin_port));
    if (script == peerScripts.end())
        return std::nullopt;
    ++script->second.looks;
    if (script->second.read)
        *script->second.read += script->second.perLook;
    return script->second.read;
}

} // namespace

// What a peer gave back for the answer it keeps is what it read of that answer, at a player's
// pace: a trickle is no reading, an answer it read whole before on the same connection buys it
// nothing, and where the kernel cannot tell, what its receive buffer took unread is no reading.
TEST(HttpServer, APeerCountsAsReadingOnlyWhatItReadsOfItsAnswerAtAPlayersPace)
{
    HttpLimits limits;
    limits.readingLookMs = 20;
    const QByteArray first = patterned(1024 * 1024);
    // Each peer's answer larger than the kernels hold, of a size of its own that tells it apart.
    Server s(limits, [&](std::shared_ptr<HttpExchange> exchange) {
        const QByteArray path = exchange->request().path;
        if (path == "/first")
            exchange->respond(200, {}, first);
        else
            exchange->respond(200, {}, QByteArray(16 * 1024 * 1024 + path.mid(1).toInt(), 'b'));
    });
    const QByteArray firstAnswer = wholeAnswer(first);
    struct Case {
        const char *name;
        PeerScript script;
        // Reads /first whole before it asks for the answer it keeps.
        bool readsFirst;
        bool readingNow;
        std::optional<qint64> peerRead;
    };
    const std::vector<Case> cases = {
        {"trickles a byte a look after the head", {.read = 100, .perLook = 1}, false, false, {}},
        {"reads a MiB a look", {.read = 0, .perLook = 1024 * 1024}, false, true, {}},
        {"read an answer whole, then stopped on the next", {.read = firstAnswer.size()}, true, false, 0},
        {"the kernel cannot tell, and it never reads", {}, false, false, {}},
    };
    setPeerReadingProbe(&scriptedRead);
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (size_t i = 0; i < cases.size(); ++i) {
        peers.push_back(std::make_unique<RawPeer>(s.server.port()));
        RawPeer &peer = *peers.back();
        ASSERT_TRUE(peer.connected());
        if (cases[i].readsFirst) {
            ASSERT_TRUE(peer.send("GET /first HTTP/1.1\r\nHost: a\r\n\r\n"));
            ASSERT_TRUE(waitUntil([&] { return peer.received().size() >= firstAnswer.size(); }));
        }
        peerScripts[peer.port()] = cases[i].script;
        ASSERT_TRUE(peer.send("GET /" + QByteArray::number(i) + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    }
    // Every peer has been looked at often enough to count as reading, had it read.
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(peerScripts.begin(), peerScripts.end(), [](const auto &p) { return p.second.looks >= 8; });
    }));
    std::vector<HeldAnswer> seen;
    EXPECT_EQ(s.server.holdWithin(0,
                                  [&](const std::vector<HeldAnswer> &answers) {
                                      seen = answers;
                                      return std::optional<size_t>();
                                  }),
              0);
    setPeerReadingProbe(nullptr);
    peerScripts.clear();
    ASSERT_EQ(seen.size(), cases.size());
    for (const HeldAnswer &answer : seen) {
        const size_t i = size_t(answer.held - 16 * 1024 * 1024);
        ASSERT_LT(i, cases.size());
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(answer.readingNow, cases[i].readingNow);
        if (cases[i].peerRead) {
            EXPECT_EQ(answer.peerRead, cases[i].peerRead);
        }
        EXPECT_EQ(answer.kernelTook, 0) << "no receive buffer's worth was acknowledged";
    }
}

// A peer paused near the end of its answer, for many idle time-outs, gets every byte when it
// reads on: with the tail queued in the socket's buffer beyond what the kernels hold, or waiting
// in the server's kernel, the connection is waited for; with all of it acknowledged by the peer's
// kernel, the answer is taken and the connection may go idle.
TEST(HttpServer, APeerPausedNearTheEndOfItsAnswerGetsEveryByteHoweverLongItPauses)
{
    HttpLimits limits;
    limits.headTimeoutMs = 100;
    limits.idleTimeoutMs = 100;
    // Far more than the kernels hold for a peer with a small receive buffer: a pause leaves
    // megabytes of the answer in the socket's buffer once all of it was handed over.
    limits.writeHighWater = 16 * 1024 * 1024;
    const QByteArray body = patterned(24 * 1024 * 1024);
    Server s(limits, [&](std::shared_ptr<HttpExchange> exchange) { exchange->respond(200, {}, body); });
    const QByteArray expected = wholeAnswer(body);
    struct Case {
        const char *name;
        qsizetype left;
        bool waitedFor;
    };
    const Case cases[] = {
        {"megabytes left in the socket's buffer", 12 * 1024 * 1024, true},
        {"more than the peer's kernel holds", 1024 * 1024, true},
        {"the tail all in the peer's kernel", 16 * 1024, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(waitUntil([&] { return s.server.connectionCount() == 0; }));
        RawPeer peer(s.server.port(), 64 * 1024);
        ASSERT_TRUE(peer.connected());
        ASSERT_TRUE(peer.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
        const qsizetype before = expected.size() - c.left;
        ASSERT_TRUE(waitUntil([&] { return peer.received(before).size() >= before; }));
        // Paused for ten idle time-outs.
        waitUntil([] { return false; }, std::chrono::milliseconds(10 * limits.idleTimeoutMs));
        if (c.waitedFor) {
            EXPECT_EQ(s.server.connectionCount(), 1) << "the paused peer is still waited for";
        }
        waitUntil([&] { return peer.received().size() >= expected.size() || peer.closedByServer(); });
        const QByteArray reply = peer.received();
        EXPECT_EQ(reply.size(), expected.size());
        EXPECT_TRUE(reply == expected);
    }
}
