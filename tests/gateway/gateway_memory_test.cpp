// What the gateway holds in memory, its cache and the answers its peers have not taken, under one
// bound: who gives way past it (peers that never read before a player paused inside its segment),
// and the room a player paused inside the largest segment needs beside other readers.
#include "gateway_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::test;

namespace {

// Far more than the kernel takes on behalf of a peer that stops reading (about 4 MiB on loopback)
// and the listener's write mark together, so most of a segment stays with the gateway.
constexpr int64_t kSegmentBytes = 12 * 1024 * 1024;
constexpr int kSegments = 7;
// The cache holds two segments, or one and the segment it is fetching; the bound leaves room for
// one more segment's answer beyond it and a little for the sockets' buffers, never for two.
constexpr int64_t kCacheBound = 2 * kSegmentBytes;
constexpr int64_t kMemoryBound = kCacheBound + kSegmentBytes + 6 * 1024 * 1024;

QByteArray segmentBytes(int index, int64_t size = kSegmentBytes)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i / 4096 + index * 37) % 251);
    return bytes;
}

// A player that reads only when the test says: the head of its answer, then so many bytes more, or
// on to the end. Its socket keeps no more than 64 KiB unread, so the rest waits in the kernel and
// then in the gateway.
class Player {
public:
    explicit Player(const QUrl &url)
    {
        _socket.setReadBufferSize(64 * 1024);
        QObject::connect(&_socket, &QTcpSocket::disconnected, [this] { _ended = true; });
        QObject::connect(&_socket, &QTcpSocket::errorOccurred, [this] { _ended = true; });
        _socket.connectToHost(QHostAddress::LocalHost, quint16(url.port()));
        _socket.write("GET " + url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority)
                      + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }

    // Waits for the head of the answer, then stops reading.
    bool readHead()
    {
        return waitUntil([this] {
            _received += _socket.read(4096);
            return _received.contains("\r\n\r\n") || _ended;
        }) && !_ended;
    }
    // Reads `bytes` more of the body, then stops again.
    bool take(qint64 bytes)
    {
        const qint64 target = _received.size() + bytes;
        return waitUntil([&] {
            _received += _socket.read(target - _received.size());
            return _received.size() >= target || _ended;
        }) && !_ended;
    }
    // Reads until the whole body has come or the gateway ended the connection; the body.
    QByteArray readOn(int64_t length = kSegmentBytes)
    {
        _socket.setReadBufferSize(0);
        waitUntil([&] {
            _received += _socket.readAll();
            return body().size() >= length || (_ended && _socket.bytesAvailable() == 0);
        });
        _received += _socket.readAll();
        return body();
    }
    bool connected() const { return _socket.state() == QAbstractSocket::ConnectedState; }

private:
    QByteArray body() const
    {
        const qsizetype headEnd = _received.indexOf("\r\n\r\n");
        return headEnd < 0 ? QByteArray() : _received.mid(headEnd + 4);
    }

    QTcpSocket _socket;
    QByteArray _received;
    bool _ended = false;
};

