/*
 * Checks how an address is reduced to the parameters that describe a window's source: the kind of
 * site, a key for the video where one can be read, and a domain for other sites. The first two
 * tests go through windowSourceForPage and compare its parameters, key and page. The last two call
 * the helpers for query values and script-style integers directly, since odd page numbers and
 * encodings are easier to pin down there.
 */
#include "src/web/page_window_source.h"
#include "src/web/page_query.h"

#include <gtest/gtest.h>

using namespace vx;

namespace {

using Params = QList<QPair<QString, QString>>;

// Keeps the order and any repeats of the entries. QList equality depends on order, so an expected
// row must name sourceHost before sourceKey or sourceSite.
Params params(std::initializer_list<std::pair<const char *, const char *>> entries)
{
    Params out;
    for (const auto &[name, value] : entries)
        out.append({QString::fromUtf8(name), QString::fromUtf8(value)});
    return out;
}

} // namespace

TEST(PageWindowSource, SitesKeysAndDomains)
{
    struct Case {
        const char *address;
        Params expected;
    };
    // A part that cannot be used costs only the key or the domain; sourceHost is still reported.
    // Keys read from v need exactly 11 characters, so the rows with 10 and 12 lose theirs, while
    // ab%2Ddefghijk is counted after decoding and the first v wins. The page number p falls back
    // to 1 when missing or empty and runs from 1 to 99999: 0x2 reads as 2, but 1e5 is 100000 and
    // out of range, and 2.5 is not whole.
    const Case cases[] = {
        {"https://www.bigvideo.example/watch?v=abcdefghijk&t=30",
         params({{"sourceHost", "youtube"}, {"sourceKey", "abcdefghijk"}})},
        {"https://www.bigvideo.example/watch?v=abcdefghij", params({{"sourceHost", "youtube"}})},
        {"https://www.bigvideo.example/watch?v=abcdefghijkl", params({{"sourceHost", "youtube"}})},
        {"https://www.bigvideo.example/watch?x=1&v=ab%2Ddefghijk&v=zzzzzzzzzzz",
         params({{"sourceHost", "youtube"}, {"sourceKey", "ab-defghijk"}})},
        {"https://m.bigvideo.example/shorts/abcdefghijk/", params({{"sourceHost", "youtube"}, {"sourceKey", "abcdefghijk"}})},
        {"https://bigvideo.example/embed/abcdefghijk", params({{"sourceHost", "youtube"}})},
        // A valid id that cannot start a service key is dropped by the key rule, not here.
        {"https://bigvideo.example/watch?v=-bcdefghijk", params({{"sourceHost", "youtube"}})},
        {"https://www.bigvideo.example./watch?v=abcdefghijk",
         params({{"sourceHost", "youtube"}, {"sourceKey", "abcdefghijk"}})},
        {"https://www.danmaku-video.example/video/BV1xx411c7mD",
         params({{"sourceHost", "bilibili"}, {"sourceKey", "bilibili:BV1xx411c7mD:1"}})},
        {"https://www.danmaku-video.example/video/BV1xx411c7mD/?p=0x2",
         params({{"sourceHost", "bilibili"}, {"sourceKey", "bilibili:BV1xx411c7mD:2"}})},
        {"https://www.danmaku-video.example/video/BV1xx411c7mD?p=",
         params({{"sourceHost", "bilibili"}, {"sourceKey", "bilibili:BV1xx411c7mD:1"}})},
        {"https://www.danmaku-video.example/video/BV1xx411c7mD?p=99999",
         params({{"sourceHost", "bilibili"}, {"sourceKey", "bilibili:BV1xx411c7mD:99999"}})},
        {"https://www.danmaku-video.example/video/BV1xx411c7mD?p=2.5", params({{"sourceHost", "bilibili"}})},
        {"https://www.danmaku-video.example/video/BV1xx411c7mD?p=0", params({{"sourceHost", "bilibili"}})},
        {"https://www.danmaku-video.example/video/BV1xx411c7mD?p=1e5", params({{"sourceHost", "bilibili"}})},
        {"https://www.danmaku-video.example/video/BV1xx411c7mD?p=100000", params({{"sourceHost", "bilibili"}})},
        {"https://www.danmaku-video.example/list/ml123?bvid=BV1yy411c7mE&p=3",
         params({{"sourceHost", "bilibili"}, {"sourceKey", "bilibili:BV1yy411c7mE:3"}})},
        {"https://www.danmaku-video.example/list/ml123/extra?bvid=BV1yy411c7mE", params({{"sourceHost", "bilibili"}})},
        {"https://socialclips.example/someone/status/1", params({{"sourceHost", "x"}})},
        {"https://shortposts.example/someone/status/1", params({{"sourceHost", "x"}})},
        {"https://news.example.co.uk/video/1", params({{"sourceHost", "web"}, {"sourceSite", "example.co.uk"}})},
        {"https://a.b.example.com./v", params({{"sourceHost", "web"}, {"sourceSite", "example.com"}})},
        {"http://192.168.1.20:8080/v.html", params({{"sourceHost", "web"}})},
        {"http://[::1]/v.html", params({{"sourceHost", "web"}})},
        {"http://intranet/v.html", params({{"sourceHost", "web"}})},
        {"not an address", params({{"sourceHost", "web"}})},
        {"file:///home/me/v.html", params({{"sourceHost", "web"}})},
    };
    // Only the address is passed here, so these rows show what it yields without a title or a
    // caller's key. IP addresses and single-label hosts have no domain to report and end up with
    // sourceHost alone.
    for (const Case &c : cases)
        EXPECT_EQ(windowSourceForPage(QString::fromUtf8(c.address)).toParams(), c.expected) << c.address;
}

