/*
 * Checks the plain functions that decide what a caption says and how large its text and effects
 * are, without painting anything. The first test works under a fixed UI language because the
 * placeholder for a missing source is translated; the others are pure arithmetic and need no
 * fixture.
 */
#include "src/captions/caption_paint.h"

#include "src/i18n/tr.h"

#include <gtest/gtest.h>

#include <limits>

namespace vx {
namespace {

class CaptionPaintTest : public ::testing::Test {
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

TEST_F(CaptionPaintTest, LinesPerMode)
{
    const QString placeholder = u"（此字幕未包含原文）"_qs;
    EXPECT_EQ(captionLines(u"你好"_qs, u"Hello"_qs, SubtitleMode::bilingual),
              (std::vector<CaptionRow>{{false, u"你好"_qs}, {true, u"Hello"_qs}}));
    // Blank means any white space, including the ideographic space and a line feed.
    EXPECT_EQ(captionLines(u"你好"_qs, u" \u3000\n"_qs, SubtitleMode::bilingual),
              (std::vector<CaptionRow>{{false, u"你好"_qs}, {true, placeholder}}));
    EXPECT_EQ(captionLines(u"你好"_qs, u"  "_qs, SubtitleMode::source),
              (std::vector<CaptionRow>{{false, placeholder}}));
    EXPECT_EQ(captionLines(u"你好"_qs, std::nullopt, SubtitleMode::source),
              (std::vector<CaptionRow>{{false, placeholder}}));
    EXPECT_EQ(captionLines(u"你好"_qs, u"Hello"_qs, SubtitleMode::translated),
              (std::vector<CaptionRow>{{false, u"你好"_qs}}));

    setUiLocale(u"en"_qs, QString());
    EXPECT_EQ(captionLines(u"x"_qs, std::nullopt, SubtitleMode::bilingual)[1].text,
              u"(No original text for this line)"_qs);
}

// The size grows with the view's height: 24 at 1080 gives 48.6, and so does 36 at 720. Results are
// held between 14 and 64, and a height of zero, NaN or infinity leaves the size unscaled.
TEST(CaptionPaint, Pixels)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(scaledCaptionPixels(24, 1080), 49); // 48.6 rounded
    EXPECT_EQ(scaledCaptionPixels(24, 200), 14); // 9 clamped up
    EXPECT_EQ(scaledCaptionPixels(24, 2000), 64);
    EXPECT_EQ(scaledCaptionPixels(24, 0), 24);
    EXPECT_EQ(scaledCaptionPixels(24, nan), 24);
    EXPECT_EQ(scaledCaptionPixels(24, inf), 24);
    EXPECT_EQ(scaledCaptionPixels(36, 720), 49); // 48.6
}

// Strength falls as the setting rises but stops at 0.2. The em sizes are rounded to hundredths:
// the shadow takes half the setting, the outline a tenth, so an outline of 4 gives 0.4 and rounds
// to none.
TEST(CaptionPaint, EffectSizes)
{
    EXPECT_DOUBLE_EQ(captionShadowStrength(0), 1.0);
    EXPECT_DOUBLE_EQ(captionShadowStrength(65), 0.2);
    EXPECT_DOUBLE_EQ(captionShadowStrength(30), 0.6);
    EXPECT_DOUBLE_EQ(captionShadowStrength(100), 0.2);

    EXPECT_DOUBLE_EQ(captionShadowEm(35), 0.18); // 17.5 rounds away from zero
    EXPECT_DOUBLE_EQ(captionShadowEm(100), 0.5);
    EXPECT_DOUBLE_EQ(captionOutlineEm(35), 0.04); // 3.5 rounds up
    EXPECT_DOUBLE_EQ(captionOutlineEm(100), 0.1);
    EXPECT_DOUBLE_EQ(captionOutlineEm(4), 0);
}

} // namespace
} // namespace vx
