// Caption modes, presets, effects and the geometry of caption style values.
#include "src/store/caption_style.h"

#include "src/i18n/tr.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace vx {
namespace {

using nlohmann::json;

// Saves the interface locale before a test and puts it back afterwards. The locale set through
// setUiLocale outlives a single test, so without the restore a later test would read its texts in
// whatever language the last one chose.
class CaptionStyleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        _saved = currentUiLocale();
        setUiLocale(u"zh-CN"_qs, QString());
    }
    void TearDown() override { setUiLocale(_saved, QString()); }

private:
    QString _saved;
};

TEST(CaptionStyle, ModeNames)
{
    // A round trip through the name must give the same mode back, so two modes cannot share a
    // name.
    for (SubtitleMode mode : {SubtitleMode::translated, SubtitleMode::bilingual, SubtitleMode::source})
        EXPECT_EQ(subtitleModeFromName(subtitleModeName(mode)), mode);
    EXPECT_EQ(subtitleModeName(SubtitleMode::source), u"source"_qs);
    // The lookup is case-sensitive: a capitalised name gives no mode instead of a near match.
    EXPECT_FALSE(subtitleModeFromName(u"Bilingual"_qs));
}

TEST(CaptionStyle, CopyWithReplacesOffsetAndOptionallyTheSize)
{
    CaptionStyle style;
    style.fontSize = 30;
    style.offsetX = 0.1;
    // nullopt keeps the current font size, while the offset is a plain value that is replaced on
    // every call.
    const CaptionStyle dragged = style.copyWith(std::nullopt, -0.2);
    EXPECT_EQ(dragged.fontSize, 30);
    EXPECT_DOUBLE_EQ(dragged.offsetX, -0.2);
    // Made from style, not from dragged, so passing 0.1 leaves the offset as it was and the size
    // is the sole difference. Comparing whole values below then catches any other field that
    // copyWith might lose.
    const CaptionStyle resized = style.copyWith(40, 0.1);
    EXPECT_EQ(resized.fontSize, 40);
    CaptionStyle expected = style;
    expected.fontSize = 40;
    EXPECT_EQ(resized, expected);
}

TEST(CaptionPresets, Normalisation)
{
    struct Case {
        const char *why;
        json value;
        // nullopt means the whole value is refused; there is no partial result.
        std::optional<CaptionPresets> expected;
    };
    // The inner pair is positional, width first and font size second: {90, 24} stands for width 90
    // and fontSize 24.
    const CaptionPresets onlyDefault{{u"default"_qs, {90, 24}}};
    const Case cases[] = {
        {"one preset", json::parse(R"({"default": {"width": 90, "fontSize": 24}})"), onlyDefault},
        {"built-in order whatever the document order",
         json::parse(R"({"large": {"fontSize": 40, "width": 70}, "compact": {"width": 60, "fontSize": 20}})"),
         CaptionPresets{{u"compact"_qs, {60, 20}}, {u"large"_qs, {70, 40}}}},
        {"bounds included", json::parse(R"({"compact": {"width": 40, "fontSize": 48}})"),
         CaptionPresets{{u"compact"_qs, {40, 48}}}},
        {"unknown member",
         json::parse(R"({"default": {"width": 90, "fontSize": 24}, "huge": {"width": 90, "fontSize": 24}})"),
         std::nullopt},
        {"third member", json::parse(R"({"default": {"width": 90, "fontSize": 24, "x": 1}})"), std::nullopt},
        {"width 95", json::parse(R"({"default": {"width": 95, "fontSize": 24}})"), std::nullopt},
        {"font size as a real", json::parse(R"({"default": {"width": 90, "fontSize": 24.0}})"), std::nullopt},
        {"font size as text", json::parse(R"({"default": {"width": 90, "fontSize": "24"}})"), std::nullopt},
        {"negative width", json::parse(R"({"default": {"width": -90, "fontSize": 24}})"), std::nullopt},
        {"missing member", json::parse(R"({"default": {"width": 90, "size": 24}})"), std::nullopt},
        {"preset not an object", json::parse(R"({"default": [90, 24]})"), std::nullopt},
        {"empty object", json::object(), std::nullopt},
        {"array", json::array({1, 2}), std::nullopt},
        {"null", json(), std::nullopt},
    };
    // One bad member spoils the whole object: the "unknown member" case holds a perfectly good
    // default preset and still gives nullopt. Values out of range are refused, not clamped, and
    // 24.0 is refused because it is stored as a real.
    for (const Case &c : cases)
        EXPECT_EQ(normalizeCaptionPresets(c.value), c.expected) << c.why;

    // Plain json sorts its keys, so it hands over compact before large however the text was
    // written. ordered_json keeps the order of the text, here large first, which shows that the
    // normalisation itself puts default in front.
    const auto ordered = normalizeCaptionPresets(nlohmann::ordered_json::parse(
        R"({"large": {"width": 80, "fontSize": 34}, "default": {"width": 90, "fontSize": 24}})"));
    ASSERT_TRUE(ordered);
    EXPECT_EQ(ordered->front().first, u"default"_qs);
}

