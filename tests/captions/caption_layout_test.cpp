// Caption layout measured with fixed fonts: plate widths, bilingual widening, pages and `at`,
// placeholders, and the fallback when the page search meets a grapheme it cannot place.
#include "src/captions/caption_layout.h"

#include "base/metrics.h"
#include "src/captions/caption_units.h"
#include "src/i18n/tr.h"
#include "tests/captions/caption_test_fonts.h"
#include "tests/captions/qstring_print.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vx {
namespace {

// Every fixture layout uses this text size; the side padding taken off a plate is then 1.4 x 24 =
// 33.6 px.
constexpr double kPixelSize = 24;

// The fixture pins what the results depend on: the font, the text size and the UI language.
// layout() gives the result under test, while measure() and maxWidthFor() let a test check its
// rows independently with the same font settings.
class CaptionLayoutTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Row breaks depend on glyph widths, so with other fonts the expected rows would not hold.
        // Skipping here leaves the test body unrun.
        if (!test::captionTestFontsPresent())
            GTEST_SKIP() << "caption test fonts are not installed (fonts-dejavu-core, fonts-wqy-microhei)";
        _savedLocale = currentUiLocale();
        // The placeholder for a missing source comes from the UI language, and the expected
        // strings are the Chinese ones unless a test switches the language itself.
        setUiLocale(u"zh-CN"_qs, QString());
        base = test::captionTestFont();
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even after SetUp has skipped. The saved name is then still
        // empty and the language was not changed, so there is nothing to put back.
        if (!_savedLocale.isEmpty())
            setUiLocale(_savedLocale, QString());
    }

    // The languages default to an English source and a Chinese target. Tests whose main text is
    // English swap them, because break ranks depend on the language of the row.
    CaptionLayout layout(const Cue &cue, const CaptionStyle &style, double available, const QString &src = u"en"_qs,
                         const QString &tgt = u"zh"_qs)
    {
        return layoutCaption(cue, style, Qt::LeftToRight, base, 1.0, src, available, kPixelSize, tgt);
    }

    // The main and the source row styles are built from the same base font, size and direction
    // that layout() passes. If the two drift apart, the line counts checked here no longer
    // describe the rows that were laid out.
    QtCaptionTextMeasure measure(const CaptionStyle &style)
    {
        return QtCaptionTextMeasure(captionTextStyle(base, style, kPixelSize, 1.0, false),
                                    captionTextStyle(base, style, kPixelSize, 1.0, true), Qt::LeftToRight);
    }

    // Width left for text inside a plate: 400 gives 366.4 and 88 gives 54.4. The floor of 1 keeps
    // the width positive for a plate of 0.
    static double maxWidthFor(double plate) { return std::max(1.0, plate - 1.4 * kPixelSize); }

    // The width is a percentage of the available width; everything else keeps the style's
    // defaults.
    static CaptionStyle styleOf(SubtitleMode mode, int width)
    {
        CaptionStyle style;
        style.mode = mode;
        style.width = width;
        return style;
    }

    QFont base;

private:
    QString _savedLocale;
};

const Cue kPreview{0, 0, QString(), std::nullopt};

Cue cueOf(double start, double end, const QString &text, std::optional<QString> source = std::nullopt)
{
    return Cue{start, end, text, std::move(source)};
}

// The plate takes its percentage of the available width but leaves 32 px free, and does not go
// below 0. For 40 at 90 % that is min(36, 8) = 8; for 31 the difference is -1, so 0. NaN also
// gives 0.
TEST_F(CaptionLayoutTest, PlateWidth)
{
    struct Case {
        double available;
        int width;
        double plate;
    } cases[] = {
        {300, 90, 268}, // min(270, 300 - 32)
        {1000, 90, 900}, {1000, 40, 400}, {40, 90, 8},
        {31, 90, 0},     {0, 90, 0},      {std::numeric_limits<double>::quiet_NaN(), 90, 0},
    };
    for (const Case &c : cases) {
        const CaptionLayout l = layout(cueOf(0, 0, u"好"_qs), styleOf(SubtitleMode::translated, c.width), c.available);
        EXPECT_DOUBLE_EQ(l.plateWidth, c.plate) << c.available << " x " << c.width;
    }
}

