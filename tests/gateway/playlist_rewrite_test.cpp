#include "gateway/playlist_rewrite.h"
#include "gateway_test_support.h"
#include "rewrite_oracle.h"
#include "src/media/hls_playlist.h"

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::test;

namespace {

// Relative addresses are resolved against this one. Its path has a folder, so a reference that
// starts with ".." shows whether resolving climbs out of that folder.
const QUrl kBase(QStringLiteral("https://cdn.example/v/master.m3u8"));

// Rewritten addresses show as "<kind-or-none>:<resolved address>".
QString rewrite(const QString &text, bool keepSubtitles, HlsVariantPick pick)
{
    // The mapping shows both of its inputs in the output, so an expected string proves which role
    // was passed as well as how the address was resolved. A missing role shows as "-".
    const PlaylistRewriter::Map map = [](const QUrl &address, const std::optional<QString> &role) {
        return QStringLiteral("G[%1]%2").arg(role.value_or(QStringLiteral("-")), address.toString(QUrl::FullyEncoded));
    };
    return PlaylistRewriter::rewritePlaylist(text, kBase, map, keepSubtitles, pick);
}

// The variants are out of bandwidth order, so picking the highest cannot pass by taking the first
// or the last. Both audio groups offer English, and each has one language the other lacks, which
// shows how renditions outside the chosen group are treated. The lines end in CRLF, while the
// rewritten text ends them in LF.
const QString kMaster
    = QStringLiteral("#EXTM3U\r\n"
                     "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a1\",LANGUAGE=\"en\",NAME=\"English\",URI=\"a1/en.m3u8\"\r\n"
                     "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a1\",LANGUAGE=\"es\",NAME=\"Spanish\",URI=\"a1/es.m3u8\"\r\n"
                     "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a2\",LANGUAGE=\"en\",NAME=\"English\",URI=\"a2/en.m3u8\"\r\n"
                     "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a2\",LANGUAGE=\"fr\",NAME=\"French\",URI=\"a2/fr.m3u8\"\r\n"
                     "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",LANGUAGE=\"en\",URI=\"subs/en.m3u8\"\r\n"
                     "#EXT-X-STREAM-INF:BANDWIDTH=100000,AUDIO=\"a2\",SUBTITLES=\"subs\"\r\n"
                     "low/index.m3u8\r\n"
                     "#EXT-X-STREAM-INF:BANDWIDTH=900000,SUBTITLES=\"subs\",AUDIO=\"a1\"\r\n"
                     "high/index.m3u8\r\n"
                     "#EXT-X-STREAM-INF:BANDWIDTH=500000,AUDIO=\"a1\",SUBTITLES=\"subs\"\r\n"
                     "mid/index.m3u8\r\n");

// One tag line, between the header and a segment, and what it is written as ("" when left out).
struct LineCase {
    const char *line;
    const char *written;
};

// Runs each line through the rewriter and checks the whole output, so a change to a neighbouring
// line fails too. The EXTINF title reads "URI=title" on purpose: it is free text, not an
// attribute, and has to come out untouched.
void expectLinesWritten(const std::vector<LineCase> &cases)
{
    for (const LineCase &c : cases) {
        const QString text
            = QStringLiteral("#EXTM3U\n%1\n#EXTINF:6,URI=title\nseg.ts\n").arg(QString::fromUtf8(c.line));
        const QString out = rewrite(text, true, HlsVariantPick::highest);
        // An empty expectation means that the line goes together with its line break; no blank
        // line may stay in its place.
        const QString written = QString::fromUtf8(c.written);
        EXPECT_EQ(out.toStdString(),
                  (QStringLiteral("#EXTM3U\n") + (written.isEmpty() ? QString() : written + QLatin1Char('\n'))
                   + QStringLiteral("#EXTINF:6,URI=title\nG[-]https://cdn.example/v/seg.ts\n"))
                      .toStdString());
        // The same output must also satisfy the oracle, which is told that mapped addresses begin
        // with "G[".
        EXPECT_EQ(rewriteFault(text, out, QStringLiteral("G[")).toStdString(), "");
    }
}

} // namespace

