/*
 * Checks hlsIdentity, which turns a stream into an id from its segment durations and a few sampled
 * bytes, against an in-memory web instead of a network. Each test fills a FakeWeb with playlists
 * and segment bodies, runs the identity task to its end through identify, then compares both the
 * result and the log of reads. The log carries much of the proof: it shows the order of playlist,
 * notice and samples, and what was never asked for. Delays decide which read finishes first, so
 * the tests can pin how two concurrent readers behave on success, on an empty answer and on an
 * error.
 */
#include "src/media/hls_identity.h"

#include "tests/support/run_task.h"

#include <QCoro/QCoroTimer>

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace vx;
using vx::test::runTask;

namespace {

// Repeatable filler: the bytes cycle every 251 positions and the seed shifts the start, so
// segments with different small seeds differ, and a range cut at the wrong offset shows. Byte 200
// of seed 3 is 1403 % 251 = 148.
QByteArray pattern(qsizetype n, int seed)
{
    QByteArray bytes(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i)
        bytes[i] = char((i * 7 + seed) % 251);
    return bytes;
}

// A web of resources answering each (address, range) read; it records every read and can
// answer empty, throw, ignore the range or take its time.
class FakeWeb {
public:
    std::map<QString, QByteArray> bodies;
    std::set<QString> ignoresRange; // answers the whole body to a ranged read
    std::set<QString> answersEmpty;
    std::set<QString> throws;
    // An address without an entry is answered without suspending, so its read cannot overlap
    // another one it starts alone; tests that count overlapping reads need entries here.
    std::map<QString, int> delayMs;
    std::vector<QString> log; // "address@start-end/limit", and "notice address"
    int outstanding = 0;
    int maxOutstanding = 0;

