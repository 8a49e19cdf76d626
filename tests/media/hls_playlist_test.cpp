/*
 * Feeds playlist text to the parser and checks what comes back: nothing, a master playlist or a
 * media playlist. Small text builders assemble the input, and parse() supplies a fixed https
 * address against which relative references resolve. The media() and master() helpers unwrap the
 * expected kind, and tests then inspect segments, ranges and flags or pass the result on to
 * hlsMediaFormat() or chooseHlsMediaUrl(). Limits are tested on both sides of the boundary. The
 * last test runs the same path on playlists read from fixture files.
 */
#include "src/media/hls_playlist.h"

#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace vx;

namespace {

const QString kBase = QStringLiteral("https://cdn.example/show/media.m3u8");

// The result is empty when the text is refused outright. A playlist that is recognised but has bad
// parts still comes back with a value, and its invalid flag carries the problem.
std::optional<HlsPlaylist> parse(const QString &text, const QString &address = kBase)
{
    return parseHlsPlaylist(text, address);
}

// A wrong kind is recorded as a failure, but the caller goes on with an empty HlsMedia, because a
// helper that returns a value cannot use the ASSERT macros. Callers therefore assert the segment
// count before they index into the segments.
HlsMedia media(const QString &text)
{
    const auto playlist = parse(text);
    if (!playlist || !std::holds_alternative<HlsMedia>(*playlist)) {
        ADD_FAILURE() << "not a media playlist:\n" << text.toStdString();
        return {};
    }
    return std::get<HlsMedia>(*playlist);
}

// Works like media() for the other kind: the failure prints the text and the caller gets an empty
// master, so the sizes of variants and audios have to be asserted before indexing.
HlsMaster master(const QString &text)
{
    const auto playlist = parse(text);
    if (!playlist || !std::holds_alternative<HlsMaster>(*playlist)) {
        ADD_FAILURE() << "not a master playlist:\n" << text.toStdString();
        return {};
    }
    return std::get<HlsMaster>(*playlist);
}

// Each part gets a newline, the last one included, so a caller can append further tags directly to
// the result, as the byte range cases do with the end tag.
QString lines(std::initializer_list<const char *> parts)
{
    QString out;
    for (const char *part : parts)
        out += QString::fromUtf8(part) + QLatin1Char('\n');
    return out;
}

// n segments of `seconds` each, ended.
QString segments(int n, const char *seconds = "4")
{
    QString out = QStringLiteral("#EXTM3U\n");
    // The first arg() fills %1 with the duration and the second fills %2 with the index, so n = 2
    // lists s0.ts and s1.ts. The duration is passed as text, so it reaches the parser exactly as
    // written.
    for (int i = 0; i < n; ++i)
        out += QStringLiteral("#EXTINF:%1,\ns%2.ts\n").arg(QLatin1String(seconds)).arg(i);
    return out + QStringLiteral("#EXT-X-ENDLIST\n");
}

} // namespace

