/*
 * Tests how lists of timed cues become track material: they are checked and sorted, cut to one
 * window, and given an id derived from their content. Most cases feed small hand-made lists and
 * compare either the resulting cues or the failure code that is caught on the way. The id tests
 * spell out the exact text that gets hashed, so a change in field order, escaping, number form or
 * cue order shows up as a different digest. The last test covers the JSON string escapes that such
 * hashed text contains.
 */
#include "base/ecma_text.h"
#include "src/media/track_material.h"
#include "tests/media/media_test_util.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace vx {
namespace {

using test::failureCode;

std::string sha256(const QByteArray &text)
{
    return QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex().toStdString();
}

// Cue i runs from i * stepMs to i * stepMs + lengthMs, so spaced(3, 200, 50) gives 0-50, 200-250
// and 400-450. Cues overlap as soon as lengthMs exceeds stepMs.
std::vector<TimedText> spaced(int count, int64_t stepMs, int64_t lengthMs, const QString &text = QStringLiteral("line"))
{
    std::vector<TimedText> cues;
    for (int i = 0; i < count; ++i)
        cues.push_back({i * stepMs, i * stepMs + lengthMs, text});
    return cues;
}

// Keeps only the failure code and drops the sorted cues; the tests expect "(no failure)" when
// nothing is thrown.
std::string checkCode(const std::vector<TimedText> &cues, double duration)
{
    return failureCode([&] { checkedTrackCues(cues, duration); });
}

TEST(CheckedTrackCues, SortsByStartThenEndAndKeepsInputOrderForTies)
{
    // "b" and " b2 " tie on both times, so they must stay in input order, while "a" goes ahead of
    // them because it ends at 2000.
    const std::vector<TimedText> cues{{5000, 6000, "c"}, {1000, 3000, "b"}, {1000, 2000, "a"}, {1000, 3000, " b2 "}};
    const auto sorted = checkedTrackCues(cues, 10);
    ASSERT_EQ(sorted.size(), 4u);
    EXPECT_EQ(sorted[0].text, "a");
    EXPECT_EQ(sorted[1].text, "b");
    EXPECT_EQ(sorted[2].text, " b2 "); // white space kept
    EXPECT_EQ(sorted[3].text, "c");
}

TEST(CheckedTrackCues, RefusesTracksAndCuesOutsideTheLimits)
{
    const QString t2000(2000, u'x');
    // Limits come in pairs, the last accepted value beside the first refused one. Cues 200 ms
    // apart put 150 in each 30-second window and end near 4000 s, so neither the window budget nor
    // the duration of 4100 s disturbs the count limit. In the fractional case 10.3455 s + 2 s is
    // 12345.5 ms, and an end at 12346 must still pass.
    const struct {
        const char *name;
        std::vector<TimedText> cues;
        double duration;
        const char *code;
    } cases[] = {
        {"no cues", {}, 10, "track_unavailable"},
        {"20000 cues", spaced(20000, 200, 50), 4100, "(no failure)"},
        {"20001 cues", spaced(20001, 200, 50), 4100, "track_unavailable"},
        {"duration 0", {{0, 1000, "a"}}, 0, "track_unavailable"},
        {"duration below 0", {{0, 1000, "a"}}, -1, "track_unavailable"},
        {"duration NaN", {{0, 1000, "a"}}, std::nan(""), "track_unavailable"},
        {"duration infinite", {{0, 1000, "a"}}, INFINITY, "track_unavailable"},
        {"start below 0", {{-1, 1000, "a"}}, 10, "track_unavailable"},
        {"end equals start", {{1000, 1000, "a"}}, 10, "track_unavailable"},
        {"end at duration + 2 s", {{0, 12000, "a"}}, 10, "(no failure)"},
        {"end 1 ms later", {{0, 12001, "a"}}, 10, "track_unavailable"},
        {"end at fractional duration + 2 s", {{0, 12346, "a"}}, 10.3455, "(no failure)"},
        {"2000 units", {{0, 1000, t2000}}, 10, "(no failure)"},
        {"2001 units with trailing blank", {{0, 1000, t2000 + u' '}}, 10, "track_unavailable"},
        {"spaces only", {{0, 1000, QStringLiteral(" \t\u00a0\u3000")}}, 10, "track_unavailable"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(checkCode(c.cues, c.duration), c.code) << c.name;
}

TEST(CheckedTrackCues, CountsEachCueInEveryWindowItTouches)
{
    // 199 short cues fill window 1 up to one below its limit.
    std::vector<TimedText> base = spaced(199, 100, 50);
    // Moves the cues to 30000-49850 ms, wholly inside window 1, which covers 30 s to 60 s.
    for (auto &cue : base) {
        cue.startMs += 30000;
        cue.endMs += 30000;
    }
    // Works on a copy, so each case starts again from the same 199 cues.
    auto with = [&](TimedText extra) {
        auto cues = base;
        cues.push_back(extra);
        return cues;
    };
    EXPECT_EQ(checkCode(with({29500, 31000, "x"}), 120), "(no failure)") << "200th cue of window 1";
    // Both extra cues start in window 0 and reach past 30 s, so window 1 holds 199 + 2 = 201 while
    // window 0 holds two.
    auto two = with({29500, 31000, "x"});
    two.push_back({29000, 30500, "y"});
    EXPECT_EQ(checkCode(two, 120), "track_budget") << "201st cue touching window 1";
    // A cue's end is exclusive: stopping at 30000 ms does not touch the window that begins there,
    // which keeps its 199 cues.
    auto endsAt30 = with({29000, 30000, "x"});
    endsAt30.push_back({28000, 30000, "y"});
    EXPECT_EQ(checkCode(endsAt30, 120), "(no failure)") << "ends at 30.000 s: window 0 only";
}

TEST(CheckedTrackCues, LimitsTheTextOfOneWindow)
{
    const QString t1000(1000, u'a');
    std::vector<TimedText> cues = spaced(10, 2000, 1000, t1000); // 10000 units in window 0
    EXPECT_EQ(checkCode(cues, 60), "(no failure)");
    // One more character makes 10001 units. Only 1 ms of this cue lies in window 0, yet its text
    // counts there in full.
    cues.push_back({29999, 30500, QStringLiteral("b")});
    EXPECT_EQ(checkCode(cues, 60), "track_budget");
}

TEST(CheckedTrackCues, CuesPastTheLastWindowCountNowhereButMustEndInTime)
{
    // 60.5 s: two windows; the half second after 60 s has none of its own.
    std::vector<TimedText> cues = spaced(300, 1, 100);
    // All 300 cues now lie between 60100 and 60499 ms, more than the 200 one window may hold, so
    // they pass only if no window counts them.
    for (auto &cue : cues) {
        cue.startMs += 60100;
        cue.endMs += 60100;
    }
    EXPECT_EQ(checkCode(cues, 60.5), "(no failure)");
    // The end limit is 60.5 s + 2 s = 62500 ms, and this cue is 1 ms over it.
    cues.push_back({60200, 62501, "late"});
    EXPECT_EQ(checkCode(cues, 60.5), "track_unavailable");
}

TEST(CheckedTrackCues, OneCueOverAClaimedHugeDurationIsCheckedAtOnce)
{
    // A container that claims a billion hours: a cue spanning it all must not walk every window.
    const double duration = 3.6e12;
    // The product is 3.6e15 ms, which a double holds exactly and int64_t easily, so the cast loses
    // nothing. At 30 s each that would be 1.2e11 windows.
    const std::vector<TimedText> cues{{0, int64_t(duration * 1000), "long"}, {5000, 6000, "short"}};
    EXPECT_EQ(checkedTrackCues(cues, duration).size(), 2u);
    // The 200 short cues and the one spanning everything meet in window 0, which makes 201. The
    // spanning cue comes last in the input though it starts at 0, so the count must not depend on
    // input order.
    std::vector<TimedText> crowded = spaced(200, 1, 1000);
    crowded.push_back({int64_t(1e15) - 1, int64_t(1e15), "x"});
    crowded.push_back({0, int64_t(1e15), "spans all"});
    EXPECT_EQ(checkCode(crowded, duration), "track_budget");
}

TEST(TrackMaterialWindow, ClipsOverlappingCuesToTheWindow)
{
    TrackMaterial material;
    // The list is filled in directly, without checkedTrackCues, and its last cue is out of start
    // order and ends before the window.
    material.cues = {{29500, 31000, "a"}, {31000, 32000, "b"}, {59000, 61000, "c"}, {61000, 62000, "d"}, {10, 20, "e"}};
    const WindowRange range = windowRange(1, 75.4567);
    const auto cues = material.window(range);
    ASSERT_EQ(cues.size(), 3u);
    // Window cues carry seconds, while the material stores milliseconds. "a" loses the half second
    // before 30 s, and "c" the second after 60 s.
    EXPECT_EQ(*cues[0], (Cue{30, 31, "a", std::nullopt}));
    EXPECT_EQ(*cues[1], (Cue{31, 32, "b", std::nullopt}));
    EXPECT_EQ(*cues[2], (Cue{59, 60, "c", std::nullopt}));
    // Window 2 starts at 60 s and stops with the media, so "c" keeps only 60-61 and "d" is cut
    // short at its end.
    const auto last = material.window(windowRange(2, 61.2345));
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0]->start, 60);
    EXPECT_EQ(last[0]->end, 61);
    EXPECT_EQ(last[1]->end, 61.235); // the window's end rounded to the millisecond
    EXPECT_TRUE(material.window(windowRange(5, 200)).empty());
}

TEST(SidecarMaterial, IdIsTheDigestOfTheCanonicalDocument)
{
    const std::vector<TimedText> cues{{3000, 4000, QStringLiteral("Tab\there \u00e9 \U0001F600")},
                                      {1000, 2500, QStringLiteral("Say \"hi\" \\ <b>")}};
    const TrackMaterial m
        = sidecarMaterial(QStringLiteral("vid:1"), cues, QStringLiteral(" EN_us "), QStringLiteral("Movie.srt"), 10);
    // The canonical text is compact JSON with fixed key order and cues as [start, end, text] in
    // milliseconds, sorted although the input was not. The language is trimmed, lower-cased and
    // gets a hyphen for its underscore. Characters outside ASCII stay as plain UTF-8.
    const QByteArray canonical
        = QStringLiteral("{\"version\":\"sidecar-v1\",\"videoMediaId\":\"vid:1\",\"srcLang\":\"en-us\",\"cues\":["
                         "[1000,2500,\"Say \\\"hi\\\" \\\\ <b>\"],[3000,4000,\"Tab\\there \u00e9 \U0001F600\"]]}")
              .toUtf8();
    EXPECT_EQ(m.id.toStdString(), "private-sidecar:sidecar-v1:sha256:" + sha256(canonical));
    EXPECT_EQ(m.srcLang, QStringLiteral("en-us"));
    EXPECT_EQ(m.label, "Movie.srt");
    EXPECT_EQ(m.kind, "lp");
    EXPECT_FALSE(m.trackToken);
    ASSERT_EQ(m.cues.size(), 2u);
    EXPECT_EQ(m.cues[0].startMs, 1000);

    // A missing language is written as null, not as an empty string. The control character and the
    // lone surrogate turn into escapes, the latter because UTF-8 cannot encode it.
    const QByteArray noLanguage = "{\"version\":\"sidecar-v1\",\"videoMediaId\":\"v\",\"srcLang\":null,\"cues\":[[0,"
                                  "1000,\"\\u0001x\\ud800\"]]}";
    const TrackMaterial bare
        = sidecarMaterial("v", {{0, 1000, QStringLiteral("\u0001x") + QChar(0xD800)}}, std::nullopt, "", 5);
    EXPECT_EQ(bare.id.toStdString(), "private-sidecar:sidecar-v1:sha256:" + sha256(noLanguage));
}

TEST(SidecarMaterial, DropsExactDuplicatesAndOrdersByText)
{
    // All times are equal, so the text decides by character code, "B" (0x42) before "a" (0x61),
    // and the second "b" is dropped. checkedTrackCues would keep input order for such ties.
    const std::vector<TimedText> cues{{0, 1000, "b"}, {0, 1000, "a"}, {0, 1000, "b"}, {0, 1000, "B"}};
    const TrackMaterial m = sidecarMaterial("v", cues, std::nullopt, "x.srt", 5);
    ASSERT_EQ(m.cues.size(), 3u);
    EXPECT_EQ(m.cues[0].text, "B");
    EXPECT_EQ(m.cues[1].text, "a");
    EXPECT_EQ(m.cues[2].text, "b");
    // Same content, same id; one character more, another id.
    EXPECT_EQ(sidecarMaterial("v", cues, std::nullopt, "other label", 9).id, m.id);
    auto changed = cues;
    changed[0].text = "c";
    EXPECT_NE(sidecarMaterial("v", changed, std::nullopt, "x.srt", 5).id, m.id);
    EXPECT_NE(sidecarMaterial("w", cues, std::nullopt, "x.srt", 5).id, m.id);
}

TEST(SidecarMaterial, EmptyOrHugeFilesAreABudgetMatter)
{
    // No cues at all is "track_budget" here, whereas checkedTrackCues reports "track_unavailable"
    // for the same list.
    EXPECT_EQ(failureCode([] { sidecarMaterial("v", {}, std::nullopt, "x", 5); }), "track_budget");
    EXPECT_EQ(failureCode([] { sidecarMaterial("v", spaced(20001, 100, 50), std::nullopt, "x", 3000); }),
              "track_budget");
    // A bad time keeps its own code: 9000 ms is past 5 s + 2 s.
    EXPECT_EQ(failureCode([] { sidecarMaterial("v", {{0, 9000, "x"}}, std::nullopt, "x", 5); }), "track_unavailable");
}

TEST(WebTrackMaterial, IdIsTwentyFourHexDigitsOfTheWebTrackKey)
{
    const std::vector<TimedText> cues{{3040, 4000, QStringLiteral("x\ny")}, {1000, 2500, QStringLiteral("Hi")}};
    auto token = std::make_shared<int>(7);
    const TrackMaterial m
        = webTrackMaterial(cues, QStringLiteral(" PT-BR "), QStringLiteral("Label"), 10, token, QStringLiteral("tok"));
    // Here the times are seconds in their shortest form, so 2500 ms becomes 2.5 and 3040 ms
    // becomes 3.04. The fields are joined by colons, and the empty one between language and label
    // must keep its place.
    const QByteArray key = "web:web-track-v1:track:time-intersection-v1:pt-br::Label:"
                           "[{\"start\":1,\"end\":2.5,\"text\":\"Hi\"},{\"start\":3.04,\"end\":4,\"text\":\"x\\ny\"}]";
    EXPECT_EQ(m.id.toStdString(), sha256(key).substr(0, 24));
    EXPECT_EQ(m.kind, "web");
    EXPECT_EQ(m.srcLang, QStringLiteral("pt-br"));
    // Compares shared pointers, so the very same object has to come back, not an equal copy.
    EXPECT_EQ(m.binding, token);
    EXPECT_EQ(m.trackToken, QStringLiteral("tok"));

    // "EN_us" is no plain tag and becomes null; the empty label leaves three colons in a row.
    const QByteArray nullKey
        = "web:web-track-v1:track:time-intersection-v1:null:::[{\"start\":0,\"end\":0.001,\"text\":\"a\"}]";
    EXPECT_EQ(webTrackMaterial({{0, 1, "a"}}, QStringLiteral("EN_us"), "", 1).id.toStdString(),
              sha256(nullKey).substr(0, 24));
}

TEST(WebTrackLanguage, KeepsPlainTagsOnly)
{
    EXPECT_EQ(webTrackLanguage(QStringLiteral(" En-GB ")), QStringLiteral("en-gb"));
    EXPECT_EQ(webTrackLanguage(QStringLiteral("eng")), QStringLiteral("eng")); // no three-letter mapping
    // An underscore is refused here, while sidecarMaterial turns " EN_us " into "en-us".
    EXPECT_FALSE(webTrackLanguage(QStringLiteral("EN_us")));
    EXPECT_FALSE(webTrackLanguage(QStringLiteral("e")));
    EXPECT_FALSE(webTrackLanguage(QStringLiteral("en-")));
    EXPECT_FALSE(webTrackLanguage(QStringLiteral("en-a")));
    EXPECT_FALSE(webTrackLanguage(std::nullopt));
}

TEST(TrackMaterial, WithBindingReplacesOnlyTheBinding)
{
    const TrackMaterial m = sidecarMaterial("v", {{0, 1000, "a"}}, QStringLiteral("fr"), "x.vtt", 5);
    // A QString here and an int in the web track test: the binding field has to accept shared
    // pointers to either type.
    auto binding = std::make_shared<QString>("b");
    const TrackMaterial bound = m.withBinding(binding);
    EXPECT_EQ(bound.binding, binding);
    EXPECT_EQ(bound.id, m.id);
    EXPECT_EQ(bound.cues, m.cues);
    EXPECT_EQ(bound.srcLang, m.srcLang);
    // withBinding works on a copy, so the source material must still have no binding.
    EXPECT_FALSE(m.binding);
}

TEST(EcmaJsonString, EscapesAsScriptEnginesDo)
{
    // Control characters without a short escape become four lower-case hex digits, while 0x7f,
    // U+2028 and the slash stay as they are. A proper surrogate pair is written as one character;
    // in reversed order the two halves form no pair, and each is escaped.
    const struct {
        QString in;
        const char *out;
    } cases[] = {
        {QStringLiteral("plain"), "\"plain\""},
        {QStringLiteral("q\"b\\"), "\"q\\\"b\\\\\""},
        {QStringLiteral("\b\t\n\f\r"), "\"\\b\\t\\n\\f\\r\""},
        {QString(QChar(0)) + QChar(0x1f) + QChar(0x7f), "\"\\u0000\\u001f\u007f\""},
        {QStringLiteral("\u00e9\u2028\U0001F600"), "\"\u00e9\u2028\U0001F600\""},
        {QString(QChar(0xDC00)) + QChar(0xD83D), "\"\\udc00\\ud83d\""},
        {QStringLiteral("/<>&'"), "\"/<>&'\""},
    };
    for (const auto &c : cases) {
        const QString json = ecma::jsonString(c.in);
        EXPECT_EQ(json.toUtf8().toStdString(), c.out);
        // The size function must agree with the bytes really produced, quotes and escapes
        // included: "plain" counts 7.
        EXPECT_EQ(ecma::jsonStringUtf8Size(c.in), json.toUtf8().size()) << c.out;
    }
}

} // namespace
} // namespace vx
