// The server against raw sockets: what a careless or hostile client can send.
#include "http_server_test_support.h"
#include "net/http_server.h"
#include "tests/support/run_task.h"

#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <sys/resource.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::net;
using namespace vx::test;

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
    // The undefined-behaviour sanitizer checks an object's type through a pipe the first time
    // it meets that type at a call: with no descriptor left it would take the socket for a
    // broken object. The socket is made and called once while descriptors remain.
    QTcpSocket client;
    ASSERT_EQ(client.state(), QAbstractSocket::UnconnectedState);
    const quint16 port = s.server.port();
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
    client.connectToHost(QHostAddress::LocalHost, port);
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
