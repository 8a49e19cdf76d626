/*
 * Checks the arithmetic that cuts a media duration into 30-second windows and plans the audio
 * belonging to each, then checks the value that says where the media came from. The grid tests
 * move from the number of windows to a window's range, the window at a position and finally the
 * audio spans around it, with plans compared both to literals and to the range function. Their
 * tables sit close to the values where a count, a rounding or a cut changes. The source tests need
 * no grid and share only its argument error type.
 */
#include "protocol/window_grid.h"
#include "protocol/window_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

using namespace vx;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Returns an optional so that the plan table can mix spans and std::nullopt in the same columns.
std::optional<AudioSpan> span(double start, double end)
{
    return AudioSpan{start, end};
}

} // namespace

TEST(WindowGrid, CountsWindowsOfADuration)
{
    // A remainder of less than one second does not open a window of its own: 30.9 s stays at 1
    // window while 31 s gives 2, and 3600.999 s stays at 120 while 3601 s gives 121. A duration
    // below one second still counts as one window, so the result is at least 1 for an accepted
    // duration.
    const std::pair<double, int64_t> cases[] = {
        {0.001, 1}, {0.5, 1}, {30, 1}, {30.9, 1},   {31, 2},         {60, 2},
        {60.5, 2},  {61, 3},  {95, 4}, {3600, 120}, {3600.999, 120}, {3601, 121},
    };
    for (const auto &[duration, count] : cases)
        EXPECT_EQ(windowCountForDuration(duration), count) << duration;
}