// With 20 px available the plate is 0, and no two units fit side by side. Closing punctuation
// belongs to the unit before it, so "好，" stays whole, and the spaces between English words give
// way to the line feeds.
TEST_F(CaptionLayoutTest, BelowThirtyTwoPixelsEveryUnitHasItsOwnRow)
{
    const Cue cue = cueOf(0, 0, u"你好，世界。"_qs, u"Hello big world"_qs);
    const CaptionLayout l = layout(cue, styleOf(SubtitleMode::bilingual, 90), 20);
    EXPECT_EQ(l.plateWidth, 0);
    ASSERT_EQ(l.rows.size(), 2u);
    EXPECT_EQ(l.rows[0].text, u"你\n好，\n世\n界。"_qs);
    EXPECT_EQ(l.rows[1].text, u"Hello\nbig\nworld"_qs);
    EXPECT_TRUE(l.rows[1].source);
}

TEST_F(CaptionLayoutTest, LongBilingualCaptionsWidenThePlate)
{
    const CaptionStyle style = styleOf(SubtitleMode::bilingual, 40); // 400 of 1000
    QtCaptionTextMeasure m = measure(style);
    const double narrow = maxWidthFor(400);

    const QString twoLineChinese = u"我们明天早上八点在火车站门口见面然后出发"_qs;
    const QString oneLineChinese = u"我们明天见"_qs;
    const QString twoLineEnglish = u"We will meet at the station tomorrow morning at eight and leave from there"_qs;
    // The widening depends on how many rows each language needs in the narrow plate, 366.4 px for
    // text. These checks stop the test if the fonts no longer give the 2, 1 and 2 rows the cases
    // below are built on.
    ASSERT_EQ(m.lineCount(twoLineChinese, false, narrow), 2);
    ASSERT_EQ(m.lineCount(oneLineChinese, false, narrow), 1);
    ASSERT_EQ(m.lineCount(twoLineEnglish, true, narrow), 2);

    // Two rows plus two make four at 40 %, so the plate goes from 400 to 900, which is 90 % of
    // 1000.
    const CaptionLayout four = layout(cueOf(0, 5, twoLineChinese, twoLineEnglish), style, 1000);
    EXPECT_DOUBLE_EQ(four.plateWidth, 900);
    EXPECT_FALSE(four.pages);
    // At 900 both fit one row each.
    EXPECT_EQ(four.rows[0].text, twoLineChinese);
    EXPECT_EQ(four.rows[1].text, twoLineEnglish);

    // One row plus two make three, which is still accepted: the plate stays at 400 and the English
    // text keeps its line break.
    const CaptionLayout three = layout(cueOf(0, 5, oneLineChinese, twoLineEnglish), style, 1000);
    EXPECT_DOUBLE_EQ(three.plateWidth, 400);
    EXPECT_TRUE(three.rows[1].text.contains(u'\n'));

    // The widened plate still keeps 16 px clear on each side.
    const CaptionLayout tight = layout(cueOf(0, 5, twoLineChinese, twoLineEnglish), style, 300);
    // Here 40 % of 300 would be 120. Widened to 90 % it is 270, and the 32 px kept free bring it
    // down to 268.
    EXPECT_DOUBLE_EQ(tight.plateWidth, 268);
}

