/*
 * Pins down when a media address counts as proven to belong to a given video, and the media id
 * that follows, for two video sites. The page, file and track tests pass addresses, JSON proofs
 * and playlist text straight to the identity functions. The playlist proofs run through
 * FakePlaylists, which serves texts from memory and records callbacks and fetches, so these tests
 * check the verdict and also how far the proof read before reaching it. Refusal tables sit beside
 * accepted inputs of the same form, so a check that refuses everything fails too.
 */
#include "src/web/bilibili_identity.h"
#include "src/web/x_identity.h"

#include "protocol/gateway_url.h"
#include "tests/support/run_task.h"

#include <QCoro/QCoroTimer>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <map>

using namespace vx;
using vx::test::runTask;
using nlohmann::json;

namespace {

// These three belong together: the page carries no `p`, which means part 1, and the file's folder
// and name both carry the cid 279786 that the proof must give for that part.
const QString kBvid = QStringLiteral("BV1xx411c7mD");
const QString kPage = QStringLiteral("https://www.danmaku-video.example/video/BV1xx411c7mD");
const QString kFile = QStringLiteral("https://upos.media-cdn.example/upgcxcode/86/97/279786/279786-1-30280.mp4?e=1");

// `pages` goes in unchecked, so a test can also pass the wrong shape, such as an object instead of
// a list.
json bilibiliProof(json pages)
{
    return json{{"site", "bilibili"}, {"bvid", "BV1xx411c7mD"}, {"pages", std::move(pages)}};
}

} // namespace

TEST(BilibiliIdentity, DedicatedPage)
{
    struct Case {
        const char *address;
        std::optional<int> page; // none: not a dedicated page
    };
    // The part number must be a whole decimal from 1 to 99999: 99999 passes, 0 and 100000 do not.
    // `%2B3` decodes to `+3` and counts as 3. The host is compared without regard to case but not
    // by its ending alone, or the `evil...` host would pass. The id one character short is
    // refused, as is anything after it but a slash.
    const Case cases[] = {
        {"https://www.danmaku-video.example/video/BV1xx411c7mD", 1},
        {"https://danmaku-video.example/video/BV1xx411c7mD/?p=2", 2},
        {"https://m.danmaku-video.example/video/BV1xx411c7mD?p=99999&spm=x", 99999},
        {"https://WWW.DANMAKU-VIDEO.EXAMPLE/video/BV1xx411c7mD?p=%2B3", 3},
        {"https://www.danmaku-video.example/video/BV1xx411c7mD?p=0", std::nullopt},
        {"https://www.danmaku-video.example/video/BV1xx411c7mD?p=100000", std::nullopt},
        {"https://www.danmaku-video.example/video/BV1xx411c7mD?p=", std::nullopt},
        {"https://www.danmaku-video.example/video/BV1xx411c7mD?p=2.0", std::nullopt},
        {"https://www.danmaku-video.example/video/BV1xx411c7mD?p=0x2", std::nullopt},
        {"http://www.danmaku-video.example/video/BV1xx411c7mD", std::nullopt},
        {"https://evildanmaku-video.example/video/BV1xx411c7mD", std::nullopt},
        {"https://www.danmaku-video.example/video/BV1xx411c7m", std::nullopt},
        {"https://www.danmaku-video.example/video/BV1xx411c7mD/extra", std::nullopt},
        {"https://www.danmaku-video.example/video/av170001", std::nullopt},
    };
    for (const Case &c : cases) {
        const auto page = _bilibiliPage(QString::fromUtf8(c.address));
        // Presence is compared first, and the fields are read only when both sides have a value,
        // so a wrong verdict is reported without dereferencing an empty optional.
        EXPECT_EQ(page.has_value(), c.page.has_value()) << c.address;
        if (page && c.page) {
            EXPECT_EQ(page->bvid, kBvid) << c.address;
            EXPECT_EQ(page->page, *c.page) << c.address;
        }
    }
}

