// What the gateway holds in memory, its cache and the answers its peers have not taken, under one
// bound: peers paused inside whole segments the cache has let go, and a player that reads on.
#include "gateway_test_support.h"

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

QByteArray segmentBytes(int index)
{
    QByteArray bytes(kSegmentBytes, Qt::Uninitialized);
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
    QByteArray readOn()
    {
        _socket.setReadBufferSize(0);
        waitUntil([this] {
            _received += _socket.readAll();
            return body().size() >= kSegmentBytes || (_ended && _socket.bytesAvailable() == 0);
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

struct MemoryRig {
    FakeUpstream upstream;
    GatewayHarness harness;
    std::shared_ptr<GatewaySource> source;
    std::vector<QByteArray> segments;

    MemoryRig()
    {
        for (int i = 0; i < kSegments; ++i) {
            segments.push_back(segmentBytes(i));
            upstream.setFile(QStringLiteral("seg%1.ts").arg(i), segments.back());
        }
        source = harness.addSource(QStringLiteral("s"), upstream.url(QStringLiteral("seg0.ts")));
        harness.gateway->cache().setLimit(kCacheBound);
        harness.gateway->setMemoryLimit(kMemoryBound);
    }
    QUrl url(int segment)
    {
        return harness.urlOf(source, upstream.url(QStringLiteral("seg%1.ts").arg(segment)), QStringLiteral("seg.ts"));
    }
    int64_t closed() const { return harness.gateway->stats().closedForMemory; }
};

} // namespace

// Peers that ask for a segment each and take nothing of it keep the whole segment alive after the
// cache let it go. Past the bound the one that has taken nothing for longest is closed, then the
// next; a player taking its answer keeps its place, even once it keeps its segment alone, and gets
// every byte.
TEST(GatewayMemory, PastTheBoundTheQuietestPausedPeerGivesWayAndAReaderKeepsGoing)
{
    MemoryRig rig;
    std::vector<std::unique_ptr<Player>> paused;
    for (int i = 1; i <= 3; ++i) {
        paused.push_back(std::make_unique<Player>(rig.url(i)));
        ASSERT_TRUE(paused.back()->readHead());
    }
    // The first segment is out of the cache and kept by its peer alone: within the bound still.
    EXPECT_EQ(rig.closed(), 0);
    EXPECT_LE(rig.harness.gateway->heldBytes(), kMemoryBound);

    // The reader's segment pushes the second out of the cache: two segments beyond it are too many.
    Player reader(rig.url(4));
    ASSERT_TRUE(reader.readHead());
    ASSERT_TRUE(reader.take(1024 * 1024));
    ASSERT_TRUE(waitUntil([&] { return rig.closed() == 1; }));
    EXPECT_LE(rig.harness.gateway->heldBytes(), kMemoryBound);

    // Other clients' segments push the third and then the reader's out too. Of the peers keeping a
    // segment alone, each time the one that has taken nothing for longest goes.
    for (int i = 5; i <= 6; ++i) {
        ASSERT_TRUE(reader.take(1024 * 1024));
        EXPECT_TRUE(fetchUrl(rig.url(i)).body == rig.segments[size_t(i)]);
        ASSERT_TRUE(waitUntil([&] { return rig.closed() == i - 3; }));
        EXPECT_LE(rig.harness.gateway->heldBytes(), kMemoryBound);
    }

    EXPECT_TRUE(reader.readOn() == rig.segments[4]) << "the reader gets every byte";
    EXPECT_TRUE(reader.connected());
    for (size_t i = 0; i < paused.size(); ++i)
        EXPECT_LT(paused[i]->readOn().size(), kSegmentBytes) << "closed: " << i;
    EXPECT_EQ(rig.closed(), 3);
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
    const int64_t held = rig.harness.gateway->heldBytes();
    EXPECT_GE(held, kCacheBound + kSegmentBytes) << "the segment the players keep counts";
    EXPECT_LT(held, kCacheBound + 2 * kSegmentBytes) << "once";
    // The bound looked at now, not only when the last entry came.
    rig.harness.gateway->setMemoryLimit(kMemoryBound);
    EXPECT_EQ(rig.closed(), 0);

    EXPECT_TRUE(player.readOn() == rig.segments[0]);
    EXPECT_TRUE(again.readOn() == rig.segments[0]);
    EXPECT_TRUE(player.connected() && again.connected());
}