TEST_F(CaptionLayoutTest, BilingualWithoutSourceShowsThePlaceholderInTheSourceStyle)
{
    // A source of spaces only counts as missing, just as an absent one does in the second half of
    // the test.
    const CaptionLayout l = layout(cueOf(0, 60, u"你好"_qs, u"  "_qs), styleOf(SubtitleMode::bilingual, 90), 1280);
    ASSERT_EQ(l.rows.size(), 2u);
    EXPECT_EQ(l.rows[1], (CaptionRow{true, u"（此字幕未包含原文）"_qs}));
    EXPECT_FALSE(l.pages);

    // The placeholder is looked up when the caption is laid out, so the new language shows in the
    // next layout. TearDown puts the old one back.
    setUiLocale(u"en"_qs, QString());
    const CaptionLayout en = layout(cueOf(0, 60, u"你好"_qs), styleOf(SubtitleMode::bilingual, 90), 1280);
    EXPECT_EQ(en.rows[1].text, u"(No original text for this line)"_qs);
}

TEST_F(CaptionLayoutTest, SourceModeWithoutSourcePagesThePlaceholderInTheMainStyle)
{
    // A plate of 88 leaves 54.4 px for text: two ideographs a row.
    const CaptionLayout l = layout(cueOf(0, 20, u"译文"_qs), styleOf(SubtitleMode::source, 90), 120);
    ASSERT_EQ(l.rows.size(), 1u);
    EXPECT_FALSE(l.rows[0].source);
    ASSERT_TRUE(l.pages);
    QString joined;
    // Row breaks inside a page are line feeds that the placeholder itself does not have. With them
    // removed, the pages put together must give the whole text, with nothing lost or repeated at a
    // page turn.
    for (const Cue &page : *l.pages)
        joined += QString(page.text).remove(u'\n');
    EXPECT_EQ(joined, u"（此字幕未包含原文）"_qs);
    EXPECT_EQ(l.at(0).front().source, false);
}

// The pages must share out the cue's 12 seconds without a gap or overlap, hold at most two rows
// each, and together give back the text word for word.
TEST_F(CaptionLayoutTest, LongSingleLanguageCuesArePagedTwoRowsAtATime)
{
    const QString text = u"I never thought I would come back to this town, but here I am, standing in front of the "
                         u"house where I grew up, wondering whether anyone still remembers the boy who left it "
                         u"twenty years ago without saying goodbye to anyone"_qs;
    const CaptionStyle style = styleOf(SubtitleMode::translated, 90);
    const double available = 600;
    const CaptionLayout l = layout(cueOf(10, 22, text), style, available, u"zh"_qs, u"en"_qs);
    ASSERT_TRUE(l.pages);
    ASSERT_GE(l.pages->size(), 2u);
    ASSERT_LE(l.pages->size(), 4u);

    QtCaptionTextMeasure m = measure(style);
    const double width = maxWidthFor(l.plateWidth);
    // Holds the time at which the next page has to start: first the cue's start, then the end of
    // each page in turn. After the last page it must have reached the cue's end, 22.
    double at = 10;
    QStringList words;
    for (const Cue &page : *l.pages) {
        EXPECT_DOUBLE_EQ(page.start, at);
        // No page may flash by: each has to stay for more than 1.199 seconds.
        EXPECT_GT(page.end, page.start + 1.199);
        at = page.end;
        const QStringList rows = page.text.split(u'\n');
        EXPECT_LE(rows.size(), 2) << qPrintable(page.text);
        for (const QString &row : rows)
            EXPECT_EQ(m.lineCount(row, false, width), 1) << qPrintable(row);
        // A row break takes the place of a space, so turning it back into one and joining the
        // pages with spaces must rebuild the original text.
        words << QString(page.text).replace(u'\n', u' ');
    }
    EXPECT_DOUBLE_EQ(at, 22);
    EXPECT_EQ(words.join(u' '), text);

    // A page ends exactly where the next begins: at that instant the next one shows.
    const Cue &first = l.pages->front();
    EXPECT_EQ(l.at(10).front().text, first.text);
    EXPECT_EQ(l.at(first.end).front().text, (*l.pages)[1].text);
    EXPECT_EQ(l.at(first.end - 1e-6).front().text, first.text);
    // A time beyond the cue's end still shows the last page, so the caption does not go blank or
    // fall back to the whole text.
    EXPECT_EQ(l.at(1000).front().text, l.pages->back().text);
    EXPECT_EQ(l.at(1000).size(), 1u);

    // The same text as the preview cue (start and end 0) is never paged.
    EXPECT_FALSE(layout(cueOf(0, 0, text), style, available, u"zh"_qs, u"en"_qs).pages);
}