    // The returned function keeps a bare pointer to this object, which must therefore outlive
    // every task started with it. The address is moved into the coroutine's own parameter, so it
    // stays valid across the delay.
    HlsFetch fetch()
    {
        return [this](QString address, int64_t limit, std::optional<int64_t> start, std::optional<int64_t> end) {
            return serve(this, std::move(address), limit, start, end);
        };
    }
    HlsPlaylistNotice notice()
    {
        // Notices go into the same log as the reads, so a test can check where the notice falls
        // between them.
        return [this](const QString &address) { log.push_back(QStringLiteral("notice ") + address); };
    }
    std::vector<QString> segmentReads() const
    {
        std::vector<QString> out;
        for (const QString &entry : log) {
            // Notices have no '@', and playlist reads are told apart by their extension; what
            // remains are the segment reads, in the order they began.
            if (entry.contains(QLatin1Char('@')) && !entry.contains(QLatin1String(".m3u8")))
                out.push_back(entry);
        }
        return out;
    }

private:
    static QCoro::Task<QByteArray> serve(FakeWeb *web, QString address, int64_t limit, std::optional<int64_t> start,
                                         std::optional<int64_t> end)
    {
        // Logged before the first suspension, so entries stand in the order reads start, not the
        // order they finish. A missing bound is written as "*".
        web->log.push_back(QStringLiteral("%1@%2-%3/%4")
                               .arg(address)
                               .arg(start ? QString::number(*start) : QStringLiteral("*"))
                               .arg(end ? QString::number(*end) : QStringLiteral("*"))
                               .arg(limit));
        ++web->outstanding;
        web->maxOutstanding = std::max(web->maxOutstanding, web->outstanding);
        if (const auto delay = web->delayMs.find(address); delay != web->delayMs.end())
            co_await QCoro::sleepFor(std::chrono::milliseconds(delay->second));
        // Lowered before the outcome is decided, so reads that throw or answer empty leave the
        // count balanced too.
        --web->outstanding;
        if (web->throws.count(address))
            throw std::runtime_error("connection reset");
        if (web->answersEmpty.count(address))
            co_return QByteArray();
        const auto body = web->bodies.find(address);
        if (body == web->bodies.end())
            throw std::runtime_error("404");
        // An unranged read is cut at the limit, as a body of 3 MiB asked with 2097153 gives
        // 2097153 bytes. An address that ignores ranges returns its whole body even past the
        // limit, leaving the cutting to the caller.
        if (!start || web->ignoresRange.count(address))
            co_return body->second.left(qsizetype(web->ignoresRange.count(address) ? body->second.size() : limit));
        // The end is exclusive: 200-1200 with limit 1000 gives bytes 200 to 1199. A body shorter
        // than the range gives what it has, so 0-65536 of a 300-byte body gives 300.
        co_return body->second.mid(qsizetype(*start), qsizetype(std::min(*end - *start, limit)));
    }
};

const QString kMaster = QStringLiteral("https://cdn.example/v/master.m3u8");
// What "low/index.m3u8" in the master resolves to; the segment names resolve against this address
// in turn, giving the prefix below.
const QString kMedia = QStringLiteral("https://cdn.example/v/low/index.m3u8");
const QString kSeg = QStringLiteral("https://cdn.example/v/low/");

// Five segments: positions 0, 1, 2 and 4 are sampled. The first answers more than asked, the
// third is a byte range, the last is a byte range longer than a sample.
void addGoldenStream(FakeWeb &web)
{
    // The lower bandwidth comes second, so taking the first variant listed would ask for an
    // address with no body and fail.
    web.bodies[kMaster] = "#EXTM3U\n"
                          "#EXT-X-STREAM-INF:BANDWIDTH=900000\nhigh/index.m3u8\n"
                          "#EXT-X-STREAM-INF:BANDWIDTH=300000\nlow/index.m3u8\n";
    web.bodies[kMedia] = "#EXTM3U\n#EXT-X-TARGETDURATION:5\n"
                         "#EXTINF:4.2,\ns0.ts\n"
                         "#EXTINF:3.9996,\ns1.ts\n"
                         "#EXTINF:2.5,\n#EXT-X-BYTERANGE:1000@200\ns2.ts\n"
                         "#EXTINF:4,\ns3.ts\n"
                         "#EXTINF:0.75,\n#EXT-X-BYTERANGE:100000@0\ns4.ts\n"
                         "#EXT-X-ENDLIST\n";
    web.bodies[kSeg + "s0.ts"] = pattern(70000, 1);
    web.ignoresRange.insert(kSeg + "s0.ts");
    web.bodies[kSeg + "s1.ts"] = pattern(300, 2);
    web.bodies[kSeg + "s2.ts"] = pattern(2000, 3);
    // Position 3 is not sampled but has a body, so a mistaken read of it would succeed and show up
    // in the log.
    web.bodies[kSeg + "s3.ts"] = pattern(5000, 4);
    web.bodies[kSeg + "s4.ts"] = pattern(100000, 5);
}

// 15.4496 s, the exact sum of the playlist's durations.
constexpr double kGoldenSeconds = 4.2 + 3.9996 + 2.5 + 4 + 0.75;
// Worked out apart from this code (the header below, each part prefixed with its length as
// four big-endian bytes, through a separate SHA-256) and frozen: a change here changes every
// HLS media id, and the captions stored under them are lost.
const char kGoldenHeader[]
    = R"({"version":"web-hls-content-fingerprint-v1","durationsMs":[4200,4000,2500,4000,750],)"
      R"("ranges":[{"segment":0,"bytes":65536},{"segment":1,"bytes":300},{"segment":2,"bytes":1000},)"
      R"({"segment":4,"bytes":65536}]})";
const char kGoldenId[]
    = "web-hls:web-hls-content-fingerprint-v1:sha256:0dc030886b52c454f009107d96bfbc269dddd64081cfda830d9612db3f9e17a1";

// A media playlist of `count` segments of `seconds` each, every segment 1000 bytes.
void addStream(FakeWeb &web, int count, double seconds = 4)
{
    QByteArray text = "#EXTM3U\n";
    for (int i = 0; i < count; ++i) {
        // Seventeen significant digits let the duration parse back to the same double, so a sum
        // such as 50 × 12.004 is not shifted by the text.
        text += "#EXTINF:" + QByteArray::number(seconds, 'g', 17) + ",\ns" + QByteArray::number(i) + ".ts\n";
        web.bodies[kSeg + "s" + QString::number(i) + ".ts"] = pattern(1000, i);
    }
    web.bodies[kMedia] = text + "#EXT-X-ENDLIST\n";
}

// Blocks until the task ends. An empty result means the stream has no identity; fetch errors and
// duration mismatches come out as exceptions.
std::optional<HlsIdentity> identify(FakeWeb &web, const QString &address, double seconds)
{
    return runTask(hlsIdentity(address, web.fetch(), web.notice(), RuntimePolicy(), seconds));
}

} // namespace