TEST(BilibiliIdentity, FileIdNeedsTheProofAndTheFile)
{
    // Worked out apart from this code: the first 24 hex digits of SHA-256 of
    // "bilibili:BV1xx411c7mD:279786:audio:vod-v1".
    const QString expected = QStringLiteral("5be60b84a1ae20fd7f742ab8");
    // The id is made from the bvid and the cid alone, so it does not change with the file's
    // address or query.
    EXPECT_EQ(bilibiliAudioMediaId(kBvid, 279786), expected);

    // Part 2 is listed first on purpose: the entry is found by its `page` value, not its position.
    // Part 1 then gives the cid in kFile, and 600.3 s against 600 s is within the tolerance of 1.
    const json good = bilibiliProof({{{"page", 2}, {"cid", 1}, {"seconds", 9}}, {{"page", 1}, {"cid", 279786}, {"seconds", 600.3}}});
    EXPECT_EQ(bilibiliFileMediaId(kFile, kPage, good, 600, 1), expected);
    // JSON numbers may arrive as floating point, so 1.0 and 279786.0 count as whole numbers; the
    // cid 1.5 in the table below does not.
    EXPECT_EQ(bilibiliFileMediaId(kFile, kPage, bilibiliProof({{{"page", 1.0}, {"cid", 279786.0}, {"seconds", 600}}}), 600, 1),
              expected);

    struct Case {
        const char *name;
        QString media;
        QString page;
        json proof;
        double seconds;
    };
    // The durations are compared with the proof's 600.3 s, so 598 is 2.3 s off and refused. In the
    // fractional cid case a valid entry for the same part follows, and the answer is still none:
    // the first entry for a part decides. Port 443 is refused even though it is the default for
    // https, because it is written out.
    const Case none[] = {
        {"duration outside the tolerance", kFile, kPage, good, 598},
        {"no duration", kFile, kPage, good, std::nan("")},
        {"another part of the page", kFile, kPage + "?p=2", good, 600},
        {"first entry for the page has a fractional cid",
         kFile, kPage,
         bilibiliProof({{{"page", 1}, {"cid", 1.5}, {"seconds", 600}}, {{"page", 1}, {"cid", 279786}, {"seconds", 600}}}),
         600},
        {"cid as text", kFile, kPage, bilibiliProof({{{"page", 1}, {"cid", "279786"}, {"seconds", 600}}}), 600},
        {"cid 0", kFile, kPage, bilibiliProof({{{"page", 1}, {"cid", 0}, {"seconds", 600}}}), 600},
        {"seconds 0", kFile, kPage, bilibiliProof({{{"page", 1}, {"cid", 279786}, {"seconds", 0}}}), 600},
        {"no seconds", kFile, kPage, bilibiliProof({{{"page", 1}, {"cid", 279786}}}), 600},
        {"page number as text", kFile, kPage, bilibiliProof({{{"page", "1"}, {"cid", 279786}, {"seconds", 600}}}), 600},
        {"pages not a list", kFile, kPage, bilibiliProof(json::object()), 600},
        {"another video's proof", kFile, kPage,
         json{{"site", "bilibili"}, {"bvid", "BV1yy411c7mD"}, {"pages", {{{"page", 1}, {"cid", 279786}, {"seconds", 600}}}}},
         600},
        {"another site's proof", kFile, kPage, json{{"site", "x"}, {"bvid", "BV1xx411c7mD"}}, 600},
        {"proof not an object", kFile, kPage, json::array(), 600},
        {"not a dedicated page", kFile, "https://www.bigvideo.example/video/BV1xx411c7mD", good, 600},
        {"file name with a dot after the cid",
         "https://upos.media-cdn.example/a/279786/279786.1.mp4", kPage, good, 600},
        {"folder is not the cid", "https://upos.media-cdn.example/a/27978/279786-1.mp4", kPage, good, 600},
        {"not an mp4", "https://upos.media-cdn.example/a/279786/279786-1.m4s", kPage, good, 600},
        {"one segment", "https://upos.media-cdn.example/279786-1.mp4", kPage, good, 600},
        {"explicit port", "https://upos.media-cdn.example:443/a/279786/279786-1.mp4", kPage, good, 600},
        {"user information", "https://u@upos.media-cdn.example/a/279786/279786-1.mp4", kPage, good, 600},
        {"IPv4 host", "https://10.0.0.7/a/279786/279786-1.mp4", kPage, good, 600},
        {"IPv6 host", "https://[2001:db8::1]/a/279786/279786-1.mp4", kPage, good, 600},
        {"plain http", "http://upos.media-cdn.example/a/279786/279786-1.mp4", kPage, good, 600},
    };
    for (const Case &c : none)
        EXPECT_FALSE(bilibiliFileMediaId(c.media, c.page, c.proof, c.seconds, 1)) << c.name;
    // An underscore may follow the cid as well as a hyphen, while the dot in the table is refused.
    // This also shows that the short `/a/279786/` form is acceptable in itself, so the refusals
    // above come from what each of them changes.
    EXPECT_EQ(bilibiliFileMediaId(u"https://upos.media-cdn.example/a/279786/279786_x.mp4"_qs, kPage, good, 600, 1),
              expected);
}

