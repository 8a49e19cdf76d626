// Rows of a line with orphan repair, and the timed pages of long cues.
#include "src/captions/caption_screens.h"

#include "src/captions/caption_units.h"
#include "tests/captions/qstring_print.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vx {
namespace {

CaptionFitsRow upTo(int chars)
{
    return [chars](const QString &s) { return s.size() <= chars; };
}

TEST(WrapAvoidingOrphan, Rows)
{
    struct Case {
        const char *why;
        QString text;
        int limit;
        QStringList rows;
    } cases[] = {
        {"four units and an orphan: the last unit moves down", u"aa bb cc dd ee"_qs, 11, {u"aa bb cc"_qs, u"dd ee"_qs}},
        {"three units in the row before: nothing moves", u"aa bb cc dd"_qs, 8, {u"aa bb cc"_qs, u"dd"_qs}},
        {"the moved unit would not fit", u"aa bb cc dd eeeeeeeeee"_qs, 11, {u"aa bb cc dd"_qs, u"eeeeeeeeee"_qs}},
        {"a unit wider than a row stays whole", u"a verylongword b"_qs, 5, {u"a"_qs, u"verylongword"_qs, u"b"_qs}},
        {"moves continue while the last row is short", u"a b c d e f g h"_qs, 13, {u"a b c d e"_qs, u"f g h"_qs}},
        {"everything fits", u"one row"_qs, 40, {u"one row"_qs}},
        {"nothing", u"   "_qs, 40, {}},
        {"chinese", u"我们明天去北京看长城"_qs, 8, {u"我们明天去北京"_qs, u"看长城"_qs}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(wrapAvoidingOrphan(captionUnits(c.text), upTo(c.limit)), c.rows) << c.why;
}

// Twelve words of five letters: weight 5 each, W = 60, no clause marks, no language.
QString twelveWords()
{
    QStringList words;
    for (char letter = 'a'; letter < 'a' + 12; ++letter)
        words << QString(5, QChar(letter));
    return words.join(u' ');
}

// Rows as the plate would take them if 13 weight units filled a row.
CaptionRowCounter rowsOfWeight(int perRow)
{
    return [perRow](const QString &s) { return int(std::ceil(_weight(s) / double(perRow))); };
}

QStringList textsOf(const std::vector<Cue> &pages)
{
    QStringList out;
    for (const Cue &p : pages)
        out << p.text;
    return out;
}

TEST(CaptionScreens, WorkedSearchCutsIntoThreeEvenPages)
{
    // R = 5, so three pages are tried first; targets 20 and 40 with tolerance 7 give the cuts 4
    // and 8, and the path 0, 4, 8, 12 costs 0.08.
    const Cue cue{10, 16, twelveWords(), std::nullopt};
    const auto pages = captionScreens(cue, QString(), rowsOfWeight(13), cue.text);
    ASSERT_TRUE(pages);
    EXPECT_EQ(
        textsOf(*pages),
        (QStringList{u"aaaaa bbbbb ccccc ddddd"_qs, u"eeeee fffff ggggg hhhhh"_qs, u"iiiii jjjjj kkkkk lllll"_qs}));
    ASSERT_EQ(pages->size(), 3u);
    EXPECT_DOUBLE_EQ((*pages)[0].start, 10);
    EXPECT_DOUBLE_EQ((*pages)[0].end, 12);
    EXPECT_DOUBLE_EQ((*pages)[1].start, 12);
    EXPECT_DOUBLE_EQ((*pages)[1].end, 14);
    EXPECT_DOUBLE_EQ((*pages)[2].end, 16);
    for (const Cue &p : *pages)
        EXPECT_FALSE(p.sourceText);
}

TEST(CaptionScreens, ShortCueFallsBackToSequentialPages)
{
    // Over 3 s the searched pages would last 1 s each, so the cue is paged greedily: five words
    // (weight 25) fill two rows of 13.
    const Cue cue{0, 3, twelveWords(), std::nullopt};
    const auto pages = captionScreens(cue, QString(), rowsOfWeight(13), cue.text);
    ASSERT_TRUE(pages);
    EXPECT_EQ(
        textsOf(*pages),
        (QStringList{u"aaaaa bbbbb ccccc ddddd eeeee"_qs, u"fffff ggggg hhhhh iiiii jjjjj"_qs, u"kkkkk lllll"_qs}));
    EXPECT_DOUBLE_EQ((*pages)[0].end, 1.25);
    EXPECT_DOUBLE_EQ((*pages)[1].end, 2.5);
    EXPECT_DOUBLE_EQ((*pages)[2].end, 3); // the last page always ends at the cue's end
}

TEST(CaptionScreens, AClauseEndPullsTheCut)
{
    QString text = twelveWords();
    text.insert(5 * 6 - 1, u','); // "eeeee," ends a clause: a free cut at 5
    const Cue cue{0, 30, text, std::nullopt};
    const auto pages = captionScreens(cue, QString(), rowsOfWeight(13), text);
    ASSERT_TRUE(pages);
    EXPECT_EQ(textsOf(*pages).first(), u"aaaaa bbbbb ccccc ddddd eeeee,"_qs);
    EXPECT_EQ(pages->size(), 3u);
}

TEST(CaptionScreens, NineRowsGoStraightToSequentialPages)
{
    QStringList words;
    for (int i = 0; i < 45; ++i)
        words << u"abcde"_qs;
    const Cue cue{0, 100, words.join(u' '), std::nullopt};
    const auto pages = captionScreens(cue, u"en"_qs, rowsOfWeight(25), cue.text); // R = 9
    ASSERT_TRUE(pages);
    ASSERT_EQ(pages->size(), 5u); // ten words a page; the search never makes more than four
    EXPECT_EQ((*pages)[4].text, words.mid(40).join(u' '));
}

TEST(CaptionScreens, NoPages)
{
    const CaptionRowCounter rows = rowsOfWeight(13);
    const QString text = twelveWords();
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(captionScreens(Cue{0, 6, text, {}}, QString(), rowsOfWeight(30), text)) << "fits two rows";
    EXPECT_FALSE(captionScreens(Cue{0, 6, u" "_qs, {}}, QString(), rows, u" \n "_qs)) << "empty text";
    EXPECT_FALSE(captionScreens(Cue{0, inf, text, {}}, QString(), rows, text)) << "endless";
    EXPECT_FALSE(captionScreens(Cue{nan, 6, text, {}}, QString(), rows, text)) << "no start";
    EXPECT_FALSE(captionScreens(Cue{6, 6, text, {}}, QString(), rows, text)) << "no length";
    EXPECT_FALSE(captionScreens(Cue{0, 0, text, {}}, QString(), rows, text)) << "preview cue";
}

TEST(CaptionScreens, SequentialPagesSplitAnOverlongUnitIntoGraphemes)
{
    const CaptionFitsPage tenChars = [](const QString &s) { return s.size() <= 10; };
    const QStringList pages = _sequentialPages(captionUnits(u"ab abcdefghijklmnopqrstu cd"_qs), tenChars);
    EXPECT_EQ(pages, (QStringList{u"ab"_qs, u"abcdefghij"_qs, u"klmnopqrst"_qs, u"u cd"_qs}));

    // A family emoji is one grapheme of eight code units and is never cut.
    const QStringList emoji = _sequentialPages(QStringList{u"xxxxxxxx👨\u200D👩\u200D👧"_qs}, tenChars);
    EXPECT_EQ(emoji, (QStringList{u"xxxxxxxx"_qs, u"👨\u200D👩\u200D👧"_qs}));
}

TEST(CaptionScreens, AGraphemeThatCannotFitIsAStateError)
{
    const CaptionFitsPage noX = [](const QString &s) { return !s.contains(u'X'); };
    try {
        _sequentialPages(QStringList{u"abXcd"_qs}, noX);
        FAIL() << "expected CaptionGeometryError";
    } catch (const CaptionGeometryError &error) {
        EXPECT_STREQ(error.what(), "Caption grapheme exceeds the available two-line geometry");
    }
}

TEST(CaptionScreens, TimedPagesShareTheCueByWeight)
{
    const Cue cue{2, 5, QString(), std::nullopt};
    const std::vector<Cue> pages = _timedPages(cue, {u"aaaa"_qs, u"bb, "_qs, u"…"_qs});
    ASSERT_EQ(pages.size(), 3u);
    // Weights 4, 2 and 1 (at least 1) over 3 s.
    EXPECT_DOUBLE_EQ(pages[0].start, 2);
    EXPECT_NEAR(pages[0].end, 2 + 4 * 3.0 / 7, 1e-12);
    EXPECT_DOUBLE_EQ(pages[1].start, pages[0].end);
    EXPECT_NEAR(pages[1].end, 2 + 6 * 3.0 / 7, 1e-12);
    EXPECT_EQ(pages[2].end, 5);
}

} // namespace
} // namespace vx