// A peer that asks for a URL and never reads a byte of the answer: its kernel takes what its
// buffers hold, the gateway keeps the rest.
class NeverReader {
public:
    explicit NeverReader(const QUrl &url) : _fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(url.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const QByteArray request
            = "GET " + url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        _sent = _fd >= 0 && ::connect(_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
            && ::send(_fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size();
    }
    ~NeverReader()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    NeverReader(const NeverReader &) = delete;
    NeverReader &operator=(const NeverReader &) = delete;
    bool sent() const { return _sent; }

private:
    int _fd;
    bool _sent = false;
};

struct MemoryRig {
    FakeUpstream upstream;
    GatewayHarness harness;
    std::shared_ptr<GatewaySource> source;
    std::vector<QByteArray> segments;

    explicit MemoryRig(int count = kSegments, int64_t size = kSegmentBytes)
    {
        for (int i = 0; i < count; ++i) {
            segments.push_back(segmentBytes(i, size));
            upstream.setFile(QStringLiteral("seg%1.ts").arg(i), segments.back());
        }
        source = harness.addSource(QStringLiteral("s"), upstream.url(QStringLiteral("seg0.ts")));
        harness.gateway->cache().setLimit(kCacheBound);
        harness.gateway->memory().setLimit(kMemoryBound);
    }
    QUrl url(int segment)
    {
        return harness.urlOf(source, upstream.url(QStringLiteral("seg%1.ts").arg(segment)), QStringLiteral("seg.ts"));
    }
    int64_t closed() const { return harness.gateway->stats().closedForMemory; }
};

} // namespace

// A player takes part of its segment and pauses; peers that never read ask for segments of their
// own, each pushing the oldest out of the cache, until what they keep passes the bound. They give
// way, the one quiet for longest first, though the player has been quiet for longer than any of
// them; a client reading segments whole beside them is never in the way, and the player, once it
// reads on, gets every byte.
TEST(GatewayMemory, PeersThatNeverReadGiveWayBeforeAPlayerPausedInsideItsSegment)
{
    MemoryRig rig;
    Player player(rig.url(0));
    ASSERT_TRUE(player.readHead());
    ASSERT_TRUE(player.take(1024 * 1024));

    std::vector<std::unique_ptr<NeverReader>> silent;
    for (int i = 1; i <= 4; ++i) {
        silent.push_back(std::make_unique<NeverReader>(rig.url(i)));
        ASSERT_TRUE(silent.back()->sent());
        // Each answer handed over before the next asks, so each pushes one segment out.
        ASSERT_TRUE(waitUntil([&] { return rig.harness.gateway->stats().servedRequests == i + 1; }));
        ASSERT_TRUE(waitUntil([&] { return rig.harness.gateway->cache().isCached(GatewayCache::wholeKey(
                                         *rig.source, rig.upstream.url(QStringLiteral("seg%1.ts").arg(i)))); }));
    }
    // seg0 (the player's), seg1 and seg2 are out of the cache: two answers past the room.
    ASSERT_TRUE(waitUntil([&] { return rig.closed() >= 2; }));
    EXPECT_TRUE(fetchUrl(rig.url(5)).body == rig.segments[5]) << "a reader beside them";
    EXPECT_TRUE(fetchUrl(rig.url(6)).body == rig.segments[6]);
    ASSERT_TRUE(waitUntil([&] { return rig.harness.gateway->memory().heldBytes() <= kMemoryBound; }));

    EXPECT_TRUE(player.connected());
    EXPECT_TRUE(player.readOn() == rig.segments[0]) << "the paused player gets every byte";
    EXPECT_EQ(rig.closed(), 4) << "every peer that never read, and nobody else";
}

// With the room the gateway leaves by default, a player paused 1 MiB into a segment of the largest
// size it accepts is never closed while another client reads other segments whole and the cache
// fills to its bound: the room holds the segment and what the connections buffer beside it.
TEST(GatewayMemory, APlayerPausedInsideTheLargestSegmentKeepsItBesideReaders)
{
    // Segments that fill the cache exactly, which holds one of the largest (so the room the cache
    // makes for a segment in flight never passes its bound).
    constexpr int64_t kReadSegment = kWholeSegmentLimit / 4;
    MemoryRig rig(5, kReadSegment);
    const QByteArray largest = segmentBytes(9, kWholeSegmentLimit);
    rig.upstream.setFile(QStringLiteral("largest.ts"), largest);
    GatewayMemory &memory = rig.harness.gateway->memory();
    rig.harness.gateway->cache().setLimit(kWholeSegmentLimit);
    memory.setLimit(kWholeSegmentLimit + memory.room());
    const QUrl url
        = rig.harness.urlOf(rig.source, rig.upstream.url(QStringLiteral("largest.ts")), QStringLiteral("seg.ts"));
    Player player(url);
    ASSERT_TRUE(player.readHead());
    ASSERT_TRUE(player.take(1024 * 1024));

    for (int i = 1; i < 5; ++i)
        EXPECT_TRUE(fetchUrl(rig.url(i)).body == rig.segments[size_t(i)]);
    EXPECT_EQ(rig.harness.gateway->cache().cachedBytes() + rig.harness.gateway->cache().pendingBytes(),
              kWholeSegmentLimit)
        << "the cache is full";
    EXPECT_GT(memory.heldBytes(), kWholeSegmentLimit + kWholeSegmentLimit / 2) << "the player keeps its segment alone";
    memory.holdWithin();
    EXPECT_EQ(rig.closed(), 0);

    EXPECT_TRUE(player.connected());
    const QByteArray body = player.readOn(kWholeSegmentLimit);
    EXPECT_EQ(body.size(), largest.size());
    EXPECT_TRUE(body == largest);
}

// Two players paused inside the same segment while other clients push it out of the cache: one copy
// is kept for both, which the bound has room for, and each gets the whole segment when it reads on.
TEST(GatewayMemory, PlayersPausedInsideASegmentTheCacheLetGoGetItWhole)
{
    MemoryRig rig;
    Player player(rig.url(0));
    ASSERT_TRUE(player.readHead());
    Player again(rig.url(0));
    ASSERT_TRUE(again.readHead());

    // While both stay paused, other segments come and go through the cache.
    for (int i = 1; i <= 2; ++i)
        EXPECT_TRUE(fetchUrl(rig.url(i)).body == rig.segments[size_t(i)]);
    EXPECT_FALSE(rig.harness.gateway->cache().isCached(
        GatewayCache::wholeKey(*rig.source, rig.upstream.url(QStringLiteral("seg0.ts")))));
    const int64_t held = rig.harness.gateway->memory().heldBytes();
    EXPECT_GE(held, kCacheBound + kSegmentBytes) << "the segment the players keep counts";
    EXPECT_LT(held, kCacheBound + 2 * kSegmentBytes) << "once";
    // The bound looked at now, not only when the last entry came.
    rig.harness.gateway->memory().setLimit(kMemoryBound);
    EXPECT_EQ(rig.closed(), 0);

    EXPECT_TRUE(player.readOn() == rig.segments[0]);
    EXPECT_TRUE(again.readOn() == rig.segments[0]);
    EXPECT_TRUE(player.connected() && again.connected());
}

// Who gives way first among peers keeping an answer alone, whatever the order they come in.
TEST(GatewayMemory, NextToCloseTakesNeverReadersThenAnswersGivenAloneThenTheMostRecentReader)
{
    using Answer = net::HeldAnswer;
    const Answer neverRead{.quietStamp = 50, .peerRead = false};
    const Answer neverReadLonger{.quietStamp = 40, .peerRead = false};
    const Answer givenAlone{.quietStamp = 10, .peerRead = true, .givenAlone = true};
    const Answer givenAloneLonger{.quietStamp = 5, .peerRead = true, .givenAlone = true};
    const Answer paused{.quietStamp = 1, .peerRead = true};
    const Answer reading{.quietStamp = 90, .peerRead = true};
    const Answer unknown{.quietStamp = 95};
    struct Case {
        const char *what;
        std::vector<Answer> answers;
        std::optional<size_t> first;
    };
    const std::vector<Case> cases = {
        {"a never-reader before a paused reader quiet for longer", {paused, neverRead}, 1},
        {"of never-readers, the one quiet for longest", {neverRead, neverReadLonger, givenAlone}, 1},
        {"an answer given alone before a reader", {reading, paused, givenAlone}, 2},
        {"of answers given alone, the one quiet for longest", {givenAlone, givenAloneLonger, paused}, 1},
        {"a never-reader before an answer given alone", {givenAloneLonger, neverRead}, 1},
        {"of readers, the one that took bytes last; the paused one stays", {paused, reading}, 1},
        {"a peer nobody can tell about counts as a reader", {paused, unknown}, 1},
        {"a reader behind one that cannot be told about", {unknown, reading, neverRead}, 2},
        {"nobody", {}, std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(GatewayMemory::nextToClose(c.answers), c.first) << c.what;
}