TEST_F(CaptionLayoutTest, EveryRowFitsTheRowItWasMadeFor)
{
    // What is measured as one row is one row of the painted layout: mixed scripts, brackets,
    // combining marks and emoji sequences.
    const QString texts[] = {
        u"「今日はいい天気ですね」と彼女は言った。東京タワーまで歩いて行きましょう。"_qs,
        u"他说：“我用iPhone 15拍的照片比相机还清楚，你信吗？”我当然不信。"_qs,
        u"Café\u0301 au lait, s'il vous plaît — with a croissant 🥐 and 👨\u200D👩\u200D👧 for everyone!"_qs,
        u"Mixing 中文 and English (with brackets) in one line is common in 字幕。"_qs,
    };
    // Of 700 px these give plates of 280, 455 and 630, so the same texts are broken at three quite
    // different widths.
    for (int width : {40, 65, 90}) {
        const CaptionStyle style = styleOf(SubtitleMode::translated, width);
        QtCaptionTextMeasure m = measure(style);
        for (const QString &text : texts) {
            const CaptionLayout l = layout(cueOf(0, 0, text), style, 700);
            const double maxWidth = maxWidthFor(l.plateWidth);
            for (const QString &row : l.rows[0].text.split(u'\n')) {
                // A row made of a single unit is exempt: there is no break inside it, so it may be
                // wider than the plate.
                if (captionUnits(row).size() > 1) {
                    EXPECT_EQ(m.lineCount(row, false, maxWidth), 1) << width << ": " << qPrintable(row);
                }
            }
            // Breaking may drop a space at the end of a row, so spaces are left out on both sides.
            // Any other character that goes missing, doubles or moves shows up here.
            EXPECT_EQ(QString(l.rows[0].text).remove(u'\n').remove(u' '), QString(text).remove(u' '));
        }
    }
}

// The Qt measure without its piece-width shortcut: every candidate row is laid out.
class EveryRowLaidOut final : public CaptionTextMeasure {
public:
    // Only the two calls below are passed on. Nothing else of the inner measure can be reached
    // through this wrapper, which is what keeps its shortcut out of the comparison.
    explicit EveryRowLaidOut(QtCaptionTextMeasure inner) : _inner(std::move(inner)) {}
    int lineCount(const QString &text, bool sourceRow, double maxWidth) override
    {
        return _inner.lineCount(text, sourceRow, maxWidth);
    }
    double naturalWidth(const QString &text, bool sourceRow) override { return _inner.naturalWidth(text, sourceRow); }

private:
    QtCaptionTextMeasure _inner;
};