namespace {

// The folder address holds the same id as kId and ends in a slash, so tests append a file name to
// it directly.
const QString kId = QStringLiteral("1234567890123456789");
const QString kCdn = QStringLiteral("https://video.clipcdn.example/ext_tw_video/1234567890123456789/pu/");

// A gateway address as the player would see it: the upstream address travels encoded as one path
// segment, followed by a role name. A proof therefore has to decode that segment to learn which
// video the address leads to.
QString gw(const QString &upstream, const char *role = "media")
{
    return QStringLiteral("http://127.0.0.1:4000/secretsecret1234/src1/") + encodeTargetToken(upstream)
        + QLatin1Char('/') + QLatin1String(role);
}

// A finished playlist whose init section and segments all go through the gateway. Its length is
// `seconds` times `count`: the defaults give 3 × 2 = 6 s, the figure the durations in the tests
// below are measured against.
QString mediaText(const QString &folder, double seconds = 3, int count = 2)
{
    QString text = QStringLiteral("#EXTM3U\n#EXT-X-MAP:URI=\"%1\"\n").arg(gw(folder + "init.mp4", "init.mp4"));
    // Segment names are numbered from 0, so each address in the playlist is distinct.
    for (int i = 0; i < count; ++i)
        text += QStringLiteral("#EXTINF:%1,\n%2\n").arg(seconds).arg(gw(folder + QStringLiteral("s%1.m4s").arg(i)));
    return text + QStringLiteral("#EXT-X-ENDLIST\n");
}

// Playlist texts by address; records every fetch and can throw or take its time.
struct FakePlaylists {
    // Each address a test expects to be fetched needs an entry here; reading any other one throws.
    std::map<QString, QString> texts;
    // Holding one answer back fixes which of two overlapping fetches ends first, so the order of
    // fetches can be asserted.
    std::map<QString, int> delayMs;
    QString throwsAt;
    // Addresses in the order their fetches began, not the order they ended.
    std::vector<QString> fetched;
    // Filled by the first callback given to xHlsProven; for a master playlist it receives the
    // audio rendition's address.
    std::vector<QString> candidates;
    // Filled by the second callback, which the tests expect to stay silent whenever the proof
    // fails.
    std::vector<QString> mediaPlaylists;

    // `address` is taken by value because the coroutine reads it again after sleeping, when a
    // caller's string could be gone. `fake` is a plain pointer, so the object must outlive the
    // task.
    static QCoro::Task<QString> serve(FakePlaylists *fake, QString address)
    {
        // Recorded before the delay and the throw, so slow and failing fetches are counted too.
        fake->fetched.push_back(address);
        if (const auto delay = fake->delayMs.find(address); delay != fake->delayMs.end())
            co_await QCoro::sleepFor(std::chrono::milliseconds(delay->second));
        if (address == fake->throwsAt)
            throw std::runtime_error("gateway down");
        // `at` throws for an address without a text, so an unplanned fetch surfaces as an
        // exception instead of passing as an empty playlist.
        co_return fake->texts.at(address);
    }

