// What the gateway holds in memory, its cache and the answers its peers have not taken, under one
// bound: who gives way past it (what holds most for the least its peer read: peers that stopped
// before a player paused inside its segment, and that player before a reader taking bytes now),
// the room a player paused inside the largest segment needs beside other readers, and what a range
// of a cached answer costs.
#include "gateway_test_support.h"
#include "net/peer_reading.h"

#include <QNetworkInterface>
#include <QTcpServer>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/ioctl.h>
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
    // Runs of 4 KiB, each its own byte: a part served from the wrong offset shows.
    for (qsizetype at = 0; at < bytes.size(); at += 4096)
        std::memset(bytes.data() + at, (at / 4096 + index * 37) % 251, size_t(std::min<qsizetype>(4096, bytes.size() - at)));
    return bytes;
}

// A player that reads only when the test says: the head of its answer, then so many bytes more, or
// on to the end. Its socket keeps no more than 64 KiB unread, so the rest waits in the kernel and
// then in the gateway.
class Player {
public:
    // `extraHeaders`: whole header lines, each ending in CRLF.
    explicit Player(const QUrl &url, const QByteArray &extraHeaders = {})
    {
        _socket.setReadBufferSize(64 * 1024);
        QObject::connect(&_socket, &QTcpSocket::disconnected, [this] { _ended = true; });
        QObject::connect(&_socket, &QTcpSocket::errorOccurred, [this] { _ended = true; });
        _socket.connectToHost(QHostAddress::LocalHost, quint16(url.port()));
        _socket.write("GET " + url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority)
                      + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n");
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
        // The body's length is counted, not copied out, at each look: a copy of tens of MiB per
        // turn made reading a large segment take minutes on a loaded machine.
        waitUntil([&] {
            _received += _socket.readAll();
            return bodySize() >= length || (_ended && _socket.bytesAvailable() == 0);
        });
        _received += _socket.readAll();
        return body();
    }
    // From now on reads `bytes` every 10 ms, as a playing stream takes its segment, until told to
    // read on at once.
    void readSteadily(qint64 bytes)
    {
        QObject::connect(&_pace, &QTimer::timeout, [this, bytes] { _received += _socket.read(bytes); });
        _pace.start(10);
    }
    qsizetype received() const { return _received.size(); }
    bool connected() const { return _socket.state() == QAbstractSocket::ConnectedState; }

private:
    qsizetype bodySize() const
    {
        const qsizetype headEnd = _received.indexOf("\r\n\r\n");
        return headEnd < 0 ? 0 : _received.size() - (headEnd + 4);
    }
    QByteArray body() const
    {
        const qsizetype headEnd = _received.indexOf("\r\n\r\n");
        return headEnd < 0 ? QByteArray() : _received.mid(headEnd + 4);
    }

    QTcpSocket _socket;
    QByteArray _received;
    QTimer _pace;
    bool _ended = false;
};

// A peer that asks for a URL and never reads a byte of the answer: its kernel takes what its
// buffers hold, the gateway keeps the rest.
class NeverReader {
public:
    // `from`: the local address it connects from, another of the loopback's if asked;
    // `extraHeaders`: whole header lines, each ending in CRLF.
    explicit NeverReader(const QUrl &url, quint32 from = INADDR_LOOPBACK, const QByteArray &extraHeaders = {})
        : _fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(from);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(url.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const QByteArray request
            = "GET " + url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            + extraHeaders + "\r\n";
        _sent = _fd >= 0 && ::bind(_fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0
            && ::connect(_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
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
    // Bytes of the answer that came and wait in its socket unread.
    int unread() const
    {
        int bytes = 0;
        return ::ioctl(_fd, FIONREAD, &bytes) == 0 ? bytes : 0;
    }

private:
    int _fd;
    bool _sent = false;
};

// An address of this machine outside the loopback's, which may connect to a loopback listener
// too; else another loopback address.
quint32 otherLocalAddress()
{
    for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
            return address.toIPv4Address();
    }
    return INADDR_LOOPBACK + 1;
}

// Whether this system tells what the program at the other end of a loopback socket read.
bool kernelTellsPeerReading()
{
    QTcpServer listener;
    if (!listener.listen(QHostAddress::LocalHost))
        return false;
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, listener.serverPort());
    if (!client.waitForConnected(5000))
        return false;
    return net::bytesReadByLoopbackPeer(client.socketDescriptor()).has_value();
}

struct MemoryRig {
    FakeUpstream upstream;
    GatewayHarness harness;
    std::shared_ptr<GatewaySource> source;
    std::vector<QByteArray> segments;

