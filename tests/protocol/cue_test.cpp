/*
 * Checks the life of a subtitle cue: read from and written to JSON, chosen for a playback time,
 * its text cleaned, and a track's language tag reduced to a normal form. The tests share no state,
 * so they can run in any order. Those for choosing a cue build shared cues with one helper and
 * compare pointers, so they tell which cue was chosen, not merely one with equal text. Cleaning
 * and language rules are mostly tables of input and expected output, where a new rule needs only a
 * new row.
 */
#include "protocol/cue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

using namespace vx;

namespace {

// The tables hold UTF-8 bytes, so they must be decoded as such. With the parenthesis this is a
// function call; without it, u8 before a quote would be the literal prefix.
QString u8(const char *text)
{
    return QString::fromUtf8(text);
}

// Every call makes a new object, so two cues with equal contents are still different pointers.
// Without a source the cue has no source text, which is not the same as an empty one.
CuePtr cue(double start, double end, const char *text, std::optional<const char *> source = std::nullopt)
{
    Cue c{start, end, u8(text), std::nullopt};
    if (source)
        c.sourceText = u8(*source);
    return std::make_shared<const Cue>(std::move(c));
}

} // namespace

// ---- JSON form -------------------------------------------------------------------------------

TEST(CueJson, ReadsIntegersAndRealsAsSecondsAndTreatsNullSourceAsNone)
{
    const Cue a = Cue::fromJson(nlohmann::json::parse(R"({"start": 1, "end": 2.5, "text": "hi"})"));
    EXPECT_DOUBLE_EQ(a.start, 1.0);
    EXPECT_DOUBLE_EQ(a.end, 2.5);
    EXPECT_EQ(a.text, u8("hi"));
    EXPECT_FALSE(a.sourceText);

    // Null is allowed for the source text alone; an empty text is a valid cue.
    const Cue b = Cue::fromJson(nlohmann::json::parse(R"({"start": 0, "end": 1, "text": "", "sourceText": null})"));
    EXPECT_FALSE(b.sourceText);

    // This input is an ordered_json with its members in another order: both JSON types are
    // accepted, and members are found by name.
    const Cue c = Cue::fromJson(
        nlohmann::ordered_json::parse(R"({"sourceText": "こんにちは", "text": "Hello", "end": 3, "start": 2})"));
    ASSERT_TRUE(c.sourceText);
    EXPECT_EQ(*c.sourceText, u8("こんにちは"));
}

TEST(CueJson, MalformedCuesAreRefused)
{
    // Three kinds of fault: not an object, a required member left out, and a member of the wrong
    // type. A boolean or a numeric string does not pass as a number.
    const char *cases[] = {
        R"([])",
        R"("cue")",
        R"({"end": 2, "text": "x"})",
        R"({"start": 1, "text": "x"})",
        R"({"start": 1, "end": 2})",
        R"({"start": "1", "end": 2, "text": "x"})",
        R"({"start": true, "end": 2, "text": "x"})",
        R"({"start": 1, "end": null, "text": "x"})",
        R"({"start": 1, "end": 2, "text": 5})",
        R"({"start": 1, "end": 2, "text": "x", "sourceText": 5})",
        R"({"start": 1, "end": 2, "text": "x", "sourceText": ["a"]})",
    };
    // Each text is valid JSON, so the parse succeeds and the exception comes from fromJson; a
    // parse error would have another type and fail the test.
    for (const char *text : cases)
        EXPECT_THROW(Cue::fromJson(nlohmann::json::parse(text)), MalformedCue) << text;
}

TEST(CueJson, WritesMembersInOrderAndRoundTrips)
{
    const Cue with{1, 2.5, u8("Hola"), u8("Hello")};
    // Times are doubles, so 1 is written as 1.0. The member order needs an ordered JSON object,
    // since plain nlohmann::json would sort the names and put end first.
    EXPECT_EQ(with.toJson().dump(), R"({"start":1.0,"end":2.5,"text":"Hola","sourceText":"Hello"})");
    EXPECT_EQ(Cue::fromJson(with.toJson()), with);

    const Cue without{0.25, 30, u8("x"), std::nullopt};
    // A missing source text leaves the member out; it is not written as null.
    EXPECT_EQ(without.toJson().dump(), R"({"start":0.25,"end":30.0,"text":"x"})");
    EXPECT_EQ(Cue::fromJson(without.toJson()), without);

    EXPECT_EQ(with.toString(), u8("Cue[1, 2.5) Hola"));
}

