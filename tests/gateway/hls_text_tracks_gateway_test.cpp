// HLS subtitle renditions read for real: a fake upstream serves the playlists and WebVTT segments,
// the media gateway serves them to the reader as it serves the extractor.
#include "src/media/hls_text_tracks.h"

#include "gateway_test_support.h"
#include "src/media/media_format_error.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vx {
namespace {

using namespace std::chrono_literals;
using test::FakeUpstream;
using test::GatewayHarness;
using test::runTask;

// Collects what the reader reports, one record for each rendition it tried, in the order tried.
struct Marks {
    std::vector<QVariantMap> records;
    // The callback keeps a pointer to this object, so the object must stay in place until the read
    // using it has ended.
    HlsTextMark callback()
    {
        return [this](const QString &name, const MetricProps &fields) {
            EXPECT_EQ(name, QStringLiteral("hls_text_track"));
            QVariantMap map;
            for (const auto &[key, value] : fields)
                map.insert(key, value);
            records.push_back(map);
        };
    }
    // Reduces the records to one word each, "ok" or the error's name, so a single comparison
    // checks both the outcomes and the order of the attempts.
    QStringList errors() const
    {
        QStringList out;
        for (const auto &r : records)
            out << (r.value("ok").toBool() ? QStringLiteral("ok") : r.value("error").toString());
        return out;
    }
};

// Builds a media playlist of 6-second segments. Leaving out the end tag (ended = false) makes it a
// live playlist. Lines in extra go ahead of the segments, so a key or map tag there applies to
// them all, and they must bring their own newline.
QByteArray vttPlaylist(const QStringList &segments, bool ended = true, const QByteArray &extra = {})
{
    QByteArray out = "#EXTM3U\n#EXT-X-TARGETDURATION:6\n" + extra;
    for (const QString &s : segments)
        out += "#EXTINF:6.0,\n" + s.toUtf8() + '\n';
    if (ended)
        out += "#EXT-X-ENDLIST\n";
    return out;
}

// Each entry is the rest of one rendition's attribute list, after the type and group. The
// variant's URI climbs one directory, so the master has to sit one level below the root, as
// x/master.m3u8 does.
QByteArray masterWith(const QList<QByteArray> &media)
{
    QByteArray out = "#EXTM3U\n";
    for (const QByteArray &m : media)
        out += "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\"," + m + '\n';
    out += "#EXT-X-STREAM-INF:BANDWIDTH=35200,CODECS=\"mp4a.40.2\",SUBTITLES=\"subs\"\n../hls/ven.m3u8\n";
    return out;
}

// MPEGTS counts in 90 kHz ticks, so 900000 is 10 s and 1800000 is 20 s. The cues' own times start
// from zero in each segment, and the map places them.
QByteArray segment(int64_t mpegts, const QByteArray &cues)
{
    return "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:" + QByteArray::number(qint64(mpegts)) + ",LOCAL:00:00:00.000\n\n" + cues;
}

// Runs a read to its end while the test goes on, keeping what it gave.
QCoro::Task<void> collect(QCoro::Task<std::vector<EmbeddedTextTrack>> task,
                          std::optional<std::vector<EmbeddedTextTrack>> *out)
{
    *out = co_await std::move(task);
}

// Members are destroyed in reverse order, so the upstream outlives the gateway that fetches from
// it, and marks goes first: a read must be over before the stream is.
struct Stream {
    FakeUpstream upstream{test::fixturePath(QStringLiteral("."))};
    GatewayHarness harness;
    std::shared_ptr<GatewaySource> source;
    Marks marks;

    // The source is made from the first master asked for and reused for later ones, which works
    // because they all come from the same upstream. Each call still returns a URL for its own
    // master.
    QUrl gatewayUrl(const QString &masterPath)
    {
        const QUrl master = upstream.url(masterPath);
        if (!source)
            source = harness.addSource(QStringLiteral("hls"), master);
        return harness.urlOf(source, master, QStringLiteral("index.m3u8"));
    }