    // Runs one whole proof with a tolerance of 1 s and hands on any exception from a fetch. The
    // records are not cleared between calls, so a test that compares them exactly uses a fresh
    // object or expects the sum.
    bool proven(const QString &address, double seconds, const QString &id = kId)
    {
        return runTask(xHlsProven(
            address, [this](const QString &a) { candidates.push_back(a); },
            [this](const QString &a) { mediaPlaylists.push_back(a); },
            [this](QString a) { return serve(this, std::move(a)); }, id, seconds, 1.0));
    }
};

} // namespace

TEST(XIdentity, MediaIdOfCdnAddresses)
{
    struct Case {
        const char *address;
        const char *id; // nullptr: none
    };
    // An id is 1 to 24 digits: the 24-digit one passes, the 25-digit one does not. It must follow
    // one of the two accepted folder names and have something after it, so `/amplify_video/42`
    // alone gives none. The host must match exactly apart from case; a subdomain is refused.
    const Case cases[] = {
        {"https://video.clipcdn.example/ext_tw_video/1234567890123456789/pu/vid/1280x720/a.mp4?tag=12",
         "1234567890123456789"},
        {"https://video.clipcdn.example/amplify_video/42/vid/a.mp4", "42"},
        {"https://VIDEO.CLIPCDN.EXAMPLE/amplify_video/42/pl/a.m3u8", "42"},
        {"https://video.clipcdn.example/amplify_video/123456789012345678901234/a.mp4", "123456789012345678901234"},
        {"https://video.clipcdn.example/amplify_video/1234567890123456789012345/a.mp4", nullptr},
        {"https://video.clipcdn.example:443/amplify_video/42/a.mp4", nullptr},
        {"https://u:p@video.clipcdn.example/amplify_video/42/a.mp4", nullptr},
        {"http://video.clipcdn.example/amplify_video/42/a.mp4", nullptr},
        {"https://cdn.video.clipcdn.example/amplify_video/42/a.mp4", nullptr},
        {"https://video.clipcdn.example/amplify_video/42", nullptr},
        {"https://video.clipcdn.example/tweet_video/42/a.mp4", nullptr},
        {"https://video.clipcdn.example/amplify_video/4x2/a.mp4", nullptr},
    };
    for (const Case &c : cases) {
        const auto id = xMediaIdOf(QString::fromUtf8(c.address));
        // A refusal needs its own check: nullptr would turn into an empty QString, and an empty
        // optional does not equal that.
        if (c.id)
            EXPECT_EQ(id, QString::fromUtf8(c.id)) << c.address;
        else
            EXPECT_FALSE(id) << c.address;
    }
    // Worked out apart from this code: the first 24 hex digits of SHA-256 of
    // "x:1234567890123456789:audio".
    EXPECT_EQ(xAudioMediaId(kId), u"3044be9a89fc6d532acbf833"_qs);
}