TEST(HlsIdentity, SampleIndexes)
{
    // Up to four segments are all sampled. Beyond that the expected values follow i * (count - 1)
    // / 3 rounded down: for 5 segments 0, 1.33, 2.67 and 4 give 0, 1, 2, 4.
    const std::pair<int, std::vector<int>> cases[] = {
        {0, {}}, {1, {0}}, {2, {0, 1}}, {3, {0, 1, 2}}, {4, {0, 1, 2, 3}}, {5, {0, 1, 2, 4}}, {10, {0, 3, 6, 9}},
        {10000, {0, 3333, 6666, 9999}},
    };
    for (const auto &[count, indexes] : cases)
        EXPECT_EQ(hlsSampleIndexes(count), indexes) << count;
}

TEST(HlsIdentity, GoldenFingerprint)
{
    FakeWeb web;
    addGoldenStream(web);
    // 15.45 is 0.0004 s off the playlist's sum, so this also passes through the tolerance of the
    // duration check.
    const auto identity = identify(web, kMaster, 15.45);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->id, QLatin1String(kGoldenId));
    EXPECT_EQ(identity->mediaPlaylistAddress, kMedia);

    // The playlists are read whole (one byte past the limit tells an oversized one), the
    // media playlist is announced before any segment is read, and every sample is read once.
    const std::vector<QString> expected = {
        kMaster + "@*-*/2097153",
        kMedia + "@*-*/2097153",
        "notice " + kMedia,
        kSeg + "s0.ts@0-65536/65536",
        kSeg + "s1.ts@0-65536/65536",
        kSeg + "s2.ts@200-1200/1000",
        kSeg + "s4.ts@0-65536/65536",
    };
    EXPECT_EQ(web.log, expected);

    // The same id straight from the parts, and the header byte for byte.
    const std::vector<int64_t> durations = {4200, 4000, 2500, 4000, 750};
    // The number beside the bytes is the segment's position in the playlist, not the sample's,
    // hence 4 after 2. Segment 3 still counts through its duration.
    const std::vector<HlsSample> samples = {{pattern(70000, 1).left(65536), 0},
                                            {pattern(300, 2), 1},
                                            {pattern(2000, 3).mid(200, 1000), 2},
                                            {pattern(100000, 5).left(65536), 4}};
    EXPECT_EQ(hlsFingerprintHeader(durations, samples), QByteArray(kGoldenHeader));
    EXPECT_EQ(hlsFingerprint(durations, samples), QLatin1String(kGoldenId));
}

TEST(HlsIdentity, SameStreamSameIdWhateverTheAddressOrTiming)
{
    FakeWeb plain;
    addGoldenStream(plain);
    // The media playlist given directly, and reads finishing out of order, change nothing.
    FakeWeb slow;
    addGoldenStream(slow);
    // While s0 is pending, the other reader gets through the remaining samples, so the first
    // sample arrives last. The id holds only if samples are put together by position rather than
    // by arrival.
    slow.delayMs[kSeg + "s0.ts"] = 60;
    slow.delayMs[kSeg + "s2.ts"] = 5;
    const auto direct = identify(plain, kMedia, kGoldenSeconds);
    const auto delayed = identify(slow, kMaster, kGoldenSeconds);
    ASSERT_TRUE(direct && delayed);
    EXPECT_EQ(direct->id, QLatin1String(kGoldenId));
    EXPECT_EQ(delayed->id, QLatin1String(kGoldenId));
    EXPECT_EQ(slow.maxOutstanding, 2); // two readers, never more
}