// ---- cueAt -----------------------------------------------------------------------------------

TEST(CueAt, StartIsInclusiveEndIsExclusive)
{
    // With the end left out, cues that touch never overlap: of [1, 2) and [2, 3), only the second
    // matches at 2.
    const CueList list{cue(1, 2, "Hello")};
    EXPECT_EQ(cueAt(list, {}, 1.0), list[0]);
    EXPECT_EQ(cueAt(list, {}, 1.999), list[0]);
    EXPECT_EQ(cueAt(list, {}, 2.0), nullptr);
    EXPECT_EQ(cueAt(list, {}, 0.999), nullptr);
}

TEST(CueAt, CueWithoutLettersOrDigitsShowsOnlyThroughItsSourceText)
{
    // The notes have no letter or digit, but the source text does, so the first cue counts and
    // wins by its place in the list. Without a source it is passed over and the search goes on to
    // the later cue.
    const CuePtr music = cue(0, 5, "♪ ♪ ~", "la la land");
    const CuePtr bareMusic = cue(0, 5, "♪ ♪ ~");
    const CuePtr later = cue(1, 4, "Words");
    EXPECT_EQ(cueAt({music, later}, {}, 2), music);
    EXPECT_EQ(cueAt({bareMusic, later}, {}, 2), later);
    EXPECT_EQ(cueAt({bareMusic}, {}, 2), nullptr);
}

TEST(CueAt, ListOrderWinsOverStartTimeAndFirstListOverSecond)
{
    // At 2 both cues are active. The one listed first wins although it starts at 1.5 and the other
    // at 1.
    const CuePtr startsLater = cue(1.5, 3, "first in list");
    const CuePtr startsEarlier = cue(1, 3, "second in list");
    EXPECT_EQ(cueAt({startsLater, startsEarlier}, {}, 2), startsLater);

    const CuePtr next = cue(1, 3, "next window");
    EXPECT_EQ(cueAt({startsEarlier}, {next}, 2), startsEarlier);
    EXPECT_EQ(cueAt({cue(5, 6, "elsewhere")}, {next}, 2), next);
    // A null entry in a list is skipped and does not end the search.
    EXPECT_EQ(cueAt({nullptr}, {next}, 2), next);
}

TEST(CueAt, ContentMeansAnyUnicodeLetterOrNumber)
{
    struct Case {
        const char *text;
        bool shown;
    } cases[] = {
        {"123", true},      {"日本語", true}, {"Ünïcødé", true}, {"٣", true},
        {"𝐀", true}, // a letter outside the basic plane
        {"Ⅻ", true}, // a letter-like number
        {"?!… — ♪", false}, {"   ", false},   {"😀🎵", false},     {"", false},
    };
    // Each cue runs from 0 to 1 and is asked for at 0.5, so time always matches and only the
    // content decides.
    for (const Case &c : cases)
        EXPECT_EQ(cueAt({cue(0, 1, c.text)}, {}, 0.5) != nullptr, c.shown) << c.text;
}

TEST(CueAt, NonNumbersMatchNothing)
{
    // Ordered comparisons with NaN are false, so a check that merely skips a cue when the time is
    // before its start or past its end would let these through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const CuePtr good = cue(0, 10, "ok");
    EXPECT_EQ(cueAt({good}, {}, nan), nullptr);
    EXPECT_EQ(cueAt({cue(nan, 10, "x"), cue(0, nan, "y"), good}, {}, 5), good);
}

// ---- cleanCueText ----------------------------------------------------------------------------

