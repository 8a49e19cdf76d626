// The server and peers that keep an answer: a peer that pauses or reads slowly gets every byte,
// and past a memory bound the server tells what each peer keeps and read, and closes the one chosen.
#include "http_server_test_support.h"
#include "net/http_server.h"
#include "net/peer_reading.h"
#include "tests/support/run_task.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::net;
using namespace vx::test;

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
