#include "src/store/history.h"
#include "src/store/json_file.h"
#include "src/store/page_url.h"

#include "base/json.h"

#include <nlohmann/json.hpp>

#include "tests/support/fake_clock.h"
#include "tests/support/fixtures.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vx {
namespace {

struct UrlCase {
    const char *address;
    // nullopt marks an address that has no page identity, such as one with a scheme other than
    // http or https.
    std::optional<const char *> normalized;
};

class NormalizePageUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(NormalizePageUrlTest, GivesThePageIdentity)
{
    const UrlCase c = GetParam();
    const auto result = normalizePageUrl(QString::fromUtf8(c.address));
    // The optional is dereferenced only in the else branch, since the refused addresses carry no
    // expected text.
    if (!c.normalized)
        EXPECT_EQ(result, std::nullopt) << c.address;
    else
        EXPECT_EQ(result, QString::fromUtf8(*c.normalized)) << c.address;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizePageUrlTest,
    ::testing::Values(UrlCase{"https://www.Example.COM/a/b/", "example.com/a/b"},
                      UrlCase{"http://m.example.com/", "example.com"},
                      UrlCase{"https://www.m.example.com/x", "example.com/x"},
                      UrlCase{"https://m.www.example.com/x", "www.example.com/x"},
                      UrlCase{"https://user:pw@example.com:8443/v?b=2&a=1#frag", "example.com/v?a=1&b=2"},
                      UrlCase{"https://example.com/v?utm_source=x&UTM_Medium=y&fbclid=1&t=30&id=7",
                              "example.com/v?id=7"},
                      UrlCase{"https://example.com/v?a=2&a=1&a=10", "example.com/v?a=1&a=10&a=2"},
                      UrlCase{"https://example.com/s?q=hello+world&x=%C3%A9", "example.com/s?q=hello+world&x=%C3%A9"},
                      UrlCase{"https://example.com/s?flag&=v", "example.com/s?=v&flag="},
                      UrlCase{"https://example.com///", "example.com"}, UrlCase{"ftp://example.com/a", std::nullopt},
                      UrlCase{"file:///tmp/a.mkv", std::nullopt}, UrlCase{"not a url at all", std::nullopt}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

TEST(HistoryKeyTest, DropsTheVisitorCheckParametersBeforeNormalising)
{
    EXPECT_EQ(historyKey(QStringLiteral("https://www.site.test/watch/?v=9&__cf_chl_tk=abc&__CF_CHL_rt=1")),
              QStringLiteral("site.test/watch?v=9"));
    // When no parameter is left, the question mark goes too.
    EXPECT_EQ(historyKey(QStringLiteral("https://site.test/?__cf_chl_f_tk=1")), QStringLiteral("site.test"));
    EXPECT_EQ(historyKey(QStringLiteral("mailto:a@b.test")), std::nullopt);
}

class HistoryFileTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // In microseconds, whereas the visit times in the entries are milliseconds.
    test::FakeClock clock{1'700'000'000'000'000};

    QString file(const char *name) const { return dir.filePath(QString::fromLatin1(name)); }
    // Lists files renamed in the style of setAsideUnreadableFile. An empty result shows that
    // loading moved nothing out of the way.
    QStringList asideFiles() const
    {
        return QDir(dir.path()).entryList({QStringLiteral("*.unreadable-*")}, QDir::Files);
    }
    static QStringList urls(const std::vector<HistoryEntry> &entries)
    {
        QStringList out;
        for (const auto &e : entries)
            out << e.url;
        return out;
    }
};

TEST_F(HistoryFileTest, KeepsTheFirstOfEachPageAndDropsInterstitials)
{
    // The first two records are one page: after sorting and dropping utm_campaign both are
    // a.test/p?x=1&y=2. The first in the file stays although the second is newer. Interstitial
    // titles are matched without regard to case or leading spaces, and by their beginning, so
    // "Please wait for nothing" is dropped as well.
    test::writeFileBytes(file(kHistoryFileName), R"([
        {"url":"https://www.a.test/p/?x=1&y=2","title":"A","at":1000},
        {"url":"https://a.test/p?y=2&x=1&utm_campaign=z","title":"A again","at":2000},
        {"url":"https://b.test/","title":"  JUST A MOMENT...","at":3000},
        {"url":"https://c.test/","title":"请稍候…","at":3001},
        {"url":"https://d.test/","title":"Please wait for nothing","at":3002},
        {"url":"about:blank","title":"blank"},
        {"url":"about:blank","title":"blank twice"},
        {"url":"https://e.test/","title":null,"at":-1.9}
    ])");
    auto history = History::loadFrom(file(kHistoryFileName), clock);
    // Entries keep the address as it was written; the normalised form serves only for comparing.
    // about:blank is no web page, yet its repeat is dropped too.
    EXPECT_EQ(urls(history->entries()),
              (QStringList{"https://www.a.test/p/?x=1&y=2", "about:blank", "https://e.test/"}));
    EXPECT_EQ(history->entries()[1].atMs, 0); // no "at": the epoch itself
    EXPECT_EQ(history->entries()[2].title, QString());
    EXPECT_EQ(history->entries()[2].atMs, -1); // truncated toward zero
    EXPECT_TRUE(asideFiles().isEmpty());
}

TEST_F(HistoryFileTest, WritesTheRecordFormsInMemberOrder)
{
    // The comparison is on bytes, so a changed member order fails even though the JSON would mean
    // the same.
    EXPECT_EQ(toJsonBytes(HistoryEntry{"https://a.test", "T", 5}.toJson()),
              R"({"url":"https://a.test","title":"T","at":5})");
    EXPECT_EQ(toJsonBytes(Favorite{"https://a.test", "T"}.toJson()), R"({"url":"https://a.test","title":"T"})");
}

TEST_F(HistoryFileTest, AMissingFileIsAnEmptyList)
{
    EXPECT_TRUE(History::loadFrom(file(kHistoryFileName), clock)->entries().empty());
    EXPECT_TRUE(Favorites::loadFrom(file(kFavoritesFileName), clock)->items().empty());
    EXPECT_TRUE(asideFiles().isEmpty());
}

TEST_F(HistoryFileTest, FavouritesAreUsedAsRead)
{
    // No deduplication and no address check: the repeated entry and the bare "x" both stay. A
    // missing or null title becomes an empty one.
    test::writeFileBytes(file(kFavoritesFileName),
                         R"([{"url":"https://a.test","title":"A"},{"url":"https://a.test"},{"url":"x","title":null}])");
    auto favorites = Favorites::loadFrom(file(kFavoritesFileName), clock);
    EXPECT_EQ(favorites->items(), (std::vector<Favorite>{{"https://a.test", "A"}, {"https://a.test", ""}, {"x", ""}}));
}

// One bad file must not stop a start: it reads as empty, and since this application never writes
// these files, it stays exactly as it is.
TEST_F(HistoryFileTest, AFileOfAnotherShapeReadsAsEmptyAndStaysUntouched)
{
    // Each text breaks both lists, by its syntax, its outer type or one record. A title may be
    // missing or null, but a number there makes the whole file read as empty.
    const char *badForBoth[] = {"not json",       R"({"url":"x"})", R"([{"title":"no url"}])",
                                R"([{"url":5}])", R"([1,2])",       R"([{"url":"x","title":7}])"};
    for (const char *text : badForBoth) {
        // A new folder for each text, so a file set aside in one round could not be mistaken for
        // one from another.
        QTemporaryDir local;
        const QString history = local.filePath(QStringLiteral("history.json"));
        const QString favorites = local.filePath(QStringLiteral("favorites.json"));
        test::writeFileBytes(history, text);
        test::writeFileBytes(favorites, text);
        EXPECT_TRUE(History::loadFrom(history, clock)->entries().empty()) << text;
        EXPECT_TRUE(Favorites::loadFrom(favorites, clock)->items().empty()) << text;
        EXPECT_EQ(test::readFileBytes(history), QByteArray(text));
        EXPECT_EQ(test::readFileBytes(favorites), QByteArray(text));
        EXPECT_TRUE(QDir(local.path()).entryList({QStringLiteral("*.unreadable-*")}, QDir::Files).isEmpty()) << text;
    }
    // A visit time that is no date at all.
    for (const char *text : {R"([{"url":"x","at":"yesterday"}])", R"([{"url":"x","at":1e300}])"}) {
        QTemporaryDir local;
        const QString history = local.filePath(QStringLiteral("history.json"));
        test::writeFileBytes(history, text);
        EXPECT_TRUE(History::loadFrom(history, clock)->entries().empty()) << text;
        EXPECT_EQ(test::readFileBytes(history), QByteArray(text));
    }
}

// A FIFO or an oversized file must neither hold the start nor be parsed; both read as empty, stay
// where they are, and the diagnostics log hears of them.
TEST_F(HistoryFileTest, AFifoOrAnOversizedFileReadsAsEmptyAndIsReported)
{
    std::vector<std::pair<QString, QString>> notices;
    setStateFileNoticeSink([&](const QString &name, const QString &problem, const QString &action) {
        notices.emplace_back(name + QLatin1Char(' ') + problem, action);
    });
    const QString history = file(kHistoryFileName);
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none here,
    // so a loader that simply opened the path would hang this test.
    ASSERT_EQ(::mkfifo(QFile::encodeName(history).constData(), 0600), 0);
    EXPECT_TRUE(History::loadFrom(history, clock)->entries().empty());
    EXPECT_TRUE(QFileInfo(history).exists() && !QFileInfo(history).isFile());

    // Valid JSON, one byte over the cap.
    QByteArray big = "[" + QByteArray(kMaxPageListFileBytes - 1, ' ') + "]";
    // The size is 1 + (cap - 1) + 1 = cap + 1. Parsed, this would also be an empty list, so the
    // empty result alone proves little; the too_large notice below shows that the file was refused
    // for its size.
    test::writeFileBytes(file(kFavoritesFileName), big);
    EXPECT_TRUE(Favorites::loadFrom(file(kFavoritesFileName), clock)->items().empty());
    EXPECT_EQ(QFileInfo(file(kFavoritesFileName)).size(), big.size());
    EXPECT_TRUE(asideFiles().isEmpty());
    // The sink refers to the local vector, which ends with this test, so it is removed before
    // then.
    setStateFileNoticeSink({});

    EXPECT_EQ(notices, (std::vector<std::pair<QString, QString>>{{"history.json not_regular", "read_empty"},
                                                                  {"favorites.json too_large", "read_empty"}}));
}

} // namespace
} // namespace vx