// The 900000 variant wins and names group a1, so both a1 renditions stay. From a2 only French is
// kept, because a1 already offers English. With subtitles off, the SUBTITLES rendition goes and so
// does the SUBTITLES attribute of the variant line; otherwise that line would name a group that no
// longer exists.
TEST(PlaylistRewrite, PlaybackKeepsTheHighestVariantAndItsRenditions)
{
    const QString out = rewrite(kMaster, false, HlsVariantPick::highest);
    EXPECT_EQ(out,
              "#EXTM3U\n"
              "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a1\",LANGUAGE=\"en\",NAME=\"English\",URI=\"G[index.m3u8]"
              "https://cdn.example/v/a1/en.m3u8\"\n"
              "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a1\",LANGUAGE=\"es\",NAME=\"Spanish\",URI=\"G[index.m3u8]"
              "https://cdn.example/v/a1/es.m3u8\"\n"
              "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a2\",LANGUAGE=\"fr\",NAME=\"French\",URI=\"G[index.m3u8]"
              "https://cdn.example/v/a2/fr.m3u8\"\n"
              "#EXT-X-STREAM-INF:BANDWIDTH=900000,AUDIO=\"a1\"\n"
              "G[index.m3u8]https://cdn.example/v/high/index.m3u8\n");
}

TEST(PlaylistRewrite, VariantPicks)
{
    // The mirror case: the 100000 variant uses a2, so now a1 loses its English and keeps its
    // Spanish. With subtitles on, the rendition and the attribute that refers to it both stay.
    const QString low = rewrite(kMaster, true, HlsVariantPick::lowest);
    EXPECT_TRUE(low.contains(QStringLiteral("low/index.m3u8")));
    EXPECT_FALSE(low.contains(QStringLiteral("high/index.m3u8")));
    EXPECT_FALSE(low.contains(QStringLiteral("mid/index.m3u8")));
    EXPECT_TRUE(low.contains(QStringLiteral("TYPE=SUBTITLES")));
    EXPECT_TRUE(low.contains(QStringLiteral("BANDWIDTH=100000,AUDIO=\"a2\",SUBTITLES=\"subs\"")));
    EXPECT_FALSE(low.contains(QStringLiteral("a1/en.m3u8"))) << "a1's English is offered by a2 too";
    EXPECT_TRUE(low.contains(QStringLiteral("a1/es.m3u8")));

    // With equal bandwidths the first variant wins for both picks, so the choice does not depend
    // on the direction of the comparison.
    const QStringList equal{QStringLiteral("#EXT-X-STREAM-INF:BANDWIDTH=5"), QStringLiteral("a"),
                            QStringLiteral("#EXT-X-STREAM-INF:BANDWIDTH=5"), QStringLiteral("b")};
    EXPECT_EQ(PlaylistRewriter::_pickVariant(equal, HlsVariantPick::highest), 0);
    EXPECT_EQ(PlaylistRewriter::_pickVariant(equal, HlsVariantPick::lowest), 0);

    // When one variant has no bandwidth the variants cannot be ranked, so none is dropped, and
    // English stays in both audio groups because no group was chosen. Subtitles are still removed,
    // as that switch does not depend on the pick.
    QString missing = kMaster;
    missing.replace(QStringLiteral("BANDWIDTH=500000,"), QString());
    const QString all = rewrite(missing, false, HlsVariantPick::highest);
    for (const char *variant : {"low/index.m3u8", "high/index.m3u8", "mid/index.m3u8", "a1/en.m3u8", "a2/en.m3u8"})
        EXPECT_TRUE(all.contains(QLatin1String(variant))) << variant;
    EXPECT_FALSE(all.contains(QStringLiteral("SUBTITLES")));
}