TEST(XIdentity, FileProof)
{
    const std::string src = (kCdn + "vid/a.mp4").toStdString();
    // The number 42 and the entry with a numeric `src` come before the good one: unusable entries
    // are passed over and do not spoil the proof.
    const json proof{{"site", "x"},
                     {"videos", {42, {{"src", 7}, {"seconds", 600}}, {{"src", src}, {"seconds", 600.5}}}}};
    EXPECT_TRUE(xFileProven(proof, kId, 600, 1));
    // The tolerance includes its end: 601.5 is exactly 1 s from the proof's 600.5 and passes,
    // while 602 is 1.5 s away and fails.
    EXPECT_TRUE(xFileProven(proof, kId, 601.5, 1));
    EXPECT_FALSE(xFileProven(proof, kId, 602, 1));
    EXPECT_FALSE(xFileProven(proof, kId, std::nan(""), 1));
    // The durations agree here; the proof fails because the source address carries another id.
    EXPECT_FALSE(xFileProven(proof, u"42"_qs, 600, 1));
    // Zero is only 0.5 s from the length asked for, within the tolerance, so it is the zero length
    // itself that is refused.
    EXPECT_FALSE(xFileProven(json{{"site", "x"}, {"videos", {{{"src", src}, {"seconds", 0}}}}}, kId, 0.5, 1));
    EXPECT_FALSE(xFileProven(json{{"site", "x"}, {"videos", {{{"src", src}, {"seconds", "600"}}}}}, kId, 600, 1));
    EXPECT_FALSE(xFileProven(json{{"site", "y"}, {"videos", {{{"src", src}, {"seconds", 600}}}}}, kId, 600, 1));
    EXPECT_FALSE(xFileProven(json{{"site", "x"}, {"videos", json::object()}}, kId, 600, 1));
    EXPECT_FALSE(xFileProven(json("x"), kId, 600, 1));
}

TEST(XIdentity, SeveralTracksAndReferences)
{
    struct Case {
        const char *text;
        bool several;
    };
    // Several tracks means two audio languages, compared without regard to case, or two audio
    // renditions in one group, even without a language. The same language in two groups is still
    // one track, and subtitles do not count. A line may end in \n, \r\n or a lone \r, and a tag
    // must start at the first column.
    const Case cases[] = {
        {"#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",LANGUAGE=\"en\"\n", false},
        {"#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",LANGUAGE=\"en\"\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"b\",LANGUAGE=\"EN\"\n",
         false},
        {"#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",LANGUAGE=\"en\"\r\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"b\",LANGUAGE=\"fr\"\n",
         true},
        {"#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\"\r#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\"\n", true},
        {"#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO\n#EXT-X-MEDIA:TYPE=AUDIO\n", true}, // both in the empty group
        {"#EXTM3U\n#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",LANGUAGE=\"en\"\n#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",LANGUAGE=\"fr\"\n",
         false},
        {"#EXTM3U\n #EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\"\n #EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\"\n", false}, // not tags
    };
    for (const Case &c : cases)
        EXPECT_EQ(hlsDeclaresSeveralTracks(QString::fromUtf8(c.text)), c.several) << c.text;

    const QUrl base(QStringLiteral("http://127.0.0.1:4000/s/src/tok/index.m3u8"));
    // Covers each way an address can appear: in a tag's URI attribute, or on a line of its own
    // with the spaces around it trimmed. Relative ones resolve against the playlist, so
    // `../a/index.m3u8` from `/s/src/tok/` becomes `/s/src/a/index.m3u8`. The key without a URI,
    // the X-URI attribute and the unclosed quote add nothing.
    const auto referenced = _referenced(
        QStringLiteral("#EXTM3U\r\n#EXT-X-KEY:METHOD=NONE\n#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"1@0\"\r"
                       "  seg 1.ts  \n\n#EXTINF:3,\nhttps://elsewhere.example/b.ts\n"
                       "#EXT-X-MEDIA:TYPE=AUDIO,URI=\"../a/index.m3u8\",X-URI=\"no\"\n#EXT-X-KEY:URI=\"unclosed\n"),
        base);
    std::vector<QString> texts;
    // An address that could not be resolved is kept as "none", so it would show up in the
    // comparison instead of vanishing.
    for (const auto &address : referenced)
        texts.push_back(address ? address->toString() : QStringLiteral("none"));
    EXPECT_EQ(texts, (std::vector<QString>{"http://127.0.0.1:4000/s/src/tok/init.mp4",
                                           "http://127.0.0.1:4000/s/src/tok/seg 1.ts",
                                           "https://elsewhere.example/b.ts", "http://127.0.0.1:4000/s/src/a/index.m3u8"}));
}