TEST(HlsIdentity, TwoReadersShareOneCursor)
{
    FakeWeb web;
    addStream(web, 10);
    // Delays of 3 to 19 ms keep reads suspended long enough to overlap; the sampled positions 0,
    // 3, 6 and 9 get 3, 8, 13 and 18 ms.
    for (int i = 0; i < 10; ++i)
        web.delayMs[kSeg + "s" + QString::number(i) + ".ts"] = 3 + (i * 13) % 17;
    ASSERT_TRUE(identify(web, kMedia, 40));
    const std::vector<QString> reads = web.segmentReads();
    const std::set<QString> distinct(reads.begin(), reads.end());
    // The size is checked beside the set because a set alone would hide a sample read twice.
    EXPECT_EQ(reads.size(), 4u);
    EXPECT_EQ(distinct,
              (std::set<QString>{kSeg + "s0.ts@0-65536/65536", kSeg + "s3.ts@0-65536/65536",
                                 kSeg + "s6.ts@0-65536/65536", kSeg + "s9.ts@0-65536/65536"}));
    EXPECT_EQ(web.maxOutstanding, 2);

    // With one segment the second reader finds nothing left to take, and must neither repeat the
    // sample nor spoil the result.
    for (const auto &[count, samples] : {std::pair{1, 1u}, std::pair{2, 2u}}) {
        FakeWeb small;
        addStream(small, count);
        ASSERT_TRUE(identify(small, kMedia, 4.0 * count)) << count;
        EXPECT_EQ(small.segmentReads().size(), samples) << count;
    }
}

TEST(HlsIdentity, EmptySampleStopsBothReaders)
{
    FakeWeb web;
    addStream(web, 10);
    web.answersEmpty.insert(kSeg + "s0.ts");
    // s0 comes back empty at 5 ms while s3 is pending until 80 ms, so the second reader has to
    // notice the stop after its own read succeeds.
    web.delayMs[kSeg + "s0.ts"] = 5;
    web.delayMs[kSeg + "s3.ts"] = 80;
    EXPECT_FALSE(identify(web, kMedia, 40));
    // The second reader was already on position 3; neither went on to 6 or 9.
    const std::vector<QString> reads = web.segmentReads();
    EXPECT_EQ(reads, (std::vector<QString>{kSeg + "s0.ts@0-65536/65536", kSeg + "s3.ts@0-65536/65536"}));
}

TEST(HlsIdentity, FetchFailurePassesThrough)
{
    FakeWeb web;
    addStream(web, 10);
    web.throws.insert(kSeg + "s3.ts");
    // s3 fails at once while s0 is still pending. When s0 then succeeds, its reader must not carry
    // on to the later samples, and the original error must still reach the caller.
    web.delayMs[kSeg + "s0.ts"] = 30;
    try {
        identify(web, kMedia, 40);
        FAIL() << "no error";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "connection reset");
    }
    for (const QString &read : web.segmentReads())
        EXPECT_FALSE(read.contains(QLatin1String("s6.ts")) || read.contains(QLatin1String("s9.ts"))) << read.toStdString();

    FakeWeb down;
    down.throws.insert(kMaster);
    EXPECT_THROW(identify(down, kMaster, 40), std::runtime_error);
}