    // The budget becomes an absolute deadline on the system clock. Its default of 60 s is shorter
    // than the 120 s given to runTask, so the reader's own deadline comes first.
    std::vector<EmbeddedTextTrack> read(const QString &masterPath, std::optional<QString> lang,
                                        std::chrono::milliseconds budget = 60s, int maxSegments = kHlsTextMaxSegments)
    {
        const QUrl url = gatewayUrl(masterPath);
        return runTask(readHlsTextTracks(url, systemClock().monotonicMs() + budget.count(), marks.callback(),
                                         std::move(lang), 40.0, maxSegments),
                       120s);
    }
};

TEST(HlsTextTracksGateway, ReadsTheMuxersRenditionAndTheDeclaredLanguagesOne)
{
    VX_REQUIRE_FIXTURE("hls/master.m3u8");
    Stream stream;
    const auto tracks = stream.read(QStringLiteral("hls/master.m3u8"), QStringLiteral("en"));
    ASSERT_EQ(tracks.size(), 1u);
    // Ids count up from this number by rank in the order of trying: the first candidate gets
    // 294912, the second 294913.
    EXPECT_EQ(tracks[0].id, 294912);
    EXPECT_EQ(tracks[0].name, QStringLiteral("subtitle_0"));
    EXPECT_TRUE(tracks[0].isDefault);
    ASSERT_EQ(tracks[0].cues.size(), 2u);
    EXPECT_EQ(tracks[0].cues[0].text, QStringLiteral("Hello world"));
    EXPECT_EQ(tracks[0].cues[1].text, QStringLiteral("Later line"));
    EXPECT_NEAR(double(tracks[0].cues[1].startMs), 20000, 100);
    ASSERT_EQ(stream.marks.records.size(), 1u);
    EXPECT_TRUE(stream.marks.records[0].value("ok").toBool());
    EXPECT_EQ(stream.marks.records[0].value("cues").toInt(), 2);
    // Counts the renditions the master lists, not those read: one track came back out of two.
    EXPECT_EQ(stream.marks.records[0].value("renditions").toInt(), 2);
    // The rendition carries no language, yet it is read although "en" was asked for: the declared
    // language orders the candidates and does not exclude the rest.
    EXPECT_TRUE(stream.marks.records[0].value("lang").isNull());
    EXPECT_GE(stream.upstream.requests(QStringLiteral("hls/v06.vtt")), 1);

    // Hand-edited: languages on the two renditions; the declared one is read first.
    stream.upstream.setFile(QStringLiteral("hls/lang.m3u8"),
                            masterWith({R"(NAME="Spanish",LANGUAGE="es",URI="v1_vtt.m3u8")",
                                        R"(NAME="English",LANGUAGE="en-US",URI="v0_vtt.m3u8")"}));
    // "en" matches "en-US". The English rendition is listed second but gets the first id, so ids
    // follow the rank, not the place in the master.
    const auto english = stream.read(QStringLiteral("hls/lang.m3u8"), QStringLiteral("en"));
    ASSERT_EQ(english.size(), 1u);
    EXPECT_EQ(english[0].id, 294912);
    EXPECT_EQ(english[0].language, QStringLiteral("en-US"));
    EXPECT_EQ(english[0].name, QStringLiteral("English"));
    EXPECT_EQ(stream.marks.records.back().value("lang").toString(), QStringLiteral("en-US"));
}

TEST(HlsTextTracksGateway, SegmentsMeetOnOneTimeLine)
{
    VX_REQUIRE_FIXTURE("hls/master.m3u8");
    Stream stream;
    auto &up = stream.upstream;
    up.setFile("x/s0.vtt", segment(900000, "00:01.000 --> 00:02.000\nfirst\n\n00:11.500 --> 00:12.500\nacross\n"));
    // Map before further header lines: it must come out whole for the segment to read.
    up.setFile("x/s1.vtt", "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:1800000,LOCAL:00:00:00.000\nKind: captions\n\n"
                           "00:01.000 --> 00:02.000\nsecond\n\n00:01.500 --> 00:02.500\nacross\n"
                           "\n00:04.000 --> 00:05.000\nlater\n");
    // A segment with neither a map nor cues is valid and must not fail the rendition.
    up.setFile("x/s2.vtt", "WEBVTT\n");
    up.setFile("x/maps.m3u8", vttPlaylist({"s0.vtt", "s1.vtt", "s2.vtt"}));
    up.setFile("x/master.m3u8", masterWith({R"(NAME="maps",LANGUAGE="en",URI="maps.m3u8")"}));
    const auto tracks = stream.read(QStringLiteral("x/master.m3u8"), QStringLiteral("en"));
    ASSERT_EQ(tracks.size(), 1u);
    // A map of 900000 lands at zero, so s1 is shifted by (1800000 - 900000) / 90 = 10000 ms: its
    // cue at 1 s becomes 11000 and the one at 4 s becomes 14000. "across" is written in both
    // segments, at 11.5 s in s0 and 1.5 + 10 s in s1, and comes out once.
    const std::vector<TimedText> expected = {
        {1000, 2000, "first"}, {11000, 12000, "second"}, {11500, 12500, "across"}, {14000, 15000, "later"}};
    EXPECT_EQ(tracks[0].cues, expected);
}

TEST(HlsTextTracksGateway, AFailingRenditionGivesWayToTheNext)
{
    VX_REQUIRE_FIXTURE("hls/master.m3u8");
    Stream stream;
    auto &up = stream.upstream;
    const QByteArray cue = "00:01.000 --> 00:02.000\nok\n";
    up.setFile("y/good.vtt", segment(900000, cue));
    // The signature has a letter too many, so this is not WebVTT although the cue below it is well
    // formed.
    up.setFile("y/bad.vtt", "WEBVTTX\n\n" + cue);
    up.setFile("y/live.m3u8", vttPlaylist({"good.vtt"}, false));
    up.setFile("y/map.m3u8", vttPlaylist({"good.vtt"}, true, "#EXT-X-MAP:URI=\"init.mp4\"\n"));
    up.setFile("y/aes.m3u8", vttPlaylist({"good.vtt"}, true, "#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n"));
    // The good segment comes first to show that one bad segment fails the whole rendition: no cues
    // from the part already read are returned.
    up.setFile("y/notvtt.m3u8", vttPlaylist({"good.vtt", "bad.vtt"}));
    up.setFile("y/empty.m3u8", vttPlaylist({}));
    up.setFile("y/good.m3u8", vttPlaylist({"good.vtt"}));
    up.setFile("y/master.m3u8", masterWith({R"(LANGUAGE="en",URI="live.m3u8")", R"(LANGUAGE="en",URI="map.m3u8")",
                                            R"(LANGUAGE="en",URI="aes.m3u8")", R"(LANGUAGE="en",URI="notvtt.m3u8")",
                                            R"(LANGUAGE="en",URI="good.m3u8")"}));
    // Only four renditions are tried: the good fifth one is never reached.
    EXPECT_TRUE(stream.read(QStringLiteral("y/master.m3u8"), QStringLiteral("en")).empty());
    // Each candidate fails for its own reason and is reported once, in master order since they
    // share a language.
    EXPECT_EQ(stream.marks.errors(),
              QStringList({"rendition_live", "rendition_unsupported", "rendition_unsupported", "segment_not_vtt"}));
    EXPECT_EQ(up.requests(QStringLiteral("y/good.m3u8")), 0);

    stream.marks.records.clear();
    // The French rendition is marked as default, but the declared language still goes first. It is
    // never tried: the marks below hold only the two English ones.
    up.setFile("y/master2.m3u8", masterWith({R"(LANGUAGE="en",URI="empty.m3u8")", R"(LANGUAGE="en",URI="good.m3u8")",
                                             R"(LANGUAGE="fr",DEFAULT=YES,URI="notvtt.m3u8")"}));
    const auto tracks = stream.read(QStringLiteral("y/master2.m3u8"), QStringLiteral("en"));
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].id, 294913) << "the second in rank order";
    EXPECT_EQ(stream.marks.errors(), QStringList({"rendition_empty", "ok"}));
    // All three listed renditions are counted, though reading stopped after the second.
    EXPECT_EQ(stream.marks.records.back().value("renditions").toInt(), 3);
}