TEST(XIdentity, MediaPlaylistProof)
{
    const QString address = gw(kCdn + "pl/a.m3u8", "index.m3u8");
    FakePlaylists fake;
    fake.texts[address] = mediaText(kCdn);
    // The segments add up to 6 s, so 6.5 is within the tolerance; 7.5 in the table below is 1.5 s
    // off.
    EXPECT_TRUE(fake.proven(address, 6.5));
    EXPECT_EQ(fake.mediaPlaylists, std::vector<QString>{address});

    struct Case {
        const char *name;
        QString text;
        double seconds;
    };
    const QString other = QStringLiteral("https://video.clipcdn.example/ext_tw_video/99/pu/");
    // The foreign segment adds 1 s, which keeps the total within the tolerance of 6, so its
    // address is what fails. A segment of the right video is refused when it bypasses the gateway,
    // and an encrypted playlist even when its key comes through it. A key address elsewhere is
    // refused even with METHOD=NONE. Without an end tag the playlist counts as live.
    const Case refused[] = {
        {"duration outside the tolerance", mediaText(kCdn), 7.5},
        {"no duration", mediaText(kCdn), 0},
        {"a segment of another video", mediaText(kCdn) + "#EXTINF:1,\n" + gw(other + "x.m4s") + "\n", 6},
        {"a segment around the gateway", "#EXTM3U\n#EXTINF:3,\n" + kCdn + "s0.m4s\n#EXT-X-ENDLIST\n", 3},
        {"live", "#EXTM3U\n#EXTINF:3,\n" + gw(kCdn + "s0.m4s") + "\n", 3},
        {"encrypted",
         "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"" + gw(kCdn + "k", "key.bin") + "\"\n#EXTINF:3,\n" + gw(kCdn + "s0.m4s")
             + "\n#EXT-X-ENDLIST\n",
         3},
        {"a key elsewhere",
         "#EXTM3U\n#EXT-X-SESSION-KEY:METHOD=NONE,URI=\"https://keys.example/k\"\n#EXTINF:3,\n" + gw(kCdn + "s0.m4s")
             + "\n#EXT-X-ENDLIST\n",
         3},
        {"not a playlist", QStringLiteral("<html></html>"), 3},
    };
    for (const Case &c : refused) {
        FakePlaylists one;
        one.texts[address] = c.text;
        EXPECT_FALSE(one.proven(address, c.seconds)) << c.name;
        // The playlist may be reported only once it has passed, so a refused one must leave no
        // trace here.
        EXPECT_TRUE(one.mediaPlaylists.empty()) << c.name;
    }

    // The playlist must itself lead to the video: nothing is fetched otherwise.
    FakePlaylists none;
    // Three ways to fail before reading: an address that bypasses the gateway, a gateway address
    // leading to another video, and a good address asked about under another id.
    EXPECT_FALSE(none.proven(kCdn + "pl/a.m3u8", 6));
    EXPECT_FALSE(none.proven(gw(other + "pl/a.m3u8", "index.m3u8"), 6));
    EXPECT_FALSE(none.proven(address, 6, u"99"_qs));
    EXPECT_TRUE(none.fetched.empty());
}