TEST(WindowGrid, RefusesDurationsThatAreNotFinitePositive)
{
    for (double bad : {0.0, -0.0, -1.0, kNaN, kInf, -kInf}) {
        try {
            windowCountForDuration(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const WindowArgumentError &e) {
            EXPECT_EQ(e.name(), "duration");
            EXPECT_NE(std::string(e.what()).find("must be finite and > 0"), std::string::npos) << e.what();
        }
        // The other argument is valid in these three calls, so the refusal has to come from the
        // duration.
        EXPECT_THROW(windowRange(0, bad), WindowArgumentError);
        EXPECT_THROW(windowIndexAt(1, bad), WindowArgumentError);
        EXPECT_THROW(planWindowAudio(0, bad), WindowArgumentError);
    }
    // A container header claiming 10^300 seconds must not overflow the index type.
    EXPECT_THROW(windowCountForDuration(1e300), WindowArgumentError);
}

TEST(WindowGrid, RangesEndAtTheDurationRoundedToTheMillisecond)
{
    // The end is rounded before it is used: 61.0004 s ends at 61 and 61.0006 s at 61.001. For a
    // full window the end is start + 30, even when it is the last one, so window 1 of 60.5 s stops
    // at 60.
    struct Case {
        int64_t index;
        double duration;
        WindowRange range;
    } cases[] = {
        {0, 0.5, {0, 0, 0.5}},      {1, 60.5, {1, 30, 60}},    {3, 95, {3, 90, 95}},          {1, 61.05, {1, 30, 60}},
        {2, 61.05, {2, 60, 61.05}}, {2, 61.0004, {2, 60, 61}}, {2, 61.0006, {2, 60, 61.001}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(windowRange(c.index, c.duration), c.range) << c.index << " of " << c.duration;

    EXPECT_EQ(windowRange(1, 60.5).toString(), QStringLiteral("WindowRange#1[30, 60)"));
}

TEST(WindowGrid, IndexOutsideTheGridIsARangeError)
{
    // 60.5 s has two windows, so the valid indexes are 0 and 1; 2 and -1 are the nearest values
    // outside. The error carries both limits inclusively.
    for (int64_t bad : {int64_t(2), int64_t(-1)}) {
        try {
            windowRange(bad, 60.5);
            ADD_FAILURE() << "accepted index " << bad;
        } catch (const WindowRangeError &e) {
            EXPECT_EQ(e.name(), "index");
            EXPECT_EQ(e.value(), bad);
            EXPECT_EQ(e.min(), 0);
            EXPECT_EQ(e.max(), 1);
        }
    }
    EXPECT_THROW(planWindowAudio(4, 95), WindowRangeError);
}

TEST(WindowGrid, WindowAtAPosition)
{
    // Finite positions are clamped to the grid instead of refused: -5 gives the first window and
    // 1e300 the last, which must happen before the value is converted to an integer. 60.3 would
    // fall into a third window by division alone, but 60.5 s has only two, so it belongs to window
    // 1.
    const std::pair<double, int64_t> at605[] = {
        {-5, 0}, {0, 0}, {29.999, 0}, {30, 1}, {60.3, 1}, {60.5, 1}, {1e12, 1}, {1e300, 1},
    };
    for (const auto &[position, index] : at605)
        EXPECT_EQ(windowIndexAt(position, 60.5), index) << position;
    EXPECT_EQ(windowIndexAt(95, 95), 3);
    EXPECT_EQ(windowIndexAt(12.0, 95), 0);

    for (double bad : {kNaN, kInf, -kInf}) {
        try {
            windowIndexAt(bad, 95);
            ADD_FAILURE() << "accepted position " << bad;
        } catch (const WindowArgumentError &e) {
            EXPECT_EQ(e.name(), "position");
        }
    }
}

TEST(WindowGrid, AudioPlans)
{
    // A plan takes up to 7 s before the window and up to 2 s after it. Window 2 of 95 s therefore
    // has lead-in 53 to 60, main 60 to 90 and tail 90 to 92. The first window has no lead-in and
    // the last has no tail.
    struct Case {
        int64_t index;
        double duration;
        AudioSpan main;
        std::optional<AudioSpan> leadIn;
        std::optional<AudioSpan> tail;
    } cases[] = {
        {0, 95, {0, 30}, std::nullopt, span(30, 32)},        {2, 95, {60, 90}, span(53, 60), span(90, 92)},
        {3, 95, {90, 95}, span(83, 90), std::nullopt}, // last and short
        {1, 61.05, {30, 60}, span(23, 30), span(60, 61.05)}, // tail cut by the duration
        {1, 60.5, {30, 60}, span(23, 30), std::nullopt}, // full but last: the 0.5 s remainder is dropped
        {0, 20, {0, 20}, std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        const WindowAudioPlan plan = planWindowAudio(c.index, c.duration);
        EXPECT_EQ(plan.range, windowRange(c.index, c.duration));
        EXPECT_EQ(plan.main, c.main) << c.index << " of " << c.duration;
        EXPECT_EQ(plan.leadIn, c.leadIn) << c.index << " of " << c.duration;
        EXPECT_EQ(plan.tail, c.tail) << c.index << " of " << c.duration;
    }
}

TEST(WindowGrid, SpanSamplesAndAudioEnd)
{
    // Samples are counted at 16 kHz: 7 s × 16000 = 112000. The 1.05 s span has ends that binary
    // doubles cannot hold exactly, so the product has to be rounded to reach 16800.
    EXPECT_EQ((AudioSpan{83, 90}.samples()), 112000);
    EXPECT_EQ((AudioSpan{0, 30}.samples()), 480000);
    EXPECT_EQ((AudioSpan{60, 61.05}.samples()), 16800);
    EXPECT_EQ((AudioSpan{83, 90}.toString()), QStringLiteral("AudioSpan[83, 90)"));

    const WindowAudioPlan first = planWindowAudio(0, 95);
    // The argument is the number of tail samples really present, added to the main span's end:
    // 32000 / 16000 = 2 s, giving 32.
    EXPECT_EQ(first.audioEndFor(32000), 32.0);
    EXPECT_EQ(first.audioEndFor(0), 30.0);
    EXPECT_EQ(first.audioEndFor(12345), 30.772); // 0.7715625 s rounded to the millisecond
}

TEST(WindowSource, LocalAndPageHosts)
{
    EXPECT_EQ(WindowSource::local().sourceHost(), QStringLiteral("lp"));
    EXPECT_EQ(WindowSource::local().toString(), QStringLiteral("lp"));
    EXPECT_EQ(WindowSource::local().toParams(),
              (QList<QPair<QString, QString>>{{QStringLiteral("sourceHost"), QStringLiteral("lp")}}));

    const WindowSource web = WindowSource::page(QStringLiteral("web"));
    EXPECT_EQ(web.toParams(), (QList<QPair<QString, QString>>{{QStringLiteral("sourceHost"), QStringLiteral("web")}}));
    EXPECT_EQ(web, WindowSource::page(QStringLiteral("web")));
    EXPECT_NE(web, WindowSource::local());
    EXPECT_EQ(WindowSource::page(QStringLiteral("abcdefghijklmnop")).sourceHost().size(), 16);

    // Equal sources must also hash equally; the two separately built "web" values collapse into
    // one entry, leaving 2.
    std::unordered_set<WindowSource> set{web, WindowSource::local(), WindowSource::page(QStringLiteral("web"))};
    EXPECT_EQ(set.size(), 2u);

    // A page host is 1 to 16 lowercase ASCII letters. "lp" fits that pattern but is reserved for
    // the local source, and the last ASCII entry has 17 letters.
    for (const char *bad : {"lp", "", "Web", "we b", "web1", "abcdefghijklmnopq", "wéb"}) {
        try {
            WindowSource::page(QString::fromUtf8(bad));
            ADD_FAILURE() << "accepted host " << bad;
        } catch (const WindowArgumentError &e) {
            EXPECT_EQ(e.name(), "host");
            EXPECT_EQ(e.value(), bad);
        }
    }
}

TEST(WindowSource, PageSiteKeyAndPage)
{
    using Params = QList<QPair<QString, QString>>;
    const auto page = [](const char *host, std::optional<QString> key, std::optional<QString> site) {
        return WindowSource::page(QString::fromUtf8(host), key, QStringLiteral("https://e.example/v"), site,
                                  QStringLiteral("Title"));
    };
    // The site belongs to generic pages, the key to known sites.
    EXPECT_EQ(page("web", QStringLiteral("k1"), QStringLiteral("e.example")).toParams(),
              (Params{{"sourceHost", "web"}, {"sourceSite", "e.example"}}));
    // The key is trimmed before it is checked and stored, so surrounding blanks do not make it
    // invalid.
    EXPECT_EQ(page("youtube", QStringLiteral(" abcdefghijk "), QStringLiteral("e.example")).toParams(),
              (Params{{"sourceHost", "youtube"}, {"sourceKey", "abcdefghijk"}}));
    // An unusable key is dropped without an error, unlike an unusable host, which throws.
    for (const char *bad : {"", "-abc", "a b", "a/b", "é"})
        EXPECT_FALSE(page("x", QString::fromUtf8(bad), std::nullopt).sourceKey()) << bad;
    // 128 characters is the longest accepted key; one more and it is dropped.
    EXPECT_TRUE(page("x", QString(128, QLatin1Char('a')), std::nullopt).sourceKey());
    EXPECT_FALSE(page("x", QString(129, QLatin1Char('a')), std::nullopt).sourceKey());
    EXPECT_EQ(page("bilibili", QStringLiteral("bilibili:BV1xx411c7mD:2"), std::nullopt).sourceKey(),
              QStringLiteral("bilibili:BV1xx411c7mD:2"));

    const WindowSource withPage = page("web", std::nullopt, std::nullopt);
    EXPECT_EQ(withPage.webPage(), (WebSourcePage{QStringLiteral("https://e.example/v"), QStringLiteral("Title")}));
    // A title without an address does not make a web page.
    EXPECT_FALSE(WindowSource::page("web", std::nullopt, std::nullopt, std::nullopt, QStringLiteral("T")).webPage());
    EXPECT_THROW(page("lp", std::nullopt, std::nullopt), WindowArgumentError);
}