TEST(HlsTextTracksGateway, SegmentCountAndBodySizeLimits)
{
    VX_REQUIRE_FIXTURE("hls/master.m3u8");
    Stream stream;
    auto &up = stream.upstream;
    up.setFile("z/a.vtt", segment(900000, "00:01.000 --> 00:02.000\nok\n"));
    up.setFile("z/b.vtt", segment(900000, "00:01.000 --> 00:02.000\nok\n"));
    // Makes many distinct segment URLs out of one file, such as b.vtt?n=0 and b.vtt?n=1. The
    // upstream counts them all under the file's name.
    const auto copies = [](const char *file, int count) {
        QStringList out;
        for (int i = 0; i < count; ++i)
            out << QStringLiteral("%1?n=%2").arg(QLatin1String(file)).arg(i);
        return out;
    };
    // The limit's own value: one segment more than it is refused before any segment is fetched.
    up.setFile("z/over.m3u8", vttPlaylist(copies("b.vtt", kHlsTextMaxSegments + 1)));
    up.setFile("z/master.m3u8", masterWith({R"(LANGUAGE="en",URI="over.m3u8")"}));
    EXPECT_TRUE(stream.read(QStringLiteral("z/master.m3u8"), QStringLiteral("en")).empty());
    // With a single candidate the refusal leaves nothing to fall back on, so the result is empty.
    EXPECT_EQ(stream.marks.errors(), QStringList({"track_budget"}));
    EXPECT_EQ(up.requests(QStringLiteral("z/b.vtt")), 0) << "none for the playlist over the limit";

    // At a limit of 40 (reading 3000 segments takes minutes on a loaded machine): one more is
    // refused, exactly the limit is read.
    constexpr int kLimit = 40;
    up.setFile("z/over40.m3u8", vttPlaylist(copies("b.vtt", kLimit + 1)));
    up.setFile("z/limit40.m3u8", vttPlaylist(copies("a.vtt", kLimit)));
    // The list over the limit ranks first, so one read covers both sides: 41 segments are refused,
    // then 40 are accepted.
    up.setFile("z/master40.m3u8",
               masterWith({R"(LANGUAGE="en",URI="over40.m3u8")", R"(LANGUAGE="en",URI="limit40.m3u8")"}));
    stream.marks.records.clear();
    const auto tracks = stream.read(QStringLiteral("z/master40.m3u8"), QStringLiteral("en"), 60s, kLimit);
    EXPECT_EQ(stream.marks.errors(), QStringList({"track_budget", "ok"}));
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].cues.size(), 1u) << "40 copies of one cue merge into one";
    EXPECT_EQ(up.requests(QStringLiteral("z/b.vtt")), 0) << "none for the playlist over the limit";
    // A lower bound, so a segment fetched more than once would not fail the test.
    EXPECT_GE(up.requests(QStringLiteral("z/a.vtt")), kLimit);

    // A body of exactly 2 MiB is read; one byte more is over budget.
    const QByteArray head = "WEBVTT\n\nNOTE ";
    const QByteArray tail = "\n\n00:01.000 --> 00:02.000\nbig\n";
    // The padding sits in a NOTE block, which WebVTT ignores, so "big" stays the only cue. Head
    // and tail take 13 + 30 = 43 bytes, leaving 2097152 - 43 = 2097109 for the filler.
    const QByteArray exact = head + QByteArray(kHlsTextMaxResponseBytes - head.size() - tail.size(), 'n') + tail;
    ASSERT_EQ(exact.size(), kHlsTextMaxResponseBytes);
    up.setFile("z/exact.vtt", exact);
    // The extra byte goes into the same note, so the text is still valid WebVTT and its size is
    // the only ground for refusing it.
    up.setFile("z/over.vtt", head + "n" + exact.mid(head.size()));
    up.setFile("z/exact.m3u8", vttPlaylist({"exact.vtt"}));
    up.setFile("z/overbody.m3u8", vttPlaylist({"over.vtt"}));
    up.setFile("z/master2.m3u8", masterWith({R"(LANGUAGE="en",URI="overbody.m3u8")", R"(LANGUAGE="en",URI="exact.m3u8")"}));
    stream.marks.records.clear();
    const auto big = stream.read(QStringLiteral("z/master2.m3u8"), QStringLiteral("en"));
    EXPECT_EQ(stream.marks.errors(), QStringList({"track_budget", "ok"}));
    ASSERT_EQ(big.size(), 1u);
    EXPECT_EQ(big[0].cues.front().text, QStringLiteral("big"));
}