TEST(HlsIdentity, DurationCheck)
{
    // 50 segments of 12.004 s: 600.2 s in all.
    struct Case {
        double video;
        bool matches;
    };
    // A difference of 0.2 s passes in either direction and 0.3 s is refused. NaN compares false
    // with everything, so it is listed to prove that an unknown length is refused too.
    const Case cases[] = {{600.0, true}, {600.4, true}, {599.9, false}, {600.5, false}, {std::nan(""), false}};
    for (const Case &c : cases) {
        FakeWeb web;
        addStream(web, 50, 12.004);
        if (c.matches) {
            EXPECT_TRUE(identify(web, kMedia, c.video)) << c.video;
            continue;
        }
        try {
            identify(web, kMedia, c.video);
            ADD_FAILURE() << "no mismatch for " << c.video;
        } catch (const HlsDurationMismatch &mismatch) {
            EXPECT_NEAR(mismatch.playlistSeconds, 600.2, 1e-9);
            // NaN is not equal to itself, so that case needs its own test.
            EXPECT_TRUE(std::isnan(c.video) ? std::isnan(mismatch.videoSeconds) : mismatch.videoSeconds == c.video);
        }
        // Refused before anything was announced or sampled.
        EXPECT_TRUE(web.segmentReads().empty()) << c.video;
        // The one entry is the playlist read itself.
        EXPECT_EQ(web.log.size(), 1u) << c.video;
    }
    EXPECT_STREQ(HlsDurationMismatch(600.2, 599.9).what(), "HlsDurationMismatch: playlist 600.2 s, video 599.9 s");
    EXPECT_STREQ(HlsDurationMismatch(12, 600).what(), "HlsDurationMismatch: playlist 12 s, video 600 s");
}

TEST(HlsIdentity, UnsuitableStreamsGiveNone)
{
    struct Case {
        const char *name;
        QByteArray media;
    };
    const Case cases[] = {
        {"live", "#EXTM3U\n#EXTINF:4,\ns0.ts\n"},
        {"AES-128", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXTINF:4,\ns0.ts\n#EXT-X-ENDLIST\n"},
        {"invalid", "#EXTM3U\n#EXTINF:16,\ns0.ts\n#EXTINF:4,\ns1.ts\n#EXT-X-ENDLIST\n"},
        {"not a playlist", "<html>nope</html>"},
        {"a master pointing at a master",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nindex.m3u8\n"},
        {"oversized", "#EXTM3U\n#EXTINF:4,\ns0.ts\n#EXT-X-ENDLIST\n#"
                          + QByteArray(kHlsPlaylistLimit, 'x')},
    };
    for (const Case &c : cases) {
        FakeWeb web;
        // Gives s0 and s1 real bodies, so a segment read that should not happen would succeed and
        // be caught in the log.
        addStream(web, 2);
        web.bodies[kMedia] = c.media;
        // The "invalid" case lasts 20 s against the 4 s passed here, yet must give none rather
        // than throw a mismatch: suitability is settled before durations are compared.
        EXPECT_FALSE(identify(web, kMedia, 4)) << c.name;
        EXPECT_TRUE(web.segmentReads().empty()) << c.name;
    }
    // The playlist limit counts bytes of the answer: exactly 2 MiB is read, one byte more is not.
    for (const qsizetype size : {kHlsPlaylistLimit, kHlsPlaylistLimit + 1}) {
        FakeWeb web;
        addStream(web, 2);
        // The '#' opens a comment line that the padding extends to the exact size, leaving the
        // playlist's meaning and its 8 s unchanged.
        QByteArray text = web.bodies[kMedia] + '#';
        text += QByteArray(size - text.size(), 'x');
        web.bodies[kMedia] = text;
        EXPECT_EQ(identify(web, kMedia, 8).has_value(), size == kHlsPlaylistLimit) << size;
    }
    // A master whose chosen variant cannot be made absolute.
    FakeWeb web;
    // The variant has no body here, so fetching it would throw "404"; an empty result shows it was
    // turned down before any read.
    web.bodies[kMaster] = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nhttp://plain.example/a.m3u8\n";
    EXPECT_FALSE(identify(web, kMaster, 4));
}