// A text counts as a playlist when its first line that isn't blank is exactly the header, give or
// take trailing blanks, and at least one address follows. Tags alone are not enough.
TEST(HlsPlaylist, HeaderLineEndsAndNotPlaylists)
{
    struct Case {
        const char *name;
        QString text;
        bool playlist;
    };
    // One complete, ended segment, so in the cases that add a header to it the outcome depends on
    // the header alone.
    const QString body = QStringLiteral("#EXTINF:4,\na.ts\n#EXT-X-ENDLIST\n");
    // The binary case passes its length because the leading zero byte would otherwise end the
    // string: three bytes plus the seven characters of the header make 10. It shows that a header
    // further along the line doesn't count.
    const Case cases[] = {
        {"plain", "#EXTM3U\n" + body, true},
        {"blanks after the header", "#EXTM3U   \t\n" + body, true},
        {"byte order mark", QChar(0xFEFF) + QStringLiteral("#EXTM3U\n") + body, true},
        {"CRLF", QStringLiteral("#EXTM3U\r\n#EXTINF:4,\r\na.ts\r\n#EXT-X-ENDLIST\r\n"), true},
        {"blank lines first", "\n\n  \n#EXTM3U\n" + body, true},
        {"no header", body, false},
        {"header with more on the line", "#EXTM3U x\n" + body, false},
        {"lower-case header", "#extm3u\n" + body, false},
        {"empty", QString(), false},
        {"only a header", QStringLiteral("#EXTM3U\n"), false},
        {"header and tags, no segment", QStringLiteral("#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-ENDLIST\n"), false},
        {"duration without an address", QStringLiteral("#EXTM3U\n#EXTINF:4,\n"), false},
        {"binary", QString::fromLatin1(QByteArray("\x00\xff\x01#EXTM3U", 10)), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parse(c.text).has_value(), c.playlist) << c.name;

    // Being accepted doesn't show that the carriage returns were removed. If one stayed behind it
    // would show up in the address, or keep the end tag from matching and leave ended false.
    const HlsMedia crlf = media(QStringLiteral("#EXTM3U\r\n#EXTINF:4.5,\r\na.ts\r\n#EXT-X-ENDLIST\r\n"));
    ASSERT_EQ(crlf.segments.size(), 1u);
    EXPECT_EQ(crlf.segments[0].uri, "https://cdn.example/show/a.ts");
    EXPECT_EQ(crlf.segments[0].duration, 4.5);
    EXPECT_TRUE(crlf.ended);
}

TEST(HlsPlaylist, MasterVariantsAndAudio)
{
    // The input mixes what should be kept with what should not: the subtitle rendition and the
    // I-frame stream must end up in neither list. A comma inside a quoted name or codec list must
    // not split the attributes, and each variant takes its address from the line after its tag.
    const HlsMaster m = master(lines({
        "#EXTM3U",
        R"(#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aud",NAME="English, main",LANGUAGE="en",URI="audio/en.m3u8")",
        R"(#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aud",NAME="Spanish",DEFAULT=YES,URI="audio/es.m3u8#frag")",
        R"(#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="other")",
        R"(#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID="subs",URI="subs.m3u8")",
        R"(#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1000,URI="iframes.m3u8")",
        R"(#EXT-X-STREAM-INF:BANDWIDTH=800000,CODECS="avc1.4d401f,mp4a.40.2",AUDIO="aud")",
        "hi/index.m3u8",
        "#EXT-X-STREAM-INF:BANDWIDTH= 400000 ,RESOLUTION=640x360",
        "https://other.example/lo.m3u8",
        "#EXT-X-STREAM-INF:RESOLUTION=1x1",
        "/abs/none.m3u8",
        "#EXT-X-STREAM-INF:BANDWIDTH=fast",
        "http://plain.example/refused.m3u8",
        "#EXT-X-STREAM-INF:BANDWIDTH=7",
        "http://127.0.0.1:4000/gw/a/b/c",
    }));
    ASSERT_EQ(m.variants.size(), 4u); // the plain-http one on another host is dropped
    EXPECT_EQ(m.variants[0], (HlsVariant{"https://cdn.example/show/hi/index.m3u8", 800000, QStringLiteral("aud")}));
    // The blanks around 400000 are trimmed before the number is read. An absolute https address on
    // another host is kept as it is, and without an AUDIO attribute the group is empty.
    EXPECT_EQ(m.variants[1], (HlsVariant{"https://other.example/lo.m3u8", 400000, std::nullopt}));
    // A missing bandwidth becomes 0 and doesn't drop the variant, which matters later because
    // chooseHlsMediaUrl() prefers the lowest number.
    EXPECT_EQ(m.variants[2], (HlsVariant{"https://cdn.example/abs/none.m3u8", 0, std::nullopt}));
    // Plain http is accepted here because the host is loopback. The same scheme on plain.example
    // is what removed the entry before it.
    EXPECT_EQ(m.variants[3], (HlsVariant{"http://127.0.0.1:4000/gw/a/b/c", 7, std::nullopt}));
    ASSERT_EQ(m.audios.size(), 3u);
    EXPECT_EQ(m.audios[0], (HlsAudio{"aud", QStringLiteral("https://cdn.example/show/audio/en.m3u8"), false}));
    // The fragment #frag is cut from the address, and DEFAULT=YES sets the flag. The other two
    // renditions lack that attribute and stay false.
    EXPECT_EQ(m.audios[1], (HlsAudio{"aud", QStringLiteral("https://cdn.example/show/audio/es.m3u8"), true}));
    // A rendition without a URI is still listed, with an empty address, so whoever chooses among
    // the renditions has to step over it.
    EXPECT_EQ(m.audios[2], (HlsAudio{"other", std::nullopt, false}));
}