// Lays out each cue twice, once with the shortcut and once without, and wants identical rows and
// pages. A shortcut that is wrong by a fraction of a pixel shows only where a row just fits or
// just fails to, hence the many widths.
TEST_F(CaptionLayoutTest, PieceWidthsDecideRowsExactlyAsLayingEveryRowOut)
{
    // Kerning pairs, joined emoji and changes of script are where the width of a row can differ
    // from the sum of the widths of its pieces.
    const std::pair<QString, QString> cues[] = {
        {u"我本来以为再也不会回到这个小镇了，可是现在我又站在这栋老房子前面。"_qs,
         u"I never thought I'd come back to this town, but here I am again, in front of the old house."_qs},
        {u"「今日はいい天気ですね」と彼女は言った。"_qs, u"AVATAR: The Way of Water — \"Take it easy,\" he said."_qs},
        {u"Mixing 中文 and English (with brackets) in one line, plus 🥐 and 👨\u200D👩\u200D👧."_qs,
         u"Fjord-fläkt, WAVE \"quoted\" Tj Ty Vo AV LT — kerning pairs galore."_qs},
    };
    for (SubtitleMode mode : {SubtitleMode::bilingual, SubtitleMode::translated}) {
        const CaptionStyle style = styleOf(mode, 90);
        // From 180 to 1284 in steps of 23 there are 49 widths; with two modes and three cues that
        // makes 294 comparisons.
        for (double available = 180; available <= 1300; available += 23) {
            for (const auto &[text, source] : cues) {
                const Cue cue = cueOf(0, 9, text, source);
                // Both measures are made afresh for each comparison, so nothing remembered from an
                // earlier width can influence the result.
                QtCaptionTextMeasure fast = measure(style);
                EveryRowLaidOut slow(measure(style));
                const CaptionLayout a = layoutCaptionWith(fast, cue, style, u"en"_qs, available, kPixelSize, u"zh"_qs);
                const CaptionLayout b = layoutCaptionWith(slow, cue, style, u"en"_qs, available, kPixelSize, u"zh"_qs);
                ASSERT_EQ(a.rows, b.rows) << available << ": " << qPrintable(text);
                // This has to come before the pages are compared: only when both sides agree on
                // having pages may the second one be dereferenced.
                ASSERT_EQ(a.pages.has_value(), b.pages.has_value()) << available;
                if (a.pages) {
                    ASSERT_EQ(*a.pages, *b.pages) << available;
                }
            }
        }
    }
}

// At this width both lines together would fit one row, so the break in the result can only come
// from the cue.
TEST_F(CaptionLayoutTest, LineFeedsOfTheCueAreKept)
{
    const CaptionLayout l = layout(cueOf(0, 0, u"第一行\n第二行"_qs), styleOf(SubtitleMode::translated, 90), 1280);
    EXPECT_EQ(l.rows[0].text, u"第一行\n第二行"_qs);
}

TEST_F(CaptionLayoutTest, TwoRowsAreBalancedAtTheBestBreak)
{
    const CaptionStyle style = styleOf(SubtitleMode::translated, 40);
    const QString text = u"We stayed home because it rained all day"_qs;
    QtCaptionTextMeasure m = measure(style);
    const double maxWidth = maxWidthFor(400);
    // Balancing in two rows is what is tested, so the text must need exactly two at 366.4 px.
    ASSERT_EQ(m.lineCount(text, false, maxWidth), 2);
    const double top = m.naturalWidth(u"We stayed home"_qs, false);
    const double bottom = m.naturalWidth(u"because it rained all day"_qs, false);
    // A good break is passed over when its first row is too narrow beside the second. Counted in
    // characters this one is 14 over 25, or 0.56; the check makes sure that the real glyph widths
    // also give at least a half.
    ASSERT_GE(top, 0.5 * bottom);
    const CaptionLayout l = layout(cueOf(0, 0, text), style, 1000, u"zh"_qs, u"en"_qs);
    EXPECT_EQ(l.rows[0].text, u"We stayed home\nbecause it rained all day"_qs);
}

// The scale applies to both rows, and the source row takes its percentage on top: 24 x 1.5 = 36,
// then 70 % of 36 = 25.2, cut to 25 whole pixels. The font families must come through unchanged.
TEST_F(CaptionLayoutTest, RowStyles)
{
    CaptionStyle style;
    style.sourceScale = 70;
    style.lineSpacing = 89;
    const CaptionTextStyle main = captionTextStyle(base, style, 24, 1.5, false);
    const CaptionTextStyle source = captionTextStyle(base, style, 24, 1.5, true);
    EXPECT_EQ(main.font.pixelSize(), 36);
    EXPECT_EQ(source.font.pixelSize(), 25); // 25.2
    EXPECT_EQ(main.font.weight(), QFont::DemiBold);
    EXPECT_EQ(source.font.weight(), QFont::Medium);
    EXPECT_DOUBLE_EQ(main.lineHeight, 1.2);
    EXPECT_EQ(main.font.families(), base.families());
}