TEST(PlaylistRewrite, MediaPlaylistAddressesAndKeys)
{
    // Covers the address kinds of a media playlist. The skd and data key addresses stay as they
    // are, since they are not fetched over HTTP, while the relative key, the init section and the
    // segment are resolved and mapped. The blank line is kept, and the last line gains the line
    // break it lacked.
    const QString media = QStringLiteral("#EXTM3U\n"
                                         "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://key-id\"\n"
                                         "#EXT-X-KEY:METHOD=AES-128,URI=\"data:text/plain;base64,AAAA\"\n"
                                         "#EXT-X-KEY:METHOD=AES-128,URI=\"../keys/k1.bin\"\n"
                                         "#EXT-X-MAP:URI=\"init.mp4\"\n"
                                         "#EXTINF:6.0,\n"
                                         "../seg/s1.m4s\n"
                                         "\n"
                                         "#EXT-X-ENDLIST");
    EXPECT_EQ(rewrite(media, false, HlsVariantPick::highest),
              "#EXTM3U\n"
              "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://key-id\"\n"
              "#EXT-X-KEY:METHOD=AES-128,URI=\"data:text/plain;base64,AAAA\"\n"
              "#EXT-X-KEY:METHOD=AES-128,URI=\"G[key.bin]https://cdn.example/keys/k1.bin\"\n"
              "#EXT-X-MAP:URI=\"G[init.mp4]https://cdn.example/v/init.mp4\"\n"
              "#EXTINF:6.0,\n"
              "G[-]https://cdn.example/seg/s1.m4s\n"
              "\n"
              "#EXT-X-ENDLIST\n");
}

TEST(PlaylistRewrite, AttributesAndLines)
{
    // The comma inside the quoted GROUP-ID must not end the value. An absent attribute gives no
    // value rather than an empty one, and the language is lowered to "en" so that spellings
    // differing only in case compare equal.
    const QString line = QStringLiteral("#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"g,1\",LANGUAGE=\"EN\",DEFAULT=YES");
    EXPECT_EQ(PlaylistRewriter::_mediaAttr(line, QStringLiteral("GROUP-ID")), QStringLiteral("g,1"));
    EXPECT_EQ(PlaylistRewriter::_mediaAttr(line, QStringLiteral("DEFAULT")), QStringLiteral("YES"));
    EXPECT_FALSE(PlaylistRewriter::_mediaAttr(line, QStringLiteral("URI")));
    EXPECT_EQ(PlaylistRewriter::_mediaLanguage(line), QStringLiteral("en"));
    // CRLF, a lone CR and a lone LF each end one line. Empty lines in the middle are kept, but the
    // final line break does not add an empty line at the end.
    EXPECT_EQ(splitPlaylistLines(QStringLiteral("a\r\nb\rc\n\nd\n")), (QStringList{"a", "b", "c", "", "d"}));
}