TEST(HlsPlaylist, Attributes)
{
    // Quoted values may hold commas and equals signs and lose their quotation marks. Names are
    // matched in upper case, so lower=2 is skipped without disturbing the URI that follows it.
    const auto a = hlsAttributes(uR"(BANDWIDTH=800000,CODECS="avc1,mp4a",NAME="",X-Y=1,lower=2,URI="a=b",BANDWIDTH=9)");
    EXPECT_EQ(a.at("BANDWIDTH"), "9"); // a later name replaces an earlier one
    EXPECT_EQ(a.at("CODECS"), "avc1,mp4a");
    // An empty quoted value is still an entry, which keeps a name that is present but empty apart
    // from one that is absent.
    EXPECT_EQ(a.at("NAME"), "");
    EXPECT_EQ(a.at("X-Y"), "1");
    EXPECT_EQ(a.at("URI"), "a=b");
    EXPECT_FALSE(a.count("lower"));
    // An unclosed quote runs to the next comma and loses its quotation mark.
    const auto open = hlsAttributes(uR"(URI="a.m3u8,TYPE=AUDIO)");
    EXPECT_EQ(open.at("URI"), "a.m3u8");
    EXPECT_EQ(open.at("TYPE"), "AUDIO");
    EXPECT_TRUE(hlsAttributes(u"no attributes here").empty());
}

TEST(HlsPlaylist, ByteRanges)
{
    // A range is written as length@offset and stored as a start with an exclusive end, so 1000@0
    // becomes 0 to 1000 and 200@5000 becomes 5000 to 5200. The offset may be left out when the
    // segment before used the same address and had a range: 500 then runs from 1000 to 1500.
    const HlsMedia m = media(lines({
        "#EXTM3U",
        "#EXTINF:4,",
        "#EXT-X-BYTERANGE:1000@0",
        "all.ts",
        "#EXTINF:4,",
        "#EXT-X-BYTERANGE:500",
        "all.ts",
        "#EXTINF:4,",
        "#EXT-X-BYTERANGE:200@5000",
        "all.ts",
        "#EXTINF:4,",
        "plain.ts",
        "#EXT-X-ENDLIST",
    }));
    EXPECT_FALSE(m.invalid);
    ASSERT_EQ(m.segments.size(), 4u);
    EXPECT_EQ(m.segments[0].start, 0);
    EXPECT_EQ(m.segments[0].end, 1000);
    EXPECT_EQ(m.segments[1].start, 1000); // continues where the same address stopped
    EXPECT_EQ(m.segments[1].end, 1500);
    EXPECT_EQ(m.segments[2].start, 5000);
    EXPECT_EQ(m.segments[2].end, 5200);
    // No range means the whole file, kept as two empty optionals. A start of 0 would instead look
    // like a real range.
    EXPECT_FALSE(m.segments[3].start);
    EXPECT_FALSE(m.segments[3].end);

    struct Case {
        const char *name;
        QString text;
    };
    // A range without an offset needs an earlier end to continue from, and the first three cases
    // each take that away in a different way. In the last case the length is already the largest
    // signed 64-bit value, so adding the offset 1 would overflow; it has to be refused before the
    // sum is used.
    const Case invalid[] = {
        {"no offset after another address",
         lines({"#EXTM3U", "#EXTINF:4,", "#EXT-X-BYTERANGE:10@0", "a.ts", "#EXTINF:4,", "#EXT-X-BYTERANGE:10", "b.ts"})},
        {"no offset for the first segment", lines({"#EXTM3U", "#EXTINF:4,", "#EXT-X-BYTERANGE:10", "a.ts"})},
        {"no offset after a segment without a range",
         lines({"#EXTM3U", "#EXTINF:4,", "a.ts", "#EXTINF:4,", "#EXT-X-BYTERANGE:10", "a.ts"})},
        {"zero length", lines({"#EXTM3U", "#EXTINF:4,", "#EXT-X-BYTERANGE:0@0", "a.ts"})},
        {"not a number", lines({"#EXTM3U", "#EXTINF:4,", "#EXT-X-BYTERANGE:ten@0", "a.ts"})},
        {"negative offset", lines({"#EXTM3U", "#EXTINF:4,", "#EXT-X-BYTERANGE:10@-1", "a.ts"})},
        {"past any file", lines({"#EXTM3U", "#EXTINF:4,", "#EXT-X-BYTERANGE:9223372036854775807@1", "a.ts"})},
    };
    for (const Case &c : invalid) {
        // The end tag is added so that a missing end cannot be what decides the format. The range
        // error alone has to lead to hls_invalid.
        const HlsMedia bad = media(c.text + QStringLiteral("#EXT-X-ENDLIST\n"));
        EXPECT_TRUE(bad.invalid) << c.name;
        EXPECT_EQ(hlsMediaFormat(bad), "hls_invalid") << c.name;
    }
    // The pending range belongs to the next segment line only.
    const HlsMedia once = media(lines({"#EXTM3U", "#EXTINF:4,", "#EXT-X-BYTERANGE:10@0", "a.ts", "#EXTINF:4,", "b.ts"}));
    ASSERT_EQ(once.segments.size(), 2u);
    EXPECT_FALSE(once.segments[1].start);
}

