// The pure half of the HLS subtitle renditions: ranking the renditions of a master playlist,
// reading one WebVTT segment with its timestamp map, and merging segments onto one time line.
#include "src/media/hls_text_tracks.h"

#include "src/media/media_format_error.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

// The query belongs to the playlist's own address. Relative renditions resolve to /s/abc/ without
// it, which the ranking test checks on a full address.
const QUrl kMaster(QStringLiteral("http://127.0.0.1:4000/s/abc/index.m3u8?client=extract"));

QString media(const QString &attributes)
{
    return QStringLiteral("#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",") + attributes + u'\n';
}

// The lines are joined with nothing between them because each already ends in its own newline. The
// variant added at the end is what makes the text a master playlist.
QString master(const QStringList &lines)
{
    return QStringLiteral("#EXTM3U\n") + lines.join(QString()) + QStringLiteral("#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n");
}

// Keeps just the file name, so an expected order reads as a short list. Query and fragment are
// lost on the way, and tests that care about them look at the rendition itself.
QStringList uris(const std::vector<HlsSubtitleRendition> &renditions)
{
    QStringList out;
    for (const auto &r : renditions)
        out << r.uri.path().section(u'/', -1);
    return out;
}

TEST(HlsSubtitleRenditions, RanksTheDeclaredLanguageThenItsFamilyThenTheDefault)
{
    // For "en" both eng and en match the language itself, and en_GB and en-US match its family,
    // with underscore and hyphen treated alike. The playlist puts gb and us ahead of eng, so the
    // expected order can come only from the rank. The default de would be fifth and is cut off by
    // the limit of four.
    const QString text = master({
        media(R"(NAME="fr",LANGUAGE="fr",URI="fr.m3u8")"),
        media(R"(NAME="gb",LANGUAGE="en_GB",URI="gb.m3u8")"),
        media(R"(NAME="def",DEFAULT=YES,LANGUAGE="de",URI="de.m3u8")"),
        media(R"(NAME="us",LANGUAGE="en-US",URI="us.m3u8")"),
        media(R"(NAME="eng",LANGUAGE="eng",URI="eng.m3u8")"),
        media(R"(NAME="en",LANGUAGE="en",URI="en.m3u8")"),
    });
    // Six renditions: the four best-ranked, in rank order, playlist order within a rank.
    EXPECT_EQ(uris(hlsSubtitleRenditions(text, kMaster, QStringLiteral("en"))),
              QStringList({"eng.m3u8", "en.m3u8", "gb.m3u8", "us.m3u8"}));
    // With no language declared the default leads and the rest keep playlist order, so eng and en
    // fall outside the four. For de-AT the same list results, as de is both of that family and the
    // default.
    EXPECT_EQ(uris(hlsSubtitleRenditions(text, kMaster, std::nullopt)),
              QStringList({"de.m3u8", "fr.m3u8", "gb.m3u8", "us.m3u8"}));
    EXPECT_EQ(uris(hlsSubtitleRenditions(text, kMaster, QStringLiteral("de-AT"))),
              QStringList({"de.m3u8", "fr.m3u8", "gb.m3u8", "us.m3u8"}));

    const auto first = hlsSubtitleRenditions(text, kMaster, QStringLiteral("en")).front();
    EXPECT_EQ(first.uri, QUrl(QStringLiteral("http://127.0.0.1:4000/s/abc/eng.m3u8")));
    EXPECT_EQ(first.language, QStringLiteral("eng"));
    EXPECT_EQ(first.name, QStringLiteral("eng"));
    EXPECT_FALSE(first.isDefault);
}

TEST(HlsSubtitleRenditions, SkipsWhatCannotBeReadAndKeepsTheFirstOfAnAddress)
{
    // The two names sit on either side of the length limit. A name of 80 characters is kept, while
    // one of 81 is dropped without losing its rendition.
    const QString name80(80, u'n');
    const QString name81(81, u'n');
    // Left out are the audio rendition, the forced one, those with a missing or empty address and
    // the ftp one. The two a.m3u8 lines count as one address because fragments are ignored in the
    // comparison. The b.m3u8 line has blanks around it and a carriage return, which must not hide
    // the tag or end up in a value.
    const QString text = master({
        QStringLiteral("#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"a\",URI=\"audio.m3u8\"\n"),
        media(R"(NAME="forced",FORCED=YES,URI="forced.m3u8")"),
        media(R"(NAME="nouri")"),
        media(R"(NAME="empty",URI="")"),
        media(R"(NAME="ftp",URI="ftp://127.0.0.1/x.m3u8")"),
        media(QStringLiteral("NAME=\"%1\",URI=\"a.m3u8#one\"").arg(name80)),
        media(R"(NAME="dup",URI="a.m3u8#two")"),
        QStringLiteral("  ") + media(QStringLiteral("NAME=\"%1\",DEFAULT=YES,URI=\"b.m3u8\"").arg(name81)).trimmed()
            + QStringLiteral("  \r\n"),
        media(R"(NAME="comma, inside",URI=c.m3u8,NAME="later")"),
    });
    const auto renditions = hlsSubtitleRenditions(text, kMaster, std::nullopt);
    ASSERT_EQ(uris(renditions), QStringList({"b.m3u8", "a.m3u8", "c.m3u8"}));
    EXPECT_EQ(renditions[0].name, std::nullopt) << "81 characters";
    EXPECT_TRUE(renditions[0].isDefault);
    EXPECT_EQ(renditions[1].name, name80);
    EXPECT_EQ(renditions[1].uri.fragment(), QStringLiteral("one")) << "the first line wins, fragment kept";
    EXPECT_EQ(renditions[2].name, QStringLiteral("later")) << "a later attribute replaces an earlier one";

    // An address that cannot be parsed throws and gives up the whole playlist, unlike the ftp
    // address above, which is well formed and merely passed over.
    EXPECT_THROW(hlsSubtitleRenditions(master({media(R"(URI="http://[bad")")}), kMaster, std::nullopt),
                 MediaFormatError);
}

TEST(ParseVttSegment, ReadsTheTimestampMapAndRefusesWhatIsNotWebVtt)
{
    struct Case {
        const char *text;
        std::optional<int64_t> offset;
        const char *error; // nullptr: parses
    };
    // The offset is the MPEG time in milliseconds, at 90 ticks each, minus the local time. So
    // 1800000 ticks are 20000 ms, and with a local 1.5 s that leaves 18500; it may be negative, as
    // with 90 ticks and a local hour. The two fields may come in either order and both are
    // required. Hours may have one digit, minutes may not. After the signature the text must end
    // or a line break follow here, so WEBVTTX is refused.
    const std::vector<Case> cases = {
        {"WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:900000,LOCAL:00:00:00.000\n\n00:01.000 --> 00:02.000\nA\n", 10000, nullptr},
        {"WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:01.500, MPEGTS : 1800000\n\n00:01.000 --> 00:02.000\nA\n", 18500, nullptr},
        {"WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:900000,LOCAL:00:01.000\n", 9000, nullptr},
        {"WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:90,LOCAL:1:00:00.000\n", 1 - 3600000, nullptr},
        {"WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:900000,LOCAL:0:01.000\n", std::nullopt, "segment_timestamp_map"},
        {"WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00.000\n", std::nullopt, "segment_timestamp_map"},
        {"WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:-1,LOCAL:00:00.000\n", std::nullopt, "segment_timestamp_map"},
        {"WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:1.5,LOCAL:00:00.000\n", std::nullopt, "segment_timestamp_map"},
        {"WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:900000\n", std::nullopt, "segment_timestamp_map"},
        {"WEBVTT\n\n00:01.000 --> 00:02.000\nA\n", std::nullopt, nullptr},
        {"\xEF\xBB\xBFWEBVTT", std::nullopt, nullptr},
        {"WEBVTT\r\n\r\n", std::nullopt, nullptr},
        {"WEBVTTX\n\n00:01.000 --> 00:02.000\nA\n", std::nullopt, "segment_not_vtt"},
        {"1\n00:00:01,000 --> 00:00:02,000\nA\n", std::nullopt, "segment_not_vtt"},
        {"", std::nullopt, "segment_not_vtt"},
    };
    for (const Case &c : cases) {
        const QString text = QString::fromUtf8(c.text);
        if (c.error) {
            // The exception is caught by hand because its code is compared as well. The two codes
            // tell a bad timestamp map from a text that isn't WebVTT, and a test for the exception
            // type alone would not see them mixed up.
            try {
                parseVttSegment(text);
                ADD_FAILURE() << c.text << " parsed";
            } catch (const MediaFormatError &e) {
                EXPECT_EQ(e.code(), QString::fromLatin1(c.error)) << c.text;
            }
            continue;
        }
        // Declared outside the macro, since the assertion runs its statement in an inner block and
        // the result is needed afterwards.
        ParsedVttSegment segment;
        ASSERT_NO_THROW(segment = parseVttSegment(text)) << c.text;
        // Compares optionals, so a segment without a map has to give an empty offset. An offset of
        // 0 would claim a known position on the time line.
        EXPECT_EQ(segment.offsetMs, c.offset) << c.text;
    }
}

TEST(ParseVttSegment, AMapBeforeFurtherHeaderLinesIsTakenOutWhole)
{
    // Left as an empty line, the map would end the header early and the lines after it would
    // read as cues without timings, refusing the whole rendition.
    const QString text = QStringLiteral("WEBVTT\r\nX-TIMESTAMP-MAP=MPEGTS:900000,LOCAL:00:00:00.000\r\n"
                                        "Kind: captions\r\nLanguage: en\r\n\r\n"
                                        "00:01.000 --> 00:02.500\r\nHello\r\n\r\n00:03.000 --> 00:04.000\r\nThere\r\n");
    const ParsedVttSegment segment = parseVttSegment(text);
    EXPECT_EQ(segment.offsetMs, 10000);
    // The cues keep the times written in the segment although the offset is 10000. Nothing is
    // shifted here; that is left to mergeVttSegments().
    EXPECT_EQ(segment.cues, (std::vector<TimedText>{{1000, 2500, "Hello"}, {3000, 4000, "There"}}));

    // A segment of cues that show nothing is an empty stretch, not a failure.
    EXPECT_TRUE(parseVttSegment(QStringLiteral("WEBVTT\n\n00:01.000 --> 00:02.000\n \n")).cues.empty());
    // A broken cue still refuses the segment.
    EXPECT_THROW(parseVttSegment(QStringLiteral("WEBVTT\n\n00:02.000 --> 00:01.000\nA\n")), MediaFormatError);
}

TEST(MergeVttSegments, PutsSegmentsOnOneTimeLine)
{
    // The first offset, 10000, is the zero point, and each mapped segment moves by its own offset
    // minus that. For 20000 the shift is 10000, so the cue at 5000 lands at 15000 and the one at
    // -5000 at 5000, where it equals the first "shared" cue and is dropped. A segment without a
    // map isn't moved. Neither is one whose shift exceeds the limit in either direction, while a
    // shift of exactly the limit is applied.
    const std::vector<ParsedVttSegment> segments = {
        {{{1000, 2000, "first"}, {5000, 7000, "shared"}}, 10000},
        {{{5000, 6000, "second"}, {4000, 6000, "early"}}, 20000},
        // The same cue as the first segment's, on the common time line.
        {{{-5000, -3000, "shared"}}, 20000},
        {{{100, 200, "no map"}}, std::nullopt},
        {{{300, 400, "far"}}, 10000 + kHlsTextMaxShiftMs + 1},
        {{{500, 600, "far back"}}, 10000 - kHlsTextMaxShiftMs - 1},
        {{{700, 800, "just within"}}, 10000 - kHlsTextMaxShiftMs},
    };
    const std::vector<TimedText> merged = mergeVttSegments(segments);
    // The result is sorted by start across all segments, not segment by segment. That puts "early"
    // at 14000 ahead of "second" at 15000, although it came later in its own segment.
    const std::vector<TimedText> expected = {
        {700 - kHlsTextMaxShiftMs, 800 - kHlsTextMaxShiftMs, "just within"},
        {100, 200, "no map"},
        {300, 400, "far"},
        {500, 600, "far back"},
        {1000, 2000, "first"},
        {5000, 7000, "shared"},
        {14000, 16000, "early"},
        {15000, 16000, "second"},
    };
    EXPECT_EQ(merged, expected);

    // Without any map every segment keeps its own times; ties sort by end.
    EXPECT_EQ(mergeVttSegments({{{{3000, 5000, "b"}, {3000, 4000, "a"}}, std::nullopt}}),
              (std::vector<TimedText>{{3000, 4000, "a"}, {3000, 5000, "b"}}));
    EXPECT_TRUE(mergeVttSegments({}).empty());
}

TEST(HlsExtractAddress, SetsTheParametersAndKeepsTheRest)
{
    // The existing client value is replaced, not repeated, and x=1 stays. The subtitles parameter
    // appears because the second argument is true; the call below leaves that argument out and
    // gets only the client parameter.
    EXPECT_EQ(hlsExtractAddress(QUrl("http://127.0.0.1:1/a.m3u8?x=1&client=player"), true),
              QUrl("http://127.0.0.1:1/a.m3u8?x=1&client=extract&subtitles=1"));
    EXPECT_EQ(hlsExtractAddress(QUrl("http://127.0.0.1:1/a.vtt")), QUrl("http://127.0.0.1:1/a.vtt?client=extract"));
}

} // namespace
} // namespace vx