// Players differ in how they split an attribute list, so a line is judged by what different
// readers could take from it. If its addresses can be settled, each is mapped and the line is
// written in one strict form: no space after commas, the address in quotes, an open quote closed,
// a missing comma added. If readers could disagree, the line is left out. A line without an
// address is not normalised at all.
TEST(PlaylistRewrite, EveryAddressAReaderCouldTakeGoesThroughTheGatewayOrTheLineIsLeftOut)
{
    // The role follows the tag: key tags give key.bin, the map gives init.mp4, renditions and
    // I-frame variants give index.m3u8, and the remaining tags give none. Names keep their
    // spelling, so "uri" stays lower case, and a name given twice has both values mapped. White
    // space before "=" is repaired, but a space after it drops the line. An escaped quote drops it
    // too, because one reader ends the value there and another reads on. "Security" holds the
    // letters "uri" without naming an address, so that line keeps even its odd space.
    expectLinesWritten({
        // A space after the comma, an unquoted value, a quote left open, spacing around "=".
        {"#EXT-X-KEY:METHOD=AES-128, URI=\"http://127.0.0.1/k\"",
         "#EXT-X-KEY:METHOD=AES-128,URI=\"G[key.bin]http://127.0.0.1/k\""},
        {"#EXT-X-KEY:METHOD=AES-128,URI=http://127.0.0.1/k,IV=0x1",
         "#EXT-X-KEY:METHOD=AES-128,URI=\"G[key.bin]http://127.0.0.1/k\",IV=0x1"},
        {"#EXT-X-MAP:URI=\"http://10.0.0.1/init.mp4", "#EXT-X-MAP:URI=\"G[init.mp4]http://10.0.0.1/init.mp4\""},
        {"#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",\tURI =\"http://10.0.0.2/a.m3u8\"",
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"G[index.m3u8]http://10.0.0.2/a.m3u8\""},
        {"#EXT-X-MEDIA:TYPE=AUDIO,URI = \"http://10.0.0.2/a.m3u8\"", ""},
        {"  #EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"",
         "#EXT-X-KEY:METHOD=AES-128,URI=\"G[key.bin]https://cdn.example/v/k.bin\""},
        // Other spellings of the name, and names given twice (one reader takes the first, another the last).
        {"#EXT-X-KEY:METHOD=AES-128,uri=\"http://10.0.0.1/k\"",
         "#EXT-X-KEY:METHOD=AES-128,uri=\"G[key.bin]http://10.0.0.1/k\""},
        {"#EXT-X-KEY:METHOD=AES-128,URI=\"a.key\",URI=\"http://10.0.0.1/k\"",
         "#EXT-X-KEY:METHOD=AES-128,URI=\"G[key.bin]https://cdn.example/v/a.key\",URI=\"G[key.bin]http://10.0.0.1/k\""},
        {"#EXT-X-KEY:METHOD=AES-128,URI=\"a.key\"URI=\"http://10.0.0.1/k\"",
         "#EXT-X-KEY:METHOD=AES-128,URI=\"G[key.bin]https://cdn.example/v/a.key\",URI=\"G[key.bin]http://10.0.0.1/k\""},
        // Every tag that carries an address, known to this rewrite or not.
        {"#EXT-X-SESSION-KEY:METHOD=AES-128, URI=k.bin",
         "#EXT-X-SESSION-KEY:METHOD=AES-128,URI=\"G[key.bin]https://cdn.example/v/k.bin\""},
        {"#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,uri=//10.0.0.1/i.m3u8",
         "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,uri=\"G[index.m3u8]https://10.0.0.1/i.m3u8\""},
        {"#EXT-X-PRELOAD-HINT:TYPE=PART, URI=\"http://10.0.0.1/p.mp4\"",
         "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"G[-]http://10.0.0.1/p.mp4\""},
        {"#EXT-X-PART:DURATION=1.0,URI=p1.mp4,INDEPENDENT=YES",
         "#EXT-X-PART:DURATION=1.0,URI=\"G[-]https://cdn.example/v/p1.mp4\",INDEPENDENT=YES"},
        {"#EXT-X-RENDITION-REPORT:URI=\"../r.m3u8\",LAST-MSN=7",
         "#EXT-X-RENDITION-REPORT:URI=\"G[-]https://cdn.example/r.m3u8\",LAST-MSN=7"},
        {"#EXT-X-SESSION-DATA:DATA-ID=\"d\", URI=\"http://10.0.0.1/d.json\"",
         "#EXT-X-SESSION-DATA:DATA-ID=\"d\",URI=\"G[-]http://10.0.0.1/d.json\""},
        {"#EXT-X-CONTENT-STEERING:SERVER-URI=\"http://10.0.0.1/s.json\",PATHWAY-ID=\"p\"",
         "#EXT-X-CONTENT-STEERING:SERVER-URI=\"G[-]http://10.0.0.1/s.json\",PATHWAY-ID=\"p\""},
        {"#EXT-X-FUTURE:URI=http://10.0.0.1/x", "#EXT-X-FUTURE:URI=\"G[-]http://10.0.0.1/x\""},
        // Lines two readers would take apart differently, or that hide the name elsewhere: left out.
        {"#EXT-X-KEY:METHOD=AES-128,IV=\"\\\",URI=\"http://10.0.0.1/k\"", ""},
        {"#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\",KEYFORMAT=\"a\\\"b\"", ""},
        {"#EXT-X-MEDIA:TYPE=AUDIO,NAME=\"x,URI=http://10.0.0.1/\",URI=\"a.m3u8\"", ""},
        {"#EXT-X-KEY URI=\"http://10.0.0.1/k\"", ""},
        {"#EXT-X-KEY:METHOD=AES-128,\"URI\"=\"http://10.0.0.1/k\"", ""},
        {"#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\" trailing", ""},
        {"# see URI=http://10.0.0.1/", ""},
        // Lines without an address are kept as they came.
        {"#EXT-X-MEDIA:TYPE=AUDIO, GROUP-ID=\"Security\"", "#EXT-X-MEDIA:TYPE=AUDIO, GROUP-ID=\"Security\""},
        {"#EXT-X-KEY:METHOD=NONE", "#EXT-X-KEY:METHOD=NONE"},
    });
}

// Guards the opposite side of the test above: ordinary metadata must not be lost or altered
// because a value happens to contain "uri=".
TEST(PlaylistRewrite, TextLikeAnAddressNameInAValueNamesNoAddress)
{
    // Serves as both input and expected output, which requires the line to pass through unchanged.
    const char *beacon = "#EXT-X-DATERANGE:ID=\"beacon\",START-DATE=\"2026-01-01T00:00:00Z\","
                         "X-COM-EXAMPLE-BEACON=\"https://b.example/px?redirect_uri=x\"";
    // A name counts as an address when it is URI or ends in "-URI", in either case. So
    // "redirect_uri" is harmless even right after a comma inside quotes, and X-URIS is no match,
    // while X-ASSET-URI is mapped. Quotes do not shield a matching name that follows a comma: in
    // "a,uri=..." a reader that splits at every comma would find an address, so the whole line is
    // left out. The same holds inside a data address.
    expectLinesWritten({
        // A value that holds "uri=" where no reader starts a name: as it came.
        {beacon, beacon},
        {"#EXT-X-DATERANGE:ID=\"b\",X-NOTE=\"uri=http://10.0.0.1/\"",
         "#EXT-X-DATERANGE:ID=\"b\",X-NOTE=\"uri=http://10.0.0.1/\""},
        {"#EXT-X-SESSION-DATA:DATA-ID=\"d\",VALUE=\"see uri=x or URI = y\"",
         "#EXT-X-SESSION-DATA:DATA-ID=\"d\",VALUE=\"see uri=x or URI = y\""},
        {"#EXT-X-DATERANGE:ID=\"b\",X-BEACON=\"https://b.example/px?a=1,redirect_uri=x\"",
         "#EXT-X-DATERANGE:ID=\"b\",X-BEACON=\"https://b.example/px?a=1,redirect_uri=x\""},
        {"#EXT-X-DATERANGE:ID=\"b\",X-LINK=https://b.example/?uri=x",
         "#EXT-X-DATERANGE:ID=\"b\",X-LINK=https://b.example/?uri=x"},
        // Names that hold URI without ending in it name no address.
        {"#EXT-X-DATERANGE:ID=\"b\",X-URI-LIKE=\"http://10.0.0.1/\",X-URIS=\"a\"",
         "#EXT-X-DATERANGE:ID=\"b\",X-URI-LIKE=\"http://10.0.0.1/\",X-URIS=\"a\""},
        // An address attribute beside such a value: mapped, the value kept.
        {"#EXT-X-DATERANGE:ID=\"b\",X-ASSET-URI=\"a.json?redirect_uri=x\",X-NOTE=\"redirect_uri=y\"",
         "#EXT-X-DATERANGE:ID=\"b\",X-ASSET-URI=\"G[-]https://cdn.example/v/a.json?redirect_uri=x\","
         "X-NOTE=\"redirect_uri=y\""},
        // Lower case names an address too, on every tag.
        {"#EXT-X-SESSION-DATA:DATA-ID=\"d\",uri=\"d.json\"",
         "#EXT-X-SESSION-DATA:DATA-ID=\"d\",uri=\"G[-]https://cdn.example/v/d.json\""},
        // After a comma inside quotes, a reader that splits at every comma starts a name there.
        {"#EXT-X-DATERANGE:ID=\"b\",X-NOTE=\"a,uri=http://10.0.0.1/\"", ""},
        {"#EXT-X-DATERANGE:ID=\"b\",X-NOTE=\"a, 'X-SERVER-URI' = http://10.0.0.1/\"", ""},
        {"#EXT-X-KEY:METHOD=AES-128,URI=\"data:text/plain,URI=http://10.0.0.1/k\"", ""},
    });
}

// The line tests above rely on rewriteFault, so it is given outputs that are known to be good or
// bad. Without this, an oracle that never complained would let them pass unnoticed.
TEST(PlaylistRewrite, TheOracleFindsLeaksAndLostLines)
{
    struct Case {
        const char *input;
        const char *output;
        bool fault;
    };
    const char *beacon = "#EXT-X-DATERANGE:ID=\"b\",X=\"https://b.example/px?redirect_uri=x\"";
    // The first five cases compare an output with its input: a lost beacon, an unmapped address
    // and an added IV attribute are each faults. The cases with an empty input look at the output
    // alone. In the last two a line disappears without a fault, because the rewriter is allowed to
    // drop it.
    const Case cases[] = {
        {beacon, beacon, false},
        {beacon, "", true},
        {"#EXT-X-KEY:METHOD=AES-128,URI=k", "#EXT-X-KEY:METHOD=AES-128,URI=\"G[k\"", false},
        {"#EXT-X-KEY:METHOD=AES-128,URI=k", "#EXT-X-KEY:METHOD=AES-128,URI=k", true},
        {"#EXT-X-KEY:METHOD=AES-128,URI=k", "#EXT-X-KEY:METHOD=AES-128,URI=\"G[k\",IV=1", true},
        // Each reading finds its own leak: quotes blind, white space, escapes, the tag's name.
        {"", "#EXT-X-KEY:X=\"a,URI=http://10.0.0.1/\"", true},
        {"", "#EXT-X-KEY:X=a URI=http://10.0.0.1/", true},
        {"", "#EXT-X-KEY:X=\"\\\" URI=http://10.0.0.1/ \"", true},
        {"", "#EXT-X-KEY URI=http://10.0.0.1/:X=1", true},
        {"", "http://10.0.0.1/s.ts", true},
        // Left out by choice: variants and renditions; lines readers take apart differently.
        {"#EXT-X-MEDIA:TYPE=SUBTITLES,URI=\"s.m3u8\"", "", false},
        {"#EXT-X-KEY:METHOD=AES-128, URI=k", "", false},
    };
    for (const Case &c : cases) {
        const QString input = QStringLiteral("#EXTM3U\n%1\n").arg(QString::fromUtf8(c.input));
        const QString output = QStringLiteral("#EXTM3U\n%1\n").arg(QString::fromUtf8(c.output));
        // An empty result means no fault was found. Only its presence is compared, not the
        // wording.
        EXPECT_EQ(!rewriteFault(input, output, QStringLiteral("G[")).isEmpty(), c.fault)
            << c.input << " -> " << c.output;
    }
}

TEST(PlaylistServing, ThroughTheGateway)
{
    VX_REQUIRE_FIXTURE("hls/master.m3u8");
    FakeUpstream upstream(fixturePath(QStringLiteral(".")));
    upstream.setFile(QStringLiteral("page.m3u8"), "<!DOCTYPE html><html></html>");
    // The third duration is a word instead of a number, to see what happens to the timeline around
    // a segment whose length cannot be read.
    upstream.setFile(QStringLiteral("media.m3u8"),
                     "#EXTM3U\n#EXTINF:6.0,\na.ts\n#EXTINF:6.0,\nb.ts\n#EXTINF:four,\nc.ts\n#EXTINF:4.0,\nd.ts\n");
    GatewayHarness harness;
    const QUrl master = upstream.url(QStringLiteral("hls/master.m3u8"));
    const auto source = harness.addSource(QStringLiteral("hls"), master);

    // Without a query the gateway serves for playback: one variant and no subtitles.
    const Fetched played = fetchUrl(harness.urlOf(source, master, QStringLiteral("index.m3u8")));
    ASSERT_EQ(played.status, 200);
    EXPECT_EQ(played.headers.value("content-type"), "application/vnd.apple.mpegurl");
    EXPECT_FALSE(played.body.contains("SUBTITLES"));
    EXPECT_EQ(played.body.count("#EXT-X-STREAM-INF"), 1);
    EXPECT_FALSE(played.body.contains("?client"));
    // The query has to be carried into the rewritten addresses. Otherwise the request for the
    // variant playlist would arrive without it and be handled as playback.
    const Fetched extracted = fetchUrl(harness.urlOf(source, master, QStringLiteral("index.m3u8"), "client=extract"));
    EXPECT_TRUE(extracted.body.contains("/index.m3u8?client=extract"));
    const Fetched highest
        = fetchUrl(harness.urlOf(source, master, QStringLiteral("index.m3u8"), "client=extract&variant=highest"));
    EXPECT_TRUE(highest.body.contains("?client=extract&variant=highest"));
    const Fetched withSubs = fetchUrl(harness.urlOf(source, master, QStringLiteral("index.m3u8"), "subtitles=1"));
    EXPECT_TRUE(withSubs.body.contains("TYPE=SUBTITLES"));
    // The four fetches above got different texts from a single upstream request, so the original
    // playlist is what is cached, and the rewriting is done per request.
    EXPECT_EQ(upstream.requests(QStringLiteral("hls/master.m3u8")), 1) << "rewritten from the cached copy";

    const QUrl media = upstream.url(QStringLiteral("media.m3u8"));
    // The response is not used. The fetch is needed because serving a media playlist is what fills
    // segmentStarts and nextSegment on the source.
    fetchUrl(harness.urlOf(source, media, QStringLiteral("index.m3u8")));
    // The timeline is keyed by the segment's upstream address, not by its gateway address. The
    // default of -1 keeps "not recorded" apart from a real start of 0.
    const auto start = [&](const char *name) {
        return source->segmentStarts.value(upstream.url(QString::fromLatin1(name)).toString(), -1);
    };
    EXPECT_EQ(start("a.ts"), 0);
    EXPECT_EQ(start("b.ts"), 6);
    EXPECT_EQ(start("c.ts"), -1) << "a duration that is no number records nothing";
    // Two segments of 6 seconds put the clock at 12. The unreadable one adds nothing, so d.ts
    // starts at 12 as well.
    EXPECT_EQ(start("d.ts"), 12);
    EXPECT_EQ(source->nextSegment.value(upstream.url(QStringLiteral("a.ts")).toString()),
              upstream.url(QStringLiteral("b.ts")).toString());

    // The address and the requested name both look like a playlist, but the body is HTML. The
    // gateway judges the body, answers 502 and logs the reason.
    const Fetched html = fetchUrl(harness.urlOf(source, upstream.url(QStringLiteral("page.m3u8")), "index.m3u8"));
    EXPECT_EQ(html.status, 502);
    EXPECT_EQ(harness.log->last(QStringLiteral("gateway_upstream_error")).value("error").toString(),
              QStringLiteral("not a playlist"));
}

TEST(PlaylistServing, RemoteAddressesNeverReachThisMachineOrAPrivateNetwork)
{
    // Every host name resolves to one public address, so the test needs no DNS, and a refusal
    // below cannot come from what a name resolved to.
    const HostResolver resolver = [](QString) -> QCoro::Task<QList<QHostAddress>> {
        co_return QList<QHostAddress>{QHostAddress(QStringLiteral("93.184.216.34"))};
    };
    NativeTransport transport(std::make_shared<QtHttpClient>(), QUrl(QStringLiteral("https://media.example/")),
                              systemClock(), resolver);
    // Covers schemes other than HTTP, and loopback, private and link-local hosts in IPv4 and IPv6.
    // The localhost entry is refused by its name, since the resolver would have given it a public
    // address. The ftp entry uses the transport's own host, so there it is the scheme that is
    // refused.
    const char *refused[] = {"file:///etc/passwd",    "http://127.0.0.1/a.ts",   "http://10.0.0.1/a.ts",
                             "http://[fe80::1]/a.ts", "http://[::1]/a.ts",       "http://192.168.1.1/a.ts",
                             "http://localhost/a.ts", "http://169.254.169.254/", "ftp://media.example/a.ts"};
    for (const char *address : refused) {
        bool threw = false;
        try {
            runTask(transport.checkAddress(QUrl(QString::fromLatin1(address))));
        } catch (const UpstreamException &error) {
            // Only this message counts. An UpstreamException for another reason, such as a failed
            // connection, leaves the flag false and fails the check.
            threw = error.message == QLatin1String("upstream address refused");
        }
        EXPECT_TRUE(threw) << address;
    }
    // Success shows as no exception; one thrown here would fail the test.
    runTask(transport.checkAddress(QUrl(QStringLiteral("https://media.example/a.ts"))));
    runTask(transport.checkAddress(QUrl(QStringLiteral("http://93.184.216.34/a.ts"))));

    // Through the gateway: a playlist on the loopback host may name its own host, nothing else inside.
    FakeUpstream upstream;
    upstream.setFile(QStringLiteral("seg.ts"), "own host");
    // The segments are, in order, on a private network, a local file and on the playlist's own
    // host. Their order matters, as the checks below pick them by index.
    upstream.setFile(QStringLiteral("evil.m3u8"),
                     "#EXTM3U\n#EXTINF:6,\nhttp://10.0.0.1/x.ts\n#EXTINF:6,\nfile:///etc/hostname\n"
                     "#EXTINF:6,\nseg.ts\n");
    GatewayHarness harness;
    const QUrl playlist = upstream.url(QStringLiteral("evil.m3u8"));
    const auto source = harness.addSource(QStringLiteral("s"), playlist);
    const Fetched rewritten = fetchUrl(harness.urlOf(source, playlist, QStringLiteral("index.m3u8")));
    QList<QByteArray> uris;
    // Picks out the rewritten segment lines by the gateway's own loopback prefix, which leaves the
    // tags and the blank end behind.
    for (const QByteArray &line : rewritten.body.split('\n')) {
        if (line.startsWith("http://127.0.0.1"))
            uris << line;
    }
    // All three are rewritten, including the two that will be refused: the refusal comes when an
    // address is fetched, not when the playlist is rewritten. This has to stop the test on
    // failure, because the list is indexed next.
    ASSERT_EQ(uris.size(), 3);
    EXPECT_EQ(fetchUrl(QUrl(QString::fromUtf8(uris[0]))).status, 502);
    EXPECT_EQ(fetchUrl(QUrl(QString::fromUtf8(uris[1]))).status, 502);
    // The last log entry belongs to the local file, the most recent of the two refusals.
    EXPECT_EQ(harness.log->last(QStringLiteral("gateway_upstream_error")).value("error").toString(),
              QStringLiteral("upstream address refused"));
    EXPECT_EQ(fetchUrl(QUrl(QString::fromUtf8(uris[2]))).body, "own host");
}

TEST(PlaylistServing, PlaylistsAreHeldToThePlaylistReadersLimitsAndTheirTimelinesStayBounded)
{
    FakeUpstream upstream;
    // Numbers the segments from a chosen start, so playlists can share segment names or have
    // entirely separate ones.
    const auto mediaPlaylist = [](int first, int count) {
        QByteArray text = "#EXTM3U\n";
        for (int i = first; i < first + count; ++i)
            text += "#EXTINF:2,\ns" + QByteArray::number(i) + ".ts\n";
        return text;
    };
    // The limit itself is accepted and one segment more is refused. The huge playlist has a single
    // segment, so it can only fail on its size: the comment line alone uses up the whole byte
    // limit.
    upstream.setFile(QStringLiteral("most.m3u8"), mediaPlaylist(0, kHlsMaxSegments));
    upstream.setFile(QStringLiteral("toomany.m3u8"), mediaPlaylist(0, kHlsMaxSegments + 1));
    upstream.setFile(QStringLiteral("huge.m3u8"),
                     "#EXTM3U\n#EXTINF:2,\na.ts\n#" + QByteArray(kHlsPlaylistLimit, 'x') + "\n");
    GatewayHarness harness;
    const auto source = harness.addSource(QStringLiteral("s"), upstream.url(QStringLiteral("most.m3u8")));
    const auto serve = [&](const QString &name) {
        const QUrl address = upstream.url(name);
        return fetchUrl(harness.urlOf(source, address, QStringLiteral("index.m3u8"))).status;
    };
    EXPECT_EQ(serve(QStringLiteral("most.m3u8")), 200);
    EXPECT_EQ(serve(QStringLiteral("toomany.m3u8")), 502);
    EXPECT_EQ(serve(QStringLiteral("huge.m3u8")), 502);
    // The refused playlists contain segments that the accepted one lacks, one extra in the first
    // and a.ts in the second. Recording either would push the size past the limit.
    EXPECT_EQ(source->segmentStarts.size(), kHlsMaxSegments) << "a refused playlist adds nothing";

    // Many playlists of one source: only the latest ones' timelines are kept.
    for (int i = 0; i < 40; ++i) {
        // Each round uses its own block of 1000 names, the last one s139000 to s139999. Nothing
        // overlaps, so without dropping old timelines the 40 rounds would leave at least 40000
        // entries.
        const QString name = QStringLiteral("live%1.m3u8").arg(i);
        upstream.setFile(name, mediaPlaylist(100000 + i * 1000, 1000));
        ASSERT_EQ(serve(name), 200);
    }
    // Room for at most sixteen of these playlists, in both maps.
    EXPECT_LE(source->segmentStarts.size(), 16 * 1000);
    EXPECT_LE(source->nextSegment.size(), 16 * 1000);
    // The first segment of the last playlist starts at 0, since each timeline counts from its own
    // playlist's beginning. A dropped entry would give -1.
    EXPECT_EQ(source->segmentStarts.value(upstream.url(QStringLiteral("s139000.ts")).toString(), -1), 0)
        << "the latest playlist's timeline is there";
}
