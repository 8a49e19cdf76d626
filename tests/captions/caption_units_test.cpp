// Caption units, character tests and weights over mixed Chinese, Japanese and Latin text.
#include "src/captions/caption_units.h"

#include "base/ecma_text.h"
#include "tests/captions/qstring_print.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

// The name serves twice: it is printed on failure and, with its odd characters replaced, becomes
// the suffix of the generated test's name. Two rows whose names differ only in spaces or
// punctuation would therefore collide.
struct UnitsCase {
    const char *name;
    QString text;
    QStringList units;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// UnitsCase. Without it a failing case would be shown as a dump of the struct's raw bytes.
void PrintTo(const UnitsCase &c, std::ostream *os)
{
    *os << c.name;
}

class CaptionUnitsTest : public ::testing::TestWithParam<UnitsCase> {};

TEST_P(CaptionUnitsTest, CutsTextIntoUnits)
{
    const UnitsCase &c = GetParam();
    EXPECT_EQ(captionUnits(c.text), c.units) << c.name;
    // Joined, the units are the text without its leading whitespace.
    EXPECT_EQ(c.units.join(QString()), ecma::trimmedLeft(c.text).toString()) << c.name;
}

// The rows pin where the spaces and marks between two words go. Leading whitespace is dropped,
// later whitespace stays at the end of the unit before it, closing marks join the unit before and
// opening marks the unit after. So "  Hello, big world!" gives "Hello, ", "big " and "world!".
INSTANTIATE_TEST_SUITE_P(
    Examples, CaptionUnitsTest,
    ::testing::Values(
        UnitsCase{"chinese clause", u"你好，世界。"_qs, {u"你"_qs, u"好，"_qs, u"世"_qs, u"界。"_qs}},
        UnitsCase{"corner brackets glue inward", u"「你好」"_qs, {u"「你"_qs, u"好」"_qs}},
        UnitsCase{
            "latin words keep their spaces", u"  Hello, big world!"_qs, {u"Hello, "_qs, u"big "_qs, u"world!"_qs}},
        UnitsCase{"punctuation after a space stands alone", u"wait - what"_qs, {u"wait "_qs, u"- "_qs, u"what"_qs}},
        UnitsCase{"opening parenthesis clings to the next word",
                  u"a (quiet) word"_qs,
                  {u"a "_qs, u"(quiet) "_qs, u"word"_qs}},
        UnitsCase{"latin inside chinese is one piece",
                  u"我用iPhone拍的"_qs,
                  {u"我"_qs, u"用"_qs, u"iPhone"_qs, u"拍"_qs, u"的"_qs}},
        UnitsCase{"japanese kana and a long vowel mark",
                  u"コーヒーを飲む。"_qs,
                  {u"コ"_qs, u"ー"_qs, u"ヒ"_qs, u"ー"_qs, u"を"_qs, u"飲"_qs, u"む。"_qs}},
        UnitsCase{"opening bracket after a space",
                  u"他说 《三体》很好"_qs,
                  {u"他"_qs, u"说 "_qs, u"《三"_qs, u"体》"_qs, u"很"_qs, u"好"_qs}},
        UnitsCase{"combining accent stays on its base", u"café\u0301 crème"_qs, {u"café\u0301 "_qs, u"crème"_qs}},
        UnitsCase{"combining mark on an ideograph", u"字\u0301好"_qs, {u"字\u0301"_qs, u"好"_qs}},
        UnitsCase{"emoji zwj family inside chinese", u"你👨\u200D👩\u200D👧好"_qs, {u"你👨\u200D👩\u200D👧"_qs, u"好"_qs}},
        UnitsCase{"skin tone modifier", u"好👍🏽了"_qs, {u"好👍🏽"_qs, u"了"_qs}},
        UnitsCase{"flag pair", u"去🇯🇵玩"_qs, {u"去🇯🇵"_qs, u"玩"_qs}},
        UnitsCase{"ideographic space is whitespace",
                  u"\u3000東京\u3000大阪"_qs,
                  {u"東"_qs, u"京\u3000"_qs, u"大"_qs, u"阪"_qs}},
        UnitsCase{"empty", QString(), {}}, UnitsCase{"only whitespace", u" \t\u00A0\u2028"_qs, {}}),
    [](const auto &info) {
        std::string name = info.param.name;
        // GoogleTest accepts only letters, digits and underscores in a parameter name, so "flag
        // pair" becomes "flag_pair". The cast to unsigned char matters because std::isalnum is
        // undefined for negative char values.
        for (char &ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

// Adds up the unit lengths and requires each running total to be one of the ends that
// captionGraphemeEnds reports, so a cut inside an accent, a joined emoji or a Thai vowel shows up
// as an offset that isn't in the list.
TEST(CaptionUnits, NeverSplitAGraphemeCluster)
{
    for (const QString &text : {u"e\u0301e\u0301e\u0301 ok"_qs, u"中\uFE0F文👩\u200D💻。"_qs, u"ก\u0E31ก\u0E31"_qs,
                                u"🏳\uFE0F\u200D🌈，彩虹"_qs}) {
        const std::vector<qsizetype> ends = captionGraphemeEnds(text);
        // Counted in UTF-16 code units from the start of the text. This holds only while the
        // sample texts have no leading whitespace: captionUnits drops it, and the totals would
        // then lag behind the ends.
        qsizetype offset = 0;
        for (const QString &unit : captionUnits(text)) {
            offset += unit.size();
            EXPECT_TRUE(std::binary_search(ends.begin(), ends.end(), offset)) << qPrintable(text) << " at " << offset;
        }
    }
}

TEST(CaptionUnits, GraphemesOfEmojiSequences)
{
    EXPECT_EQ(captionGraphemes(u"a👨\u200D👩\u200D👧b"_qs), (QStringList{u"a"_qs, u"👨\u200D👩\u200D👧"_qs, u"b"_qs}));
    // Four regional indicators in a row have to pair up from the left into two flags, not run
    // together into one cluster.
    EXPECT_EQ(captionGraphemes(u"🇯🇵🇫🇷"_qs), (QStringList{u"🇯🇵"_qs, u"🇫🇷"_qs}));
    EXPECT_EQ(captionGraphemes(u"\r\nx"_qs), (QStringList{u"\r\n"_qs, u"x"_qs}));
}

TEST(CaptionUnits, WeightCountsLettersInCodeUnits)
{
    // Spaces, punctuation and symbols weigh nothing: "Hello, world!" is 5 + 5 = 10, and "a + b = c
    // $5" keeps a, b, c and 5, so 4.
    struct Case {
        QString text;
        int weight;
    } cases[] = {
        {u"Hello, world!"_qs, 10},
        {u"你好，世界。"_qs, 4},
        {u"…!?"_qs, 1}, // nothing left: at least 1
        {QString(), 1},
        {u"𠀀a"_qs, 3}, // a supplementary ideograph counts two units
        {u"a + b = c $5"_qs, 4}, // symbols go, digits stay
    };
    for (const Case &c : cases)
        EXPECT_EQ(_weight(c.text), c.weight) << qPrintable(c.text);
}

TEST(CaptionUnits, CharacterTests)
{
    EXPECT_TRUE(captionHasIdeographic(u"abcー"_qs)); // the long vowel mark is Hiragana and Katakana
    EXPECT_TRUE(captionHasKana(u"ー"_qs));
    EXPECT_FALSE(captionHasKana(u"漢字"_qs));
    EXPECT_TRUE(captionHasIdeographic(u"々"_qs));
    EXPECT_TRUE(captionHiraganaStart(u"のに"_qs));
    EXPECT_FALSE(captionHiraganaStart(u"カナ"_qs));

    // The dollar sign counts as punctuation for this test, while captionWord leaves it on the edge
    // of a word.
    EXPECT_TRUE(captionPunctuationOnly(u"，。$"_qs));
    // Empty text is not punctuation only, so a caller can't take a true result for granted on
    // empty input.
    EXPECT_FALSE(captionPunctuationOnly(QString()));
    EXPECT_FALSE(captionPunctuationOnly(u"a."_qs));

    // The last character decides here: an ideograph before the bracket doesn't matter.
    EXPECT_TRUE(captionOpening(u"说「"_qs));
    EXPECT_TRUE(captionOpening(u"“"_qs));
    EXPECT_FALSE(captionOpening(u"」"_qs));

    // A clause end is still seen through closing quotes and brackets after the mark, as in
    // "no!\")". The samples are trimmed first, so nothing is shown here about trailing spaces.
    for (const QString &clause : {u"well, "_qs, u"是的。」"_qs, u"no!\")"_qs, u"so…"_qs, u"wait—"_qs, u"一、"_qs})
        EXPECT_TRUE(captionClause(clause.trimmed())) << qPrintable(clause);
    // A lone quote ends no clause, and neither does a comma that has text after it.
    for (const QString &open : {u"word"_qs, u"(a"_qs, u"\""_qs, u"，x"_qs})
        EXPECT_FALSE(captionClause(open)) << qPrintable(open);

    // Two straight quotes, two curly ones, two guillemets and one low quote make 7. The unpaired
    // low quote counts too.
    EXPECT_EQ(captionQuoteCount(u"\"a\" “b” «c» „d"_qs), 7);
    EXPECT_TRUE(captionCapital(u"Élan"_qs));
    EXPECT_FALSE(captionCapital(u"élan"_qs));
}

TEST(CaptionUnits, WordHelpers)
{
    EXPECT_EQ(captionWord(u" (Hello!) "_qs), u"Hello"_qs);
    // Unlike captionWord, this also lower-cases the result.
    EXPECT_EQ(captionBare(u"“The "_qs), u"the"_qs);
    EXPECT_EQ(captionLastWord(u"in the "_qs), u"the"_qs);
    EXPECT_EQ(captionWord(u"$5"_qs), u"$5"_qs); // symbols are not edge punctuation
    // The key is the part before the first hyphen or underscore, in lower case.
    EXPECT_EQ(captionLanguageKey(u"pt-BR"_qs), u"pt"_qs);
    EXPECT_EQ(captionLanguageKey(u"ZH_Hant"_qs), u"zh"_qs);
    EXPECT_EQ(captionLanguageKey(QString()), QString());
}

TEST(CaptionUnits, WordTables)
{
    // An assertion, not an expectation, because the next line dereferences the pointer.
    ASSERT_NE(captionTailWords(u"en"_qs), nullptr);
    EXPECT_TRUE(captionTailWords(u"en"_qs)->contains(u"i"_qs)); // stored lower-cased
    EXPECT_TRUE(captionTailWords(u"fr"_qs)->contains(u"d'"_qs));
    EXPECT_TRUE(captionHeadWords(u"ja"_qs)->contains(u"って"_qs));
    // A language without a table gives a null pointer, not an empty table, so callers have to
    // check before using it.
    EXPECT_EQ(captionHeadWords(u"en"_qs), nullptr);
    ASSERT_NE(captionConjunctionList(u"zh"_qs), nullptr);
    // Reading the first entry pins the order of the list as well as its content.
    EXPECT_EQ(captionConjunctionList(u"zh"_qs)->first(), u"但是"_qs);
    EXPECT_EQ(captionConjunctionList(u"ja"_qs), nullptr);
    EXPECT_EQ(captionConjunctionList(QString()), nullptr);
}

} // namespace
} // namespace vx