TEST(XIdentity, MasterPlaylistProof)
{
    const QString master = gw(kCdn + "pl/master.m3u8", "index.m3u8");
    const QString low = gw(kCdn + "pl/low.m3u8", "index.m3u8");
    const QString high = gw(kCdn + "pl/high.m3u8", "index.m3u8");
    const QString audio = gw(kCdn + "pl/audio.m3u8", "index.m3u8");
    // The high variant is listed before the low one, which the expected fetch orders below rely
    // on. `extra` goes after the last variant's address, so it has to start with a tag line of its
    // own.
    auto masterText = [&](const QString &extra = {}) {
        return QStringLiteral("#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",LANGUAGE=\"en\",DEFAULT=YES,URI=\"%1\"\n"
                              "#EXT-X-STREAM-INF:BANDWIDTH=900000,AUDIO=\"a\"\n%2\n"
                              "#EXT-X-STREAM-INF:BANDWIDTH=300000,AUDIO=\"a\"\n%3\n")
                   .arg(audio, high, low)
            + extra;
    };
    auto fill = [&](FakePlaylists &fake) {
        fake.texts[master] = masterText();
        fake.texts[low] = mediaText(kCdn + "low/");
        fake.texts[high] = mediaText(kCdn + "high/");
        fake.texts[audio] = mediaText(kCdn + "audio/");
    };

    FakePlaylists fake;
    fill(fake);
    // Two playlists are read at a time. While high waits its 20 ms, low finishes and its reader
    // goes on to audio, which gives the order master, high, low, audio.
    fake.delayMs[high] = 20;
    EXPECT_TRUE(fake.proven(master, 6));
    // Only the audio rendition is reported, although both variants were read and checked as well.
    EXPECT_EQ(fake.candidates, std::vector<QString>{audio});
    EXPECT_EQ(fake.mediaPlaylists, std::vector<QString>{audio});
    EXPECT_EQ(fake.fetched, (std::vector<QString>{master, high, low, audio}));

    // One media playlist failing its check fails the proof; neither reader goes further.
    FakePlaylists failing;
    fill(failing);
    failing.texts[high] = mediaText(kCdn + "high/", 3, 3); // 9 s
    // High fails after 5 ms while low is still waiting. Low is in the record because its fetch had
    // begun; audio must be absent because no new fetch may start after the failure.
    failing.delayMs[high] = 5;
    failing.delayMs[low] = 60;
    EXPECT_FALSE(failing.proven(master, 6));
    EXPECT_EQ(failing.fetched, (std::vector<QString>{master, high, low}));
    EXPECT_TRUE(failing.mediaPlaylists.empty());

    FakePlaylists throwing;
    fill(throwing);
    throwing.throwsAt = low;
    // Low throws while high is still waiting. The error must reach the caller as an exception and
    // not be turned into a plain "not proven".
    throwing.delayMs[high] = 20;
    EXPECT_THROW(throwing.proven(master, 6), std::runtime_error);

    struct Case {
        const char *name;
        QString text;
    };
    // Each of these is refused on the master's text alone. The other playlists are filled in and
    // would pass, so the check that only the master was fetched shows where the proof stopped.
    const Case refused[] = {
        {"two languages",
         masterText("#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"b\",LANGUAGE=\"fr\",URI=\"" + audio + "\"\n")},
        {"two renditions in one group",
         masterText("#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",LANGUAGE=\"en\",URI=\"" + audio + "\"\n")},
        {"an address of another video",
         masterText("#EXT-X-STREAM-INF:BANDWIDTH=1\n"
                    + gw(u"https://video.clipcdn.example/ext_tw_video/99/pl/x.m3u8"_qs, "index.m3u8") + "\n")},
    };
    for (const Case &c : refused) {
        FakePlaylists one;
        fill(one);
        one.texts[master] = c.text;
        EXPECT_FALSE(one.proven(master, 6)) << c.name;
        EXPECT_EQ(one.fetched, std::vector<QString>{master}) << c.name;
    }

    // Thirteen distinct media playlists are more than a proof reads.
    FakePlaylists many;
    // The variants get no texts, so fetching any of them would throw. A plain false with one fetch
    // shows that they are counted before any is read.
    QString text = QStringLiteral("#EXTM3U\n");
    for (int i = 0; i < 13; ++i)
        text += QStringLiteral("#EXT-X-STREAM-INF:BANDWIDTH=%1\n%2\n").arg(i).arg(gw(kCdn + QStringLiteral("v%1.m3u8").arg(i)));
    many.texts[master] = text;
    EXPECT_FALSE(many.proven(master, 6));
    EXPECT_EQ(many.fetched.size(), 1u);
}