// A deadline that passes during a rendition ends the read with an empty result and a "deadline"
// mark; one that has passed before the start throws instead.
TEST(HlsTextTracksGateway, TheDeadlineEndsTheWholeRead)
{
    VX_REQUIRE_FIXTURE("hls/master.m3u8");
    Stream stream;
    auto &up = stream.upstream;
    up.setFile("d/a.vtt", segment(900000, "00:01.000 --> 00:02.000\nok\n"));
    up.setFile("d/live.m3u8", vttPlaylist({"a.vtt"}, false));
    up.setFile("d/slow.m3u8", vttPlaylist({"a.vtt"}));
    up.setFile("d/good.m3u8", vttPlaylist({"a.vtt"}));
    FakeUpstream::Behaviour silent;
    silent.hang = true;
    up.setBehaviour(QStringLiteral("d/slow.m3u8"), silent);
    // Two more candidates follow the silent one, so the reader has somewhere to go if it wrongly
    // treats the deadline as one rendition's failure.
    up.setFile("d/master.m3u8", masterWith({R"(LANGUAGE="en",URI="live.m3u8")", R"(LANGUAGE="en",URI="slow.m3u8")",
                                            R"(LANGUAGE="en",URI="good.m3u8")", R"(LANGUAGE="en",URI="good.m3u8#2")"}));
    // The deadline passes on a clock of the test's own, once the read waits for the silent
    // playlist: however slow the machine, the live one has been tried by then.
    test::FakeClock clock;
    HlsTextEnv env;
    env.clock = &clock;
    // Stays unset until collect stores the result, which tells a read still running from one that
    // ended with no tracks.
    std::optional<std::vector<EmbeddedTextTrack>> tracks;
    const auto reading
        = collect(readHlsTextTracks(stream.gatewayUrl("d/master.m3u8"), clock.monotonicMs() + 1500,
                                    stream.marks.callback(), QStringLiteral("en"), 40.0, kHlsTextMaxSegments, env),
                  &tracks);
    ASSERT_TRUE(test::waitUntil([&] { return up.requests(QStringLiteral("d/slow.m3u8")) == 1; }));
    // Moves the clock exactly to the deadline, 1500 ms after the start. The clock has not moved
    // before this, so reaching the deadline is enough; it need not be exceeded.
    clock.advance(1500);
    ASSERT_TRUE(test::waitUntil([&] { return tracks.has_value(); }));
    EXPECT_TRUE(tracks->empty());
    EXPECT_EQ(stream.marks.errors(), QStringList({"rendition_live", "deadline"}));
    // The playlist after the silent one was not requested: the deadline belongs to the whole read,
    // not to each rendition.
    EXPECT_EQ(up.requests(QStringLiteral("d/good.m3u8")), 0);

    // A deadline already passed fails before the master is fetched.
    EXPECT_THROW(runTask(readHlsTextTracks(stream.gatewayUrl("d/master.m3u8"), systemClock().monotonicMs() - 1, {},
                                           std::nullopt, 40.0)),
                 HlsTextDeadline);
}

TEST(HlsTextTracksGateway, GatewayTextTakesOnlyLoopbackAndDecodesLeniently)
{
    FakeUpstream up;
    // The byte FF cannot occur in UTF-8. It becomes one replacement character and the text around
    // it survives.
    up.setFile("t/bad.txt", QByteArray("ok \xFF end"));
    EXPECT_EQ(runTask(gatewayText(up.url("t/bad.txt"), 100)), QStringLiteral("ok \uFFFD end"));
    // Caught by hand rather than with EXPECT_THROW so the status and message can be checked; the
    // failure after the call covers the case where nothing is thrown.
    try {
        runTask(gatewayText(up.url("t/missing.txt"), 100));
        ADD_FAILURE() << "a 404 read";
    } catch (const GatewayHttpError &error) {
        EXPECT_EQ(error.status(), 404);
        EXPECT_STREQ(error.what(), "gateway 404");
    }
    // The same file is 8 bytes long, so a limit of 5 rejects it where 100 let it through.
    EXPECT_THROW(runTask(gatewayText(up.url("t/bad.txt"), 5)), MediaFormatError);
    try {
        // The host is not loopback, so the URL is turned down as an invalid argument, and the 5 s
        // deadline plays no part in it.
        runTask(readHlsVttRendition(QUrl("http://192.0.2.1/x.m3u8"), systemClock().monotonicMs() + 5000));
        ADD_FAILURE() << "another host read";
    } catch (const std::invalid_argument &error) {
        EXPECT_STREQ(error.what(), "not a gateway url");
    }
    // A step that stalls past its time-out fails as a time-out.
    FakeUpstream::Behaviour stall;
    stall.hang = true;
    up.setBehaviour(QStringLiteral("t/hang.txt"), stall);
    // The 300 ms apply to this one fetch and surface as their own exception type, apart from the
    // HTTP and size errors above.
    EXPECT_THROW(runTask(gatewayText(up.url("t/hang.txt"), 100, 300ms)), GatewayTextTimeout);
}

} // namespace
} // namespace vx