TEST(CleanCueText, Table)
{
    // The rows also fix the order of steps. In the &amp;lt; row, tags are removed first, then
    // &amp; becomes &, giving &lt;b&gt;, and then <b>, which stays. &amp;nbsp; ends as &nbsp;
    // because that entity is decoded before &amp;.
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"{\\an8}Hello\\NWorld", "Hello World"},
        {"<i>Hi</i>&nbsp;there", "Hi there"},
        {"A\r\nB", "A B"},
        {"A\rB\nC", "A B C"},
        {"<00:00:01.500>Go", "Go"},
        {"<00:00:01.50>Go", "<00:00:01.50>Go"}, // not a time tag, and "<0" opens no markup tag
        {"Tom &AMP; Jerry", "Tom & Jerry"},
        {"&amp;lt;b&amp;gt;", "<b>"}, // decoded once, in order: the result is text, not a tag
        {"&amp;nbsp;", "&nbsp;"},
        {"&NbSp;&Lt;&gT;", "<>"},
        {"a\\hb\\Hc\\nd", "a b c d"},
        {"{no backslash}", "{no backslash}"},
        {"{\\b1}bold{\\b0} and {\\i1 open", "bold and {\\i1 open"},
        {"<font color=\"red\">red</font>", "red"},
        {"5 < 6 > 4", "5 < 6 > 4"},
        {"<b", "<b"},
        {"x\x01y\x1Fz\x7F", "x y z\x7F"},
        {"tab\there", "tab here"},
        {"  lots \n\n of \t space  ", "lots of space"},
        // Script-engine white space: NBSP, line and paragraph separators, BOM, ideographic space.
        {"a\u00A0\u2028\u2029\uFEFFb\u3000c", "a b c"},
        // Not white space there: NEL and the zero-width space survive.
        {"a\u0085b\u200Bc", "a\u0085b\u200Bc"},
        {" \n\t ", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cleanCueText(u8(c.in)), u8(c.out)) << c.in;
}

TEST(CleanCueText, CutsAt2000UnitsButNeverSplitsASurrogatePair)
{
    EXPECT_EQ(cleanCueText(QString(2500, u'a')), QString(2000, u'a'));
    EXPECT_EQ(cleanCueText(QString(2000, u'a')), QString(2000, u'a'));

    const QString emoji = u8("😀");
    ASSERT_EQ(emoji.size(), 2);
    // The emoji takes units 2000 and 2001, so a cut at 2000 would keep half of it; the whole pair
    // goes and 1999 units remain.
    const QString straddling = QString(1999, u'a') + emoji + u'b';
    EXPECT_EQ(cleanCueText(straddling), QString(1999, u'a'));

    // Here the pair ends exactly at unit 2000 and is kept; only the b is cut.
    const QString fits = QString(1998, u'a') + emoji + u'b';
    EXPECT_EQ(cleanCueText(fits), QString(1998, u'a') + emoji);
}

TEST(CleanCueText, UnclosedOpenersStayLinear)
{
    // With no closing brace or bracket anywhere, a backtracking matcher would rescan to the end
    // from every opener; this input must come back unchanged and promptly.
    QString braces;
    QString tags;
    // Each string gets 200000 units. Scanning to the end from each of 100000 openers would take
    // about 10^10 steps.
    for (int i = 0; i < 100000; ++i) {
        braces += u8("{\\");
        tags += u8("<a");
    }
    EXPECT_EQ(cleanCueText(braces).size(), 2000);
    EXPECT_EQ(cleanCueText(tags), tags.left(2000));
}

// ---- normalizeTrackLanguage ------------------------------------------------------------------

TEST(NormalizeTrackLanguage, Table)
{
    // Spaces are trimmed, case is lowered and an underscore becomes a hyphen. A three-letter code
    // with a two-letter form is replaced and loses its subtags, so eng-US gives en, while pt-BR
    // keeps its region. Later subtags may hold digits, but one of a single character or of nine
    // makes the whole tag invalid.
    struct Case {
        std::optional<const char *> in;
        std::optional<const char *> out;
    } cases[] = {
        {" EN_us ", "en-us"},
        {"eng", "en"},
        {"eng-US", "en"},
        {"fre_CA", "fr"},
        {"ger", "de"},
        {"pt-BR", "pt-br"},
        {"zh-Hans", "zh-hans"},
        {"chi", "zh"},
        {"cmn-Hant-TW", "zh"},
        {"de-1996", "de-1996"},
        {"\u00A0ja\u00A0", "ja"},
        {"gsw", "gsw"},
        {"und", std::nullopt},
        {"UND", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"english", std::nullopt},
        {"e", std::nullopt},
        {"12", std::nullopt},
        {"en-", std::nullopt},
        {"en--us", std::nullopt},
        {"en-u", std::nullopt},
        {"en-abcdefghi", std::nullopt},
        {"e1", std::nullopt},
        {"日本", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        const std::optional<QString> in = c.in ? std::optional(u8(*c.in)) : std::nullopt;
        const std::optional<QString> want = c.out ? std::optional(u8(*c.out)) : std::nullopt;
        EXPECT_EQ(normalizeTrackLanguage(in), want) << (c.in ? *c.in : "<none>");
    }
}