TEST(HlsPlaylist, MapsDiscontinuitiesAndFormats)
{
    struct Case {
        const char *name;
        QString text;
        const char *format;
    };
    // Gives one segment more than the discontinuities asked for, since each tag is followed by its
    // own segment: ts(8, false) has nine. With before set, one further tag stands ahead of the
    // first segment.
    auto ts = [](int discontinuities, bool before) {
        QString text = QStringLiteral("#EXTM3U\n");
        if (before)
            text += QStringLiteral("#EXT-X-DISCONTINUITY\n");
        text += QStringLiteral("#EXTINF:4,\ns.ts\n");
        for (int i = 0; i < discontinuities; ++i)
            text += QStringLiteral("#EXT-X-DISCONTINUITY\n#EXTINF:4,\ns%1.ts\n").arg(i);
        return text + QStringLiteral("#EXT-X-ENDLIST\n");
    };
    const QString seg = QStringLiteral("#EXTINF:4,\nf.m4s\n");
    // MPEG-TS playlists may have up to 8 discontinuities, while fMP4 tolerates none, and a change
    // of the map's address or byte range counts as one. Repeating an identical map changes
    // nothing. A byte range on a map must carry its offset, so "100" is invalid where "100@0" is
    // fine. The AES-128 case has no end tag and still reports the encryption, so the key is judged
    // before the playlist is called live.
    const Case cases[] = {
        {"ts", ts(0, false), "hls_ts"},
        {"8 discontinuities", ts(8, false), "hls_ts"},
        {"9 discontinuities", ts(9, false), "hls_discontinuity"},
        {"one before the first segment is not counted", ts(8, true), "hls_ts"},
        {"fmp4", "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\n" + seg + seg + "#EXT-X-ENDLIST\n", "hls_fmp4"},
        {"fmp4, same map again",
         "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"100@0\"\n" + seg
             + "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"100@0\"\n" + seg + "#EXT-X-ENDLIST\n",
         "hls_fmp4"},
        {"fmp4, map changes", "#EXTM3U\n#EXT-X-MAP:URI=\"a.mp4\"\n" + seg + "#EXT-X-MAP:URI=\"b.mp4\"\n" + seg
             + "#EXT-X-ENDLIST\n",
         "hls_discontinuity"},
        {"fmp4, map range changes",
         "#EXTM3U\n#EXT-X-MAP:URI=\"a.mp4\",BYTERANGE=\"100@0\"\n" + seg
             + "#EXT-X-MAP:URI=\"a.mp4\",BYTERANGE=\"100@100\"\n" + seg + "#EXT-X-ENDLIST\n",
         "hls_discontinuity"},
        {"fmp4, one discontinuity",
         "#EXTM3U\n#EXT-X-MAP:URI=\"a.mp4\"\n" + seg + "#EXT-X-DISCONTINUITY\n" + seg + "#EXT-X-ENDLIST\n",
         "hls_discontinuity"},
        {"map without address", "#EXTM3U\n#EXT-X-MAP:BYTERANGE=\"100@0\"\n" + seg + "#EXT-X-ENDLIST\n",
         "hls_invalid"},
        {"map with a bad range", "#EXTM3U\n#EXT-X-MAP:URI=\"a.mp4\",BYTERANGE=\"100\"\n" + seg + "#EXT-X-ENDLIST\n",
         "hls_invalid"},
        {"live", QStringLiteral("#EXTM3U\n#EXTINF:4,\na.ts\n"), "hls_live"},
        {"16 s segment", segments(3, "16"), "hls_invalid"},
        {"15 s segment", segments(3, "15"), "hls_ts"},
        {"i-frames", "#EXTM3U\n#EXT-X-I-FRAMES-ONLY\n" + seg + "#EXT-X-ENDLIST\n", "hls_iframes"},
        {"AES-128", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\n" + seg, "hls_aes128"},
        {"SAMPLE-AES", "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://x\"\n" + seg + "#EXT-X-ENDLIST\n",
         "hls_drm"},
        {"a later NONE keeps the key",
         "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n" + seg + "#EXT-X-KEY:METHOD=NONE\n" + seg
             + "#EXT-X-ENDLIST\n",
         "hls_aes128"},
        {"key without a method", "#EXTM3U\n#EXT-X-KEY:URI=\"k\"\n" + seg + "#EXT-X-ENDLIST\n", "hls_ts"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(hlsMediaFormat(media(c.text)), c.format) << c.name;

    // The text holds three discontinuity tags, but the one ahead of the first segment isn't
    // counted, so the total is 2. The segments are numbered from 0 by the tags between them, which
    // gives the last one sequence 2.
    const HlsMedia m = media(ts(2, true));
    EXPECT_EQ(m.discontinuities, 2);
    ASSERT_EQ(m.segments.size(), 3u);
    EXPECT_EQ(m.segments[0].discontinuitySequence, 0);
    EXPECT_EQ(m.segments[2].discontinuitySequence, 2);
}

TEST(HlsPlaylist, SegmentDurations)
{
    struct Case {
        const char *extinf;
        double seconds; // NaN: the segment is refused and the playlist invalid
    };
    // NaN works as the marker because no accepted duration can be NaN. It compares unequal even to
    // itself, so the loop has to test for it with isnan().
    const double refused = std::nan("");
    // The number is read up to the comma, with blanks, a sign, a bare point or an exponent
    // allowed. It must be above 0 and at most 15, so 15 passes and 15.001 does not. 1e400 is too
    // large for a double and is refused like the written forms of NaN and infinity.
    const Case cases[] = {
        {"4.5,", 4.5},          {" 4,title", 4},   {"+3", 3},       {".5,", 0.5},     {"1e1,", 10},
        {"2.,", 2},             {"15", 15},        {"15.001", refused}, {"16", refused}, {"0", refused},
        {"-1", refused},        {"abc", refused},  {",", refused},   {"", refused},   {"1e400", refused},
        {"NaN", refused},       {"Infinity", refused},
    };
    for (const Case &c : cases) {
        const HlsMedia m
            = media(QStringLiteral("#EXTM3U\n#EXTINF:%1\na.ts\n#EXT-X-ENDLIST\n").arg(QLatin1String(c.extinf)));
        // A refused duration loses its segment, yet the text is still recognised as a media
        // playlist: the address was there, so media() succeeds and the invalid flag tells the
        // caller. That differs from a text with no address at all, which gives no playlist.
        if (std::isnan(c.seconds)) {
            EXPECT_TRUE(m.invalid) << c.extinf;
            EXPECT_TRUE(m.segments.empty()) << c.extinf;
        } else {
            ASSERT_EQ(m.segments.size(), 1u) << c.extinf;
            EXPECT_DOUBLE_EQ(m.segments[0].duration, c.seconds) << c.extinf;
        }
    }
}

TEST(HlsPlaylist, Addresses)
{
    struct Case {
        const char *reference;
        const char *absolute; // nullptr: refused
    };
    const Case cases[] = {
        {"seg.ts", "https://cdn.example/show/seg.ts"},
        {"../up.ts", "https://cdn.example/up.ts"},
        {"/root.ts?x=1", "https://cdn.example/root.ts?x=1"},
        {"//mirror.example/a.ts", "https://mirror.example/a.ts"},
        {"https://other.example/b.ts#t=3", "https://other.example/b.ts"},
        {"http://other.example/b.ts", nullptr},
        {"http://127.0.0.1:9000/x/y.ts", "http://127.0.0.1:9000/x/y.ts"},
        {"http://LOCALHOST/x.ts", "http://localhost/x.ts"},
        {"http://127.0.0.2/x.ts", nullptr},
        {"https://user:pw@cdn.example/a.ts", nullptr},
        {"file:///etc/passwd", nullptr},
        {"data:text/plain,hi", nullptr},
        {"https://[::1", nullptr},
    };
    for (const Case &c : cases) {
        const auto got = _absolute(QString::fromUtf8(c.reference), kBase);
        if (c.absolute)
            EXPECT_EQ(got, QString::fromUtf8(c.absolute)) << c.reference;
        else
            EXPECT_FALSE(got) << c.reference << " gave " << got.value_or(QString()).toStdString();
    }
    // A plain-http segment elsewhere is dropped and marks the playlist invalid.
    const HlsMedia m = media(segments(1) + QStringLiteral("#EXTINF:4,\nhttp://other.example/b.ts\n"));
    // The added segment stands after the end tag that segments(1) already wrote. It still turns
    // the playlist invalid, so reading doesn't stop at the end tag.
    EXPECT_EQ(m.segments.size(), 1u);
    EXPECT_TRUE(m.invalid);
    // A playlist read from the gateway keeps its loopback addresses.
    const auto gateway = parseHlsPlaylist(segments(1), QStringLiteral("http://127.0.0.1:5000/s/t/index.m3u8"));
    ASSERT_TRUE(gateway && std::holds_alternative<HlsMedia>(*gateway));
    EXPECT_EQ(std::get<HlsMedia>(*gateway).segments[0].uri, "http://127.0.0.1:5000/s/t/s0.ts");
    // Without an absolute playlist address nothing resolves.
    const auto relative = parseHlsPlaylist(segments(1), QStringLiteral("index.m3u8"));
    ASSERT_TRUE(relative && std::holds_alternative<HlsMedia>(*relative));
    // The text is a well-formed playlist, so a value comes back. What fails is s0.ts, which has no
    // host to resolve against, and that shows as the invalid flag.
    EXPECT_TRUE(std::get<HlsMedia>(*relative).invalid);
}

TEST(HlsPlaylist, Limits)
{
    // Exactly the maximum is accepted in full. One segment more refuses the whole text, so a
    // caller never works with a list that was silently cut short.
    const auto atLimit = parse(segments(kHlsMaxSegments));
    ASSERT_TRUE(atLimit && std::holds_alternative<HlsMedia>(*atLimit));
    EXPECT_EQ(std::get<HlsMedia>(*atLimit).segments.size(), size_t(kHlsMaxSegments));
    EXPECT_FALSE(parse(segments(kHlsMaxSegments + 1)));

    // Padding with a comment line brings the text to exactly the limit, then one past it.
    const QString head = segments(1);
    // The head has 40 characters (8 for the header line, 11 for the duration, 6 for the address,
    // 15 for the end tag). One # and the limit minus 41 times x then fill the text exactly.
    QString text = head + QLatin1Char('#') + QString(kHlsPlaylistLimit - head.size() - 1, QLatin1Char('x'));
    // Guards the arithmetic above: if the padding were wrong, the two checks below would no longer
    // sit on either side of the limit.
    ASSERT_EQ(text.size(), kHlsPlaylistLimit);
    EXPECT_TRUE(parse(text));
    EXPECT_FALSE(parse(text + QLatin1Char('x')));
}

TEST(HlsPlaylist, ChoosesMediaPlaylist)
{
    auto variant = [](const char *uri, double bandwidth, std::optional<QString> audio = std::nullopt) {
        return HlsVariant{QString::fromUtf8(uri), bandwidth, std::move(audio)};
    };
    // A null uri makes a rendition without an address, which std::optional keeps apart from an
    // empty string.
    auto audio = [](const char *group, const char *uri, bool isDefault) {
        return HlsAudio{QString::fromUtf8(group), uri ? std::optional(QString::fromUtf8(uri)) : std::nullopt, isDefault};
    };
    struct Case {
        const char *name;
        HlsMaster master;
        std::optional<QString> chosen;
    };
    // The variant is chosen first, then its audio group may replace its address. In the default
    // rendition case b wins with 400000, being ahead of c; its group g offers en and es, and es is
    // taken because it is the default. The default named x belongs to another group and is
    // ignored. A default without an address is passed over, so en is taken in the case after it.
    const Case cases[] = {
        {"no variants", {}, std::nullopt},
        {"lowest bandwidth, earliest on a tie",
         {{variant("a", 800000), variant("b", 400000), variant("c", 400000)}, {}},
         QStringLiteral("b")},
        {"missing bandwidth counts as 0", {{variant("a", 800000), variant("b", 0)}, {}}, QStringLiteral("b")},
        {"the group's default rendition",
         {{variant("a", 800000), variant("b", 400000, QStringLiteral("g")), variant("c", 400000)},
          {audio("g", "en", false), audio("other", "x", true), audio("g", "es", true)}},
         QStringLiteral("es")},
        {"the group's first rendition without a default",
         {{variant("b", 1, QStringLiteral("g"))}, {audio("g", nullptr, true), audio("g", "en", false), audio("g", "fr", false)}},
         QStringLiteral("en")},
        {"a group without addresses keeps the variant",
         {{variant("b", 1, QStringLiteral("g"))}, {audio("g", nullptr, true)}},
         QStringLiteral("b")},
        {"an unknown group keeps the variant", {{variant("b", 1, QStringLiteral("none"))}, {audio("g", "en", true)}},
         QStringLiteral("b")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(chooseHlsMediaUrl(c.master), c.chosen) << c.name;
}

TEST(HlsPlaylist, FfmpegRecipe)
{
    VX_REQUIRE_FIXTURE("hls_clip/master.m3u8");
    const QString folder = QStringLiteral("https://media.example/clip/");
    // Each file is parsed as if it had been fetched from the folder address, so its relative lines
    // resolve below that folder. The loop at the end checks this with startsWith().
    const auto read = [&](const char *name) {
        return parseHlsPlaylist(QString::fromUtf8(test::readFileBytes(test::fixturePath(
                                    QStringLiteral("hls_clip/") + QLatin1String(name)))),
                                folder + QLatin1String(name));
    };
    const auto top = read("master.m3u8");
    ASSERT_TRUE(top && std::holds_alternative<HlsMaster>(*top));
    const HlsMaster &m = std::get<HlsMaster>(*top);
    ASSERT_EQ(m.variants.size(), 2u);
    // The richer variant comes first in the file, so picking the first entry and picking the
    // lowest bandwidth would give different variants here.
    EXPECT_GT(m.variants[0].bandwidth, m.variants[1].bandwidth);
    ASSERT_EQ(m.audios.size(), 1u);
    EXPECT_TRUE(m.audios[0].isDefault);
    // Both variants name the audio group, so its rendition is what gets read.
    EXPECT_EQ(chooseHlsMediaUrl(m), folder + QStringLiteral("v2.m3u8"));

    double total = 0;
    for (const char *name : {"v0.m3u8", "v2.m3u8", "fmp4.m3u8"}) {
        const auto playlist = read(name);
        ASSERT_TRUE(playlist && std::holds_alternative<HlsMedia>(*playlist)) << name;
        const HlsMedia &media = std::get<HlsMedia>(*playlist);
        EXPECT_EQ(hlsMediaFormat(media), QLatin1String(name) == QLatin1String("fmp4.m3u8") ? "hls_fmp4" : "hls_ts")
            << name;
        total = 0;
        // Adding up the durations shows that no segment was lost or misread along the way. The
        // tolerance accepts sums from 11.75 to 12.25 seconds, because the written durations need
        // not add up to a round 12.
        for (const HlsSegment &segment : media.segments)
            total += segment.duration;
        EXPECT_NEAR(total, 12, 0.25) << name;
        EXPECT_TRUE(media.segments.front().uri.startsWith(folder)) << name;
    }
}