// Without pages at() gives the whole rows at any time. With pages it gives the first one whose end
// lies after the time, so -1 shows the first page and 2 already the second; when no end lies after
// it, the last page stays.
TEST(CaptionLayoutAt, PicksThePageByItsEnd)
{
    CaptionLayout l;
    l.rows = {CaptionRow{false, u"whole"_qs}};
    EXPECT_EQ(l.at(3).front().text, u"whole"_qs);
    l.pages = std::vector<Cue>{{0, 2, u"one"_qs, {}}, {2, 4, u"two"_qs, {}}, {4, 6, u"three"_qs, {}}};
    EXPECT_EQ(l.at(-1).front().text, u"one"_qs);
    EXPECT_EQ(l.at(1.999).front().text, u"one"_qs);
    EXPECT_EQ(l.at(2).front().text, u"two"_qs);
    EXPECT_EQ(l.at(6).front().text, u"three"_qs);
    EXPECT_EQ(l.at(60).front().text, u"three"_qs);
    // NaN compares false with every page end, so it ends up on the last page like a time past the
    // end.
    EXPECT_EQ(l.at(std::numeric_limits<double>::quiet_NaN()).front().text, u"three"_qs);
}

// Ten characters a row, except that no text holding "X" ever fits: the grapheme "X" cannot be
// placed on a page, which the page search reports as a geometry fault.
class StubbornMeasure final : public CaptionTextMeasure {
public:
    int lineCount(const QString &text, bool, double) override
    {
        // A page has room for two rows, so an answer of three means that the text does not fit,
        // however little of it there is.
        if (text.contains(u'X'))
            return 3;
        int lines = 0;
        // Each line counts separately and an empty one still takes a row: 9 characters give 1, and
        // 14 give 2.
        for (const QString &line : text.split(u'\n'))
            lines += std::max<int>(1, int(std::ceil(line.size() / 10.0)));
        return lines;
    }
    double naturalWidth(const QString &text, bool) override { return double(text.size()); }
};

TEST(CaptionLayoutFallback, AGeometryFaultFallsBackToGreedyRowsAndIsRecorded)
{
    Metrics metrics;
    QStringList marks;
    MetricProps props;
    metrics.setEventHook([&](const QString &name, const MetricProps &p) {
        marks << name;
        props = p;
    });
    StubbornMeasure measure;
    CaptionStyle style;
    style.mode = SubtitleMode::translated;
    // The cue lasts 30 seconds and needs more than two rows, so it would normally be paged. That
    // no pages come out is therefore due to the fault and not to a preview cue.
    const Cue cue{0, 30, u"aaaa bbbb cccc dddd X eeee ffff gggg"_qs, std::nullopt};
    const CaptionLayout l = layoutCaptionWith(measure, cue, style, u"en"_qs, 1000, 24, u"en"_qs, &metrics);
    EXPECT_FALSE(l.pages);
    ASSERT_EQ(l.rows.size(), 1u);
    // Greedy filling adds units while the row stays within ten characters: "aaaa bbbb" has 9, and
    // "cccc" would make it 14. "X" fits with nothing, so it gets a row to itself.
    EXPECT_EQ(l.rows[0].text, u"aaaa bbbb\ncccc dddd\nX\neeee ffff\ngggg"_qs);
    // The fault is recorded exactly once per layout, and the first property carries the subtitle
    // mode.
    EXPECT_EQ(marks, QStringList{QString::fromLatin1(kCaptionLayoutFallbackMetric)});
    ASSERT_FALSE(props.isEmpty());
    EXPECT_EQ(props.front().second.toString(), u"translated"_qs);

    // Without metrics the fallback is the same, silently.
    const CaptionLayout quiet = layoutCaptionWith(measure, cue, style, u"en"_qs, 1000, 24, u"en"_qs);
    EXPECT_EQ(quiet.rows, l.rows);
}

} // namespace
} // namespace vx