TEST(CaptionPresets, Matching)
{
    CaptionStyle style;
    style.width = 68;
    style.fontSize = 24;
    // Width and font size must both match exactly: 68 and 24 are compact, and one step up to 25 is
    // no preset at all.
    EXPECT_EQ(matchingCaptionPreset(style, builtInCaptionPresets()), u"compact"_qs);
    style.fontSize = 25;
    EXPECT_EQ(matchingCaptionPreset(style, builtInCaptionPresets()), std::nullopt);
    // The first match in map order wins.
    const CaptionPresets twins{{u"large"_qs, {68, 25}}, {u"default"_qs, {68, 25}}};
    EXPECT_EQ(matchingCaptionPreset(style, twins), u"large"_qs);
}

// A stored effect value is used only if it is an integer within the effect's range; otherwise the
// effect's own default is returned. It is not moved to the nearest bound: boxHeight 31 gives 0 and
// not 30, and outlineOpacity 5 gives 100 and not 10. An unknown effect name gives 0.
TEST(CaptionEffects, StoredValues)
{
    struct Case {
        const char *effect;
        QVariant stored;
        int expected;
    } cases[] = {
        {"boxHeight", 31, 0},
        {"boxHeight", 30, 30},
        {"outlineOpacity", 5, 100},
        {"outlineOpacity", 10, 10},
        {"shadowOpacity", QVariant(), 80},
        {"shadow", 55.0, 0}, // a real is not an integer
        {"shadow", u"55"_qs, 0},
        {"shadow", true, 0},
        {"outline", qlonglong(100), 100},
        {"boxWidth", qlonglong(1) << 40, 0}, // far out of range
        {"nonsense", 5, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(captionEffectValue(QString::fromLatin1(c.effect), c.stored), c.expected) << c.effect;
    // The table above uses each of the six effect names; a new effect changes this count and needs
    // its own rows.
    EXPECT_EQ(captionEffects().size(), 6u);
}

TEST(CaptionGeometry, LineChars)
{
    // Wide scripts get fewer characters for the same font size and width: 34 against 77 at size 24
    // and width 90.
    EXPECT_EQ(captionLineChars(24, true, 90), 34);
    EXPECT_EQ(captionLineChars(24, false, 90), 77);
    EXPECT_EQ(captionLineChars(48, true, 40), 8); // 7 clamped up
    EXPECT_EQ(captionLineChars(48, false, 40), 17);
    EXPECT_EQ(captionLineChars(16, false, 90), 115);
    // Size 16 already gives 115, so a size of 1 would fit far more; 120 is the upper limit of the
    // result.
    EXPECT_EQ(captionLineChars(1, false, 90), 120);
}

TEST(CaptionGeometry, WideLanguages)
{
    // The source language comes before the target. Source mode looks at the source, the other two
    // modes at the target, so a bilingual caption from Japanese to English counts as not wide.
    // Case does not matter, as "ZH-hant" shows.
    EXPECT_TRUE(captionWideFor(SubtitleMode::source, u"ja-JP"_qs, u"en"_qs));
    EXPECT_FALSE(captionWideFor(SubtitleMode::bilingual, u"ja-JP"_qs, u"en"_qs));
    EXPECT_TRUE(captionWideFor(SubtitleMode::translated, u"en"_qs, u"ZH-hant"_qs));
    EXPECT_FALSE(captionWideLanguage(u"ja_JP"_qs)); // only "-" separates subtags
    EXPECT_TRUE(captionWideLanguage(u"yue"_qs));
    EXPECT_TRUE(captionWideLanguage(u"ko"_qs));
    EXPECT_FALSE(captionWideLanguage(QString()));
}

TEST(CaptionGeometry, ExportLayout)
{
    CaptionStyle style;
    style.mode = SubtitleMode::bilingual;
    style.width = 90;
    // At width 90 a bilingual caption with a wide target adds nothing to the export, so callers
    // must accept an empty layout.
    EXPECT_TRUE(captionExportLayout(style, u"en"_qs, u"zh"_qs).empty());
    style.width = 80;
    EXPECT_EQ(captionExportLayout(style, u"en"_qs, u"zh"_qs),
              (CaptionExportLayout{{u"lineChars"_qs, captionLineChars(24, true, 80)}, {u"wrap"_qs, 1}}));
    style.mode = SubtitleMode::translated;
    style.width = 90;
    // The target is English, so the narrow count applies: 77, the same as captionLineChars(24,
    // false, 90). No wrap entry is added here.
    EXPECT_EQ(captionExportLayout(style, u"zh"_qs, u"en"_qs), (CaptionExportLayout{{u"lineChars"_qs, 77}}));
}

TEST(CaptionGeometry, LineHeight)
{
    // The line spacing is a percentage of 1.35, rounded to two decimals: 89 gives 1.2015 and so
    // 1.2, 85 gives 1.1475 and so 1.15, 130 gives 1.755 and so 1.76.
    EXPECT_DOUBLE_EQ(captionLineHeight(100), 1.35);
    EXPECT_DOUBLE_EQ(captionLineHeight(89), 1.2);
    EXPECT_DOUBLE_EQ(captionLineHeight(85), 1.15);
    EXPECT_DOUBLE_EQ(captionLineHeight(130), 1.76);
    CaptionStyle style;
    style.lineSpacing = 89;
    EXPECT_DOUBLE_EQ(style.lineHeight(), 1.2);
}

TEST_F(CaptionStyleTest, RangeTexts)
{
    EXPECT_EQ(captionRangeText(u"shadowOpacity"_qs, 80), u"80%"_qs);
    EXPECT_EQ(captionRangeText(u"outline"_qs, 35), u"35%"_qs);
    EXPECT_EQ(captionRangeText(u"outline"_qs, 0), u"关"_qs);
    EXPECT_EQ(captionRangeText(u"shadow"_qs, 0), u"关"_qs);
    EXPECT_EQ(captionRangeText(u"outlineOpacity"_qs, 0), u"0%"_qs); // only outline and shadow read as off
    EXPECT_EQ(captionRangeText(u"boxWidth"_qs, 0), u"贴合文字"_qs);
    EXPECT_EQ(captionRangeText(u"boxHeight"_qs, 0), u"贴合文字"_qs);
    EXPECT_EQ(captionRangeText(u"boxWidth"_qs, 60), u"画面宽 60%"_qs);
    EXPECT_EQ(captionRangeText(u"boxHeight"_qs, 12), u"画面高 12%"_qs);

    // Switching the locale in mid-test changes the next texts at once. The plain percentage keeps
    // its form in German, and TearDown undoes the switch.
    setUiLocale(u"de"_qs, QString());
    EXPECT_EQ(captionRangeText(u"boxWidth"_qs, 60), u"60 % der Bildbreite"_qs);
    EXPECT_EQ(captionRangeText(u"shadowOpacity"_qs, 80), u"80%"_qs);
}

} // namespace
} // namespace vx
