// Break ranks between caption units and the three passes of the two-row choice.
#include "src/captions/caption_breaks.h"

#include "src/captions/caption_units.h"
#include "tests/captions/qstring_print.h"

#include <gtest/gtest.h>

#include <map>

namespace vx {
namespace {

int rankOf(const QString &text, int i, const QString &lang)
{
    const QStringList units = captionUnits(text);
    return captionBreakRank(units, i, captionConjunctionSet(captionLanguageKey(lang)), lang);
}

TEST(CaptionBreakRank, Examples)
{
    struct Case {
        const char *why;
        QString lang;
        QString text;
        int i;
        int rank;
    } cases[] = {
        {"after a comma", u"en"_qs, u"Well, I think so"_qs, 1, 0},
        {"comma inside an open quotation", u"en"_qs, u"\"Well, I think so"_qs, 1, 2},
        {"clause mark before a closing quote, quotes balanced", u"zh"_qs, u"他说：“好。”然后走了"_qs, 3, 0},
        {"clause inside an open quotation falls to the conjunction", u"zh"_qs, u"他说：“好，然后走了”"_qs, 3, 1},
        {"first row ending in 'to'", u"en"_qs, u"we go to the park"_qs, 3, 3},
        {"first row ending in 'the'", u"en"_qs, u"we go to the park"_qs, 4, 3},
        {"before 'because'", u"en-GB"_qs, u"I stayed because it rained"_qs, 2, 1},
        {"ordinary English break", u"en"_qs, u"I stayed home today"_qs, 3, 2},
        {"between two capitalised words", u"en"_qs, u"I love New York"_qs, 3, 3},
        {"capitalised pair right after the first unit", u"en"_qs, u"New York is big"_qs, 1, 2},
        {"Chinese row starting with 的", u"zh-CN"_qs, u"我们的朋友"_qs, 2, 3},
        {"Chinese row ending with 这个", u"zh"_qs, u"我喜欢这个地方"_qs, 5, 3},
        {"Chinese row ending with 这", u"zh"_qs, u"我喜欢这个地方"_qs, 4, 3},
        {"before the conjunction 因为", u"zh"_qs, u"我没去因为下雨"_qs, 3, 1},
        {"Chinese ordinary break", u"zh"_qs, u"我没去看电影"_qs, 3, 2},
        {"Japanese before hiragana", u"ja"_qs, u"東京から来た"_qs, 2, 3},
        {"Japanese before kanji: no conjunction list", u"ja"_qs, u"東京から来た"_qs, 4, 2},
        {"kana in the text without a language", QString(), u"カメラを買った"_qs, 3, 3},
        {"no language at all", QString(), u"plain words here"_qs, 1, 2},
        {"German row ending in an article", u"de"_qs, u"Ich sehe den Hund"_qs, 3, 3},
        {"Turkish row starting with a postposition", u"tr"_qs, u"senin için geldim"_qs, 1, 3},
        {"before the first unit", u"en"_qs, u"hello there"_qs, 0, 2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(rankOf(c.text, c.i, c.lang), c.rank) << c.why;
}

// Rows measured by their length in characters; a row fits up to `limit` characters.
struct LengthMeasure {
    int limit = 1000;
    CaptionFitsRow fits() const
    {
        return [limit = limit](const QString &s) { return s.size() <= limit; };
    }
    static double width(const QString &s) { return double(s.size()); }
};

CaptionRank ranks(std::map<int, int> table)
{
    return [table](int i) {
        const auto it = table.find(i);
        return it == table.end() ? int(kBreakOrdinary) : it->second;
    };
}

TEST(ChooseTwoRowBreak, PassOneSkipsAGoodBreakWithTooWideAFirstRow)
{
    // Cut 2 is a conjunction break whose first row is 13 wide over 10 (1.3, above 1.25); cut 1 is
    // ordinary with 9 over 14 (0.64), which pass 2 takes.
    const QStringList units{u"aaaaaaaaa "_qs, u"bbb "_qs, u"cccccccccc"_qs};
    const auto rows = chooseTwoRowBreak(units, LengthMeasure{}.fits(), LengthMeasure::width, ranks({{2, 1}}));
    ASSERT_TRUE(rows);
    EXPECT_EQ((*rows)[0], u"aaaaaaaaa"_qs);
    EXPECT_EQ((*rows)[1], u"bbb cccccccccc"_qs);

    // At 13 over 11 (1.18) the conjunction break is taken.
    const QStringList closer{u"aaaaaaaaa "_qs, u"bbb "_qs, u"ccccccccccc"_qs};
    const auto taken = chooseTwoRowBreak(closer, LengthMeasure{}.fits(), LengthMeasure::width, ranks({{2, 1}}));
    ASSERT_TRUE(taken);
    EXPECT_EQ((*taken)[0], u"aaaaaaaaa bbb"_qs);
}

TEST(ChooseTwoRowBreak, PassOnePrefersANarrowerFirstRowOverABetterLevel)
{
    const QStringList units{u"aaaa "_qs, u"bbbb "_qs, u"c "_qs, u"ddddddddd"_qs};
    // cut 1: 4 / 16 (0.25, out); cut 2: 9 / 11 (level 1); cut 3: 11 / 9 (level 0).
    const auto rows = chooseTwoRowBreak(units, LengthMeasure{}.fits(), LengthMeasure::width, ranks({{2, 1}, {3, 0}}));
    ASSERT_TRUE(rows);
    EXPECT_EQ((*rows)[0], u"aaaa bbbb"_qs);
}

TEST(ChooseTwoRowBreak, PassOneTakesTheWidestFirstRowNotWiderThanTheSecond)
{
    // Two clause breaks, both with the first row not the wider: 4 over 8 and 6 over 6.
    const QStringList units{u"aaaa "_qs, u"b "_qs, u"cccccc"_qs};
    const auto rows = chooseTwoRowBreak(units, LengthMeasure{}.fits(), LengthMeasure::width, ranks({{1, 0}, {2, 0}}));
    ASSERT_TRUE(rows);
    EXPECT_EQ((*rows)[0], u"aaaa b"_qs);
    EXPECT_EQ((*rows)[1], u"cccccc"_qs);
}

TEST(ChooseTwoRowBreak, PassTwoTakesTheWidestOrdinaryFirstRowWithinSixtyPercent)
{
    const QStringList units{u"aaa "_qs, u"bbb "_qs, u"ccc "_qs, u"ddddddddddddddd"_qs};
    // cut 1: 3 / 27; cut 2: 7 / 23 (0.30); cut 3: 11 / 15 (0.73): all ordinary; 3 wins.
    const auto rows = chooseTwoRowBreak(units, LengthMeasure{}.fits(), LengthMeasure::width, ranks({}));
    ASSERT_TRUE(rows);
    EXPECT_EQ((*rows)[0], u"aaa bbb ccc"_qs);
    EXPECT_EQ((*rows)[1], u"ddddddddddddddd"_qs);
}

TEST(ChooseTwoRowBreak, PassThreeTakesTheMostEvenSplit)
{
    // Every first row is wider than its second and no break is good: the most even split wins,
    // with the lower level and then the lower cut breaking ties.
    const QStringList units{u"aaaaaaaaaaaa "_qs, u"bbbb "_qs, u"cc"_qs};
    // cut 1: 12 / 7; cut 2: 17 / 2.
    const auto rows = chooseTwoRowBreak(units, LengthMeasure{}.fits(), LengthMeasure::width, ranks({}));
    ASSERT_TRUE(rows);
    EXPECT_EQ((*rows)[0], u"aaaaaaaaaaaa"_qs);

    const QStringList tie{u"aaa "_qs, u"bbb "_qs, u"ccc"_qs};
    // cut 1: 3 / 7 (0.43, out of pass 2); cut 2: 7 / 3 — equal difference; level decides.
    const auto byLevel = chooseTwoRowBreak(tie, LengthMeasure{}.fits(), LengthMeasure::width, ranks({{1, 2}, {2, 1}}));
    ASSERT_TRUE(byLevel);
    EXPECT_EQ((*byLevel)[0], u"aaa bbb"_qs);
    const auto byCut = chooseTwoRowBreak(tie, LengthMeasure{}.fits(), LengthMeasure::width, ranks({}));
    ASSERT_TRUE(byCut);
    EXPECT_EQ((*byCut)[0], u"aaa"_qs);
}

TEST(ChooseTwoRowBreak, NoneWhenEveryBreakIsForbiddenOrTooWide)
{
    const QStringList units{u"aaaa "_qs, u"bbbb "_qs, u"cccc"_qs};
    EXPECT_FALSE(chooseTwoRowBreak(units, LengthMeasure{}.fits(), LengthMeasure::width, ranks({{1, 3}, {2, 3}})));
    // Rows of 9 do not fit 6; rows of 4 and 9 neither.
    EXPECT_FALSE(chooseTwoRowBreak(units, LengthMeasure{6}.fits(), LengthMeasure::width, ranks({})));
    EXPECT_FALSE(chooseTwoRowBreak(QStringList{u"solo"_qs}, LengthMeasure{}.fits(), LengthMeasure::width, ranks({})));
}

TEST(BalanceTwoRows, UsesTheLanguageRanks)
{
    // English: the break before "because" (rank 1, first row 0.56 of the second) beats the more
    // even ordinary breaks.
    const QStringList english = captionUnits(u"We stayed home because it rained all day"_qs);
    const auto en = balanceTwoRows(english, LengthMeasure{30}.fits(), LengthMeasure::width, u"en"_qs);
    ASSERT_TRUE(en);
    EXPECT_EQ((*en)[0], u"We stayed home"_qs);
    EXPECT_EQ((*en)[1], u"because it rained all day"_qs);

    // Chinese: the clause end wins even with the wider first row.
    const QStringList clause = captionUnits(u"我很喜欢那部电影，我已经看了很多遍"_qs);
    const auto zh = balanceTwoRows(clause, LengthMeasure{12}.fits(), LengthMeasure::width, u"zh"_qs);
    ASSERT_TRUE(zh);
    EXPECT_EQ((*zh)[0], u"我很喜欢那部电影，"_qs);
    EXPECT_EQ((*zh)[1], u"我已经看了很多遍"_qs);

    // The Chinese lists forbid every break but the last here (after 这 and 是, before 们, around
    // 的); without a language, pass 2 takes 3 over 4.
    const QStringList home = captionUnits(u"这是我们的新家"_qs);
    const auto ranked = balanceTwoRows(home, LengthMeasure{10}.fits(), LengthMeasure::width, u"zh-Hans"_qs);
    ASSERT_TRUE(ranked);
    EXPECT_EQ((*ranked)[0], u"这是我们的新"_qs);
    const auto plain = balanceTwoRows(home, LengthMeasure{10}.fits(), LengthMeasure::width, QString());
    ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)[0], u"这是我"_qs);
}

} // namespace
} // namespace vx