TEST(PageWindowSource, PageTitleAndMediaAddresses)
{
    const QString page = QStringLiteral("https://www.bigvideo.example/watch?v=abcdefghijk");
    const WindowSource full = windowSourceForPage(page, false, u"A title"_qs);
    EXPECT_EQ(full.webPage(), (WebSourcePage{page, u"A title"_qs}));
    EXPECT_EQ(full.sourceKey(), u"abcdefghijk"_qs);

    // A media address tells the kind (and for other sites the domain), nothing else.
    const WindowSource media = windowSourceForPage(page, true, u"A title"_qs);
    // The same address gave a key above; the true argument marks it as a media address, which
    // suppresses the key and the page even though a title is given.
    EXPECT_EQ(media.toParams(), params({{"sourceHost", "youtube"}}));
    EXPECT_FALSE(media.webPage());
    const WindowSource webMedia = windowSourceForPage(u"https://cdn.files.example.org/v.mp4"_qs, true, u"T"_qs);
    EXPECT_EQ(webMedia.toParams(), params({{"sourceHost", "web"}, {"sourceSite", "example.org"}}));
    EXPECT_FALSE(webMedia.webPage());

    // The social site's key comes from the caller and is checked only by the key rule.
    const QString post = QStringLiteral("https://socialclips.example/someone/status/1");
    // The surrounding blanks are trimmed before the key rule runs, so this key passes, while the
    // blank inside the next one is refused. For a media address even a well-formed key from the
    // caller is ignored.
    EXPECT_EQ(windowSourceForPage(post, false, std::nullopt, u" 1234:5 "_qs).sourceKey(), u"1234:5"_qs);
    EXPECT_FALSE(windowSourceForPage(post, false, std::nullopt, u"bad key"_qs).sourceKey());
    EXPECT_FALSE(windowSourceForPage(post, true, std::nullopt, u"12345"_qs).sourceKey());
    EXPECT_EQ(windowSourceForPage(post, false, u"T"_qs).webPage(), (WebSourcePage{post, u"T"_qs}));

    EXPECT_FALSE(windowSourceForPage(u"not an address"_qs, false, u"T"_qs).webPage());
}

TEST(PageWindowSource, ScriptIntegers)
{
    struct Case {
        const char *text;
        std::optional<int64_t> value;
    };
    // Follows JavaScript's number syntax, then accepts only whole values below 10^15 in size:
    // 999999999999999 passes and 1e15 does not. The prefixed forms take no sign, so -0x2 fails
    // although -2 is fine. 1e-400 underflows to 0 and counts as whole, while 1e400 overflows to
    // infinity and is refused. Digits outside ASCII are not read.
    const Case cases[] = {
        {"2", 2},          {" 2 ", 2},         {"+2", 2},          {"-2", -2},           {"2.0", 2},
        {"2.", 2},         {".5e1", 5},        {"1e5", 100000},    {"0x2", 2},           {"0X1f", 31},
        {"0o17", 15},      {"0b101", 5},       {"0B11", 3},        {"0b2", std::nullopt}, {"0o8", std::nullopt},
        {"0xg", std::nullopt}, {"0x", std::nullopt}, {"-0x2", std::nullopt}, {"2.5", std::nullopt},
        {"1e15", std::nullopt}, {"999999999999999", 999999999999999}, {"-1e15", std::nullopt},
        {"1e-400", 0},     {"1e400", std::nullopt}, {"", std::nullopt}, {"abc", std::nullopt},
        {"2px", std::nullopt}, {"Infinity", std::nullopt}, {"١", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(_jsInteger(QString::fromUtf8(c.text)), c.value) << c.text;
}

TEST(PageWindowSource, QueryReading)
{
    const QUrl address(QStringLiteral("https://e.example/p?a+b=1&flag&c=%E4%B8%AD+x&c=second&bad=%FF&e=x=y"));
    // A plus is a space in names as well as in values, so the pair written a+b is found under "a
    // b".
    EXPECT_EQ(_firstQuery(address, u"a b"_qs), u"1"_qs);
    // A name without an equals sign is present with an empty value, which differs from the missing
    // name below that yields no value at all.
    EXPECT_EQ(_firstQuery(address, u"flag"_qs), QString());
    EXPECT_EQ(_firstQuery(address, u"c"_qs), QString::fromUtf8("中 x"));
    // The lone byte FF is not valid UTF-8 and becomes one replacement character instead of making
    // the lookup fail.
    EXPECT_EQ(_firstQuery(address, u"bad"_qs), QString(QChar(0xFFFD)));
    // Only the first equals sign splits the pair; later ones belong to the value.
    EXPECT_EQ(_firstQuery(address, u"e"_qs), u"x=y"_qs);
    EXPECT_FALSE(_firstQuery(address, u"missing"_qs));
    EXPECT_FALSE(_firstQuery(QUrl(u"https://e.example/p"_qs), u"a"_qs));
}