    explicit MemoryRig(int count = kSegments, int64_t size = kSegmentBytes, int64_t blockSize = 1 << 20)
    {
        for (int i = 0; i < count; ++i) {
            segments.push_back(segmentBytes(i, size));
            upstream.setFile(QStringLiteral("seg%1.ts").arg(i), segments.back());
        }
        source = harness.addSource(QStringLiteral("s"), upstream.url(QStringLiteral("seg0.ts")), blockSize);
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

// Peers that ask other segments before a player pauses inside its own and then stop, whichever
// way they stop and however the player asked, give way before it once the bound is passed: a
// peer that read a head and a byte gave back as little as one that never read, and where the
// kernel cannot tell what a peer read, none of them gave back more than a receive buffer holds,
// and the peers that asked first go first, however late the loop saw their bytes taken.
TEST(GatewayMemory, PeersThatStoppedGiveWayBeforeAPausedPlayerHoweverEitherAsked)
{
    enum class Stop { NeverRead, AfterAByte, NeverReadFromAnotherAddress };
    struct Case {
        const char *what;
        Stop stop;
        QByteArray playerHeaders;
        bool kernelTells;
    };
    const std::vector<Case> cases = {
        {"never read", Stop::NeverRead, {}, true},
        {"read a head and a byte, then stopped", Stop::AfterAByte, {}, true},
        {"never read, from another address of this machine", Stop::NeverReadFromAnotherAddress, {}, true},
        {"the player reconnected with a Range", Stop::AfterAByte, "Range: bytes=4096-\r\n", true},
        {"the kernel cannot tell", Stop::NeverRead, {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        struct StandIn {
            explicit StandIn(bool kernelTells)
            {
                if (!kernelTells)
                    net::setPeerReadingProbe([](qintptr) { return std::optional<qint64>(); });
            }
            ~StandIn() { net::setPeerReadingProbe(nullptr); }
        } standIn(c.kernelTells);
        MemoryRig rig;
        std::vector<std::unique_ptr<NeverReader>> silent;
        std::vector<std::unique_ptr<Player>> stopped;
        for (int i = 1; i <= 4; ++i) {
            if (c.stop == Stop::AfterAByte) {
                stopped.push_back(std::make_unique<Player>(rig.url(i)));
                ASSERT_TRUE(stopped.back()->readHead());
                stopped.back()->take(1);
            } else {
                const quint32 from = c.stop == Stop::NeverRead ? INADDR_LOOPBACK : otherLocalAddress();
                silent.push_back(std::make_unique<NeverReader>(rig.url(i), from));
                ASSERT_TRUE(silent.back()->sent());
            }
            // Each answer handed over before the next asks, so each pushes one segment out.
            ASSERT_TRUE(waitUntil([&] { return rig.harness.gateway->stats().servedRequests == i; }));
        }
        Player player(rig.url(0), c.playerHeaders);
        ASSERT_TRUE(player.readHead());
        ASSERT_TRUE(player.take(1024 * 1024));
        // Two more segments push the player's out of the cache: past the bound, someone goes.
        EXPECT_TRUE(fetchUrl(rig.url(5)).body == rig.segments[5]);
        EXPECT_TRUE(fetchUrl(rig.url(6)).body == rig.segments[6]);
        ASSERT_TRUE(waitUntil([&] { return rig.harness.gateway->memory().heldBytes() <= kMemoryBound; }));

        EXPECT_TRUE(player.connected());
        const qsizetype from = c.playerHeaders.isEmpty() ? 0 : 4096;
        EXPECT_TRUE(player.readOn(kSegmentBytes - from) == rig.segments[0].mid(from)) << "the player gets every byte";
        EXPECT_GE(rig.closed(), 2) << "the peers that stopped gave way";
    }
}

// A reader taking its segment at a playing stream's pace outlasts a player paused inside another:
// of the two answers nothing else keeps, the bound has room for one.
TEST(GatewayMemory, AReaderTakingBytesNowOutlastsAPeerThatStopped)
{
    if (!kernelTellsPeerReading())
        GTEST_SKIP() << "this system does not tell what a peer's program read (socket diagnostics refused): no peer "
                        "counts as reading now, so the reader is not told from the player";
    MemoryRig rig;
    Player reader(rig.url(0));
    ASSERT_TRUE(reader.readHead());
    Player player(rig.url(1));
    ASSERT_TRUE(player.readHead());
    ASSERT_TRUE(player.take(1024 * 1024));
    // At most 400 KB/s: 1.5 MiB take four seconds at least, a few looks at the reader before the
    // cache lets both segments go, and the rest of its segment half a minute or more, so it is
    // still reading while a loaded machine fetches the two segments that push them out.
    reader.readSteadily(4 * 1024);
    ASSERT_TRUE(waitUntil([&] { return reader.received() >= 1536 * 1024; }));
    EXPECT_TRUE(fetchUrl(rig.url(2)).body == rig.segments[2]);
    EXPECT_TRUE(fetchUrl(rig.url(3)).body == rig.segments[3]);
    ASSERT_TRUE(waitUntil([&] { return rig.closed() >= 1; }));

    EXPECT_TRUE(reader.readOn() == rig.segments[0]) << "the reader gets every byte";
    EXPECT_LT(player.readOn().size(), kSegmentBytes) << "the player was cut";
    EXPECT_EQ(rig.closed(), 1);
}

// Peers asking a range of an answer the cache keeps (a whole segment, or a block of ranged media),
// and never reading, are answered from the cache's own bytes: nothing is held for them but their
// sockets' buffers, and nobody is closed.
TEST(GatewayMemory, ARangeOfACachedAnswerCostsNoCopy)
{
    struct Case {
        const char *name;
        const char *kind;
        // One block holds the whole file: every range starts inside the block the first read cached.
        int64_t blockSize;
    };
    const Case cases[] = {
        {"a whole segment", "seg.ts", 1 << 20},
        {"a block of ranged media", "media", 16 * 1024 * 1024},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemoryRig rig(1, kSegmentBytes, c.blockSize);
        const QUrl url = rig.harness.urlOf(rig.source, rig.upstream.url(QStringLiteral("seg0.ts")),
                                           QString::fromLatin1(c.kind));
        EXPECT_TRUE(fetchUrl(url).body == rig.segments[0]);
        std::vector<std::unique_ptr<NeverReader>> silent;
        for (int k = 1; k <= 8; ++k) {
            silent.push_back(std::make_unique<NeverReader>(url, INADDR_LOOPBACK,
                                                           "Range: bytes=" + QByteArray::number(k) + "-\r\n"));
            ASSERT_TRUE(silent.back()->sent());
        }
        // Every peer has its answer under way: the head and the first bytes wait in its kernel.
        ASSERT_TRUE(waitUntil([&] {
            return std::all_of(silent.begin(), silent.end(), [](const auto &peer) { return peer->unread() > 0; });
        }));
        GatewayMemory &memory = rig.harness.gateway->memory();
        EXPECT_LT(memory.heldBytes(), rig.harness.gateway->cache().cachedBytes() + 9 * 2 * 1024 * 1024)
            << "sockets' buffers beside the cache, no copy";
        memory.holdWithin();
        EXPECT_EQ(rig.closed(), 0);
        const Fetched part = fetchUrl(url, "bytes=1-");
        EXPECT_EQ(part.status, 206);
        EXPECT_TRUE(part.body == rig.segments[0].mid(1));
    }
}

// A peer of a streamed range closed for memory while its block waits on it: the write that waited
// wakes once, however many times the closing connection says it changed, and the gateway serves on.
TEST(GatewayMemory, APeerOfAStreamedRangeClosedForMemoryLeavesTheGatewayServing)
{
    MemoryRig rig(1, kSegmentBytes, 16 * 1024 * 1024);
    const QUrl url
        = rig.harness.urlOf(rig.source, rig.upstream.url(QStringLiteral("seg0.ts")), QStringLiteral("media"));
    ASSERT_TRUE(fetchUrl(url).body == rig.segments[0]);
    std::vector<std::unique_ptr<NeverReader>> silent;
    for (int k = 1; k <= 4; ++k) {
        silent.push_back(
            std::make_unique<NeverReader>(url, INADDR_LOOPBACK, "Range: bytes=" + QByteArray::number(k) + "-\r\n"));
        ASSERT_TRUE(silent.back()->sent());
    }
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(silent.begin(), silent.end(), [](const auto &peer) { return peer->unread() > 0; });
    }));
    // The block leaves the cache, so each peer's answer is its own to the bound, and the bound
    // falls below them all.
    GatewayCache &cache = rig.harness.gateway->cache();
    cache.setLimit(1);
    cache.put(QStringLiteral("other"), QByteArray(10, 0));
    GatewayMemory &memory = rig.harness.gateway->memory();
    memory.setLimit(1);
    memory.holdWithin();
    EXPECT_GT(rig.closed(), 0);
    memory.setLimit(int64_t(1) << 30);
    cache.setLimit(int64_t(1) << 30);
    // The loop runs the wake-ups the closing left queued before the next request is answered.
    const Fetched part = fetchUrl(url, "bytes=1-");
    EXPECT_EQ(part.status, 206);
    EXPECT_TRUE(part.body == rig.segments[0].mid(1));
}

// Under a cache bound far below one segment, the room the cache makes for the segments it fetches
// ahead is the cache's own: a player paused inside the segment it asked after another keeps it.
TEST(GatewayMemory, ThePlayerOfTheNextSegmentKeepsItUnderALowCacheBound)
{
    constexpr int64_t kSmall = 8 * 1024 * 1024;
    FakeUpstream upstream;
    QByteArray playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n";
    std::vector<QByteArray> segments;
    for (int i = 0; i < 5; ++i) {
        segments.push_back(segmentBytes(i, kSmall));
        upstream.setFile(QStringLiteral("seg%1.ts").arg(i), segments.back());
        playlist += "#EXTINF:10.0,\nseg" + QByteArray::number(i) + ".ts\n";
    }
    upstream.setFile(QStringLiteral("index.m3u8"), playlist + "#EXT-X-ENDLIST\n");
    GatewayHarness harness;
    const auto source = harness.addSource(QStringLiteral("s"), upstream.url(QStringLiteral("index.m3u8")));
    GatewayCache &cache = harness.gateway->cache();
    // A cache of 1 MiB, and room beside it for two segments (the player's and the other client's)
    // and the sockets' buffers.
    cache.setLimit(1024 * 1024);
    harness.gateway->memory().setLimit(1024 * 1024 + 2 * kSmall + 4 * 1024 * 1024);
    const auto segment = [&](int i) {
        return harness.urlOf(source, upstream.url(QStringLiteral("seg%1.ts").arg(i)), QStringLiteral("seg.ts"));
    };
    ASSERT_EQ(fetchUrl(harness.urlOf(source, upstream.url(QStringLiteral("index.m3u8")), QStringLiteral("index.m3u8")))
                  .status,
              200);
    EXPECT_TRUE(fetchUrl(segment(0)).body == segments[0]);
    Player player(segment(1));
    ASSERT_TRUE(player.readHead());
    // Another client reads the segment after next; the one it fetches ahead lands last and pushes
    // the player's out of the cache.
    const auto key = [&](int i) {
        return GatewayCache::wholeKey(*source, upstream.url(QStringLiteral("seg%1.ts").arg(i)));
    };
    ASSERT_TRUE(waitUntil([&] { return !cache.isPending(key(1)) && !cache.isPending(key(2)); }));
    EXPECT_TRUE(fetchUrl(segment(3)).body == segments[3]);
    ASSERT_TRUE(waitUntil([&] { return !cache.isPending(key(4)) && !cache.isCached(key(1)); }));
    harness.gateway->memory().holdWithin();
    EXPECT_EQ(harness.gateway->stats().closedForMemory, 0);
    EXPECT_TRUE(player.readOn(kSmall) == segments[1]);
}

// Who gives way first among peers keeping an answer alone, whatever the order they come in.
TEST(GatewayMemory, NextToCloseTakesWhatHoldsMostForTheLeastItGaveBack)
{
    using Answer = net::HeldAnswer;
    constexpr qint64 kHeld = 60 << 20;
    const Answer neverRead{.askedStamp = 50, .held = kHeld, .peerRead = 0, .kernelTook = 4 << 20};
    const Answer neverReadLonger{.askedStamp = 40, .held = kHeld, .peerRead = 0, .kernelTook = 4 << 20};
    const Answer neverReadSmaller{.askedStamp = 30, .held = 8 << 20, .peerRead = 0, .kernelTook = 4 << 20};
    const Answer oneByte{.askedStamp = 60, .held = kHeld, .peerRead = 200, .kernelTook = 4 << 20};
    const Answer paused{.askedStamp = 1, .held = kHeld, .peerRead = 1 << 20, .kernelTook = 5 << 20};
    const Answer relay{.askedStamp = 70, .held = kHeld, .peerRead = 8 << 20, .kernelTook = 12 << 20};
    const Answer fast{.askedStamp = 90, .held = kHeld, .peerRead = 20 << 20, .kernelTook = 24 << 20,
                      .readingNow = true, .recentRead = 1500 << 10};
    const Answer slow{.askedStamp = 95, .held = kHeld, .peerRead = 2 << 20, .kernelTook = 6 << 20,
                      .readingNow = true, .recentRead = 8 << 10};
    // The kernel cannot tell: what it took towards the peer beyond what a receive buffer holds
    // stands for what the peer read.
    const Answer unknownPaused{.askedStamp = 1, .held = kHeld, .kernelTook = 5 << 20};
    const Answer unknownSilent{.askedStamp = 50, .held = kHeld, .kernelTook = 4 << 20};
    struct Case {
        const char *what;
        std::vector<Answer> answers;
        std::optional<size_t> first;
    };
    const std::vector<Case> cases = {
        {"a never-reader before a paused player that asked first", {paused, neverRead}, 1},
        {"a peer that read a head or a byte before a paused player", {paused, oneByte}, 1},
        {"a peer that read a byte after one that never read", {oneByte, neverRead}, 1},
        {"of never-readers, the one keeping more", {neverReadSmaller, neverRead}, 1},
        {"of never-readers keeping as much, the one that asked first", {neverRead, neverReadLonger}, 1},
        {"a paused player before a peer that read more and stalled", {relay, paused}, 1},
        {"a stalled peer before a reader taking bytes now, however much it read", {fast, relay}, 1},
        {"of readers now, the one that read least over the last look", {fast, slow}, 1},
        {"the kernel cannot tell: the peer it took least towards", {unknownPaused, unknownSilent}, 1},
        {"a peer the kernel cannot tell about is no reader now", {slow, unknownPaused}, 1},
        {"nobody", {}, std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(GatewayMemory::nextToClose(c.answers), c.first) << c.what;
}
