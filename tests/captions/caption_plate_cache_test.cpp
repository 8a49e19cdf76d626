// The plate cache alone: a cue comes out as the picture the steps paint in place; asking again
// with the same inputs gives the kept picture, and whatever the picture depends on paints anew.
#include "src/captions/caption_plate_cache.h"

#include "tests/captions/caption_test_fonts.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

// Each call makes a new object. That matters here, since the cache tells cues apart by identity
// and not by content.
CuePtr cueOf(QString text, std::optional<QString> source, double start, double end)
{
    return std::make_shared<const Cue>(Cue{start, end, std::move(text), std::move(source)});
}

CaptionPlateFrame frameOf(double width = 1280)
{
    CaptionPlateFrame frame;
    frame.style.shadow = 60;
    frame.font = test::captionTestFont();
    frame.sourceLanguage = QStringLiteral("en");
    frame.targetLanguage = QStringLiteral("zh");
    frame.pixelSize = 32;
    frame.viewWidth = width;
    frame.margin = 16;
    return frame;
}

// The steps one by one, as nothing cached would run them.
CaptionPlatePicture paintedInPlace(const Cue &cue, const CaptionPlateFrame &frame, double t)
{
    // The order is fixed by what each step needs: the layout decides the plate's width, the width
    // less the padding on both sides bounds the text, and at(t) picks the page. The result serves
    // as the reference for the cached pictures.
    const CaptionLayout layout = layOutFrameCaption(cue, frame, nullptr);
    const double maxWidth = framePlateMaxWidth(layout, frame);
    const CaptionPlateText text
        = layOutPlateText(layout.at(t), frameTextStyle(frame.style), frame.font, frame.pixelSize,
                          maxWidth - 2 * kPlatePaddingX * frame.pixelSize, frame.direction);
    return paintCaptionPlate(text, framePlateLook(frame, maxWidth));
}

class CaptionPlateCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::captionTestFontsPresent())
            GTEST_SKIP() << "caption test fonts are not installed";
    }

    // What paint gives: its picture's identity, and whether the cue was laid out for it.
    struct Painted {
        qint64 picture = 0;
        bool laidOut = false;
    };
    // Asks the cache for a picture and reports what it had to do for it. The layout counter is
    // read before and after the call, so a difference means that the cue was laid out anew.
    Painted paint(const CuePtr &cue, const CaptionPlateFrame &frame, double t)
    {
        const int layouts = cache.layoutCount();
        const CaptionPlatePicture &picture = cache.paint(cue, frame, t);
        EXPECT_FALSE(picture.image.isNull());
        EXPECT_EQ(&picture, &cache.picture());
        // The cache key of a QImage stays the same while the image is kept and differs for one
        // painted again, even with equal pixels. Storing the key instead of the reference lets a
        // test compare with a picture the cache has since replaced.
        return {picture.image.cacheKey(), cache.layoutCount() != layouts};
    }

    // GoogleTest builds a new fixture for each test, so the cache starts empty and its counters at
    // zero.
    CaptionPlateCache cache;
    CuePtr first = cueOf(QStringLiteral("我本来以为再也不会回到这个小镇了"),
                         QStringLiteral("I never thought I would come back"), 1, 4);
    CuePtr second
        = cueOf(QStringLiteral("可是现在我又站在这栋老房子前面"), QStringLiteral("but here I am again"), 5, 8);
};

TEST_F(CaptionPlateCacheTest, ACueComesOutAsThePlatePaintedInPlace)
{
    const CaptionPlateFrame frame = frameOf();
    const CaptionPlatePicture &picture = cache.paint(first, frame, 2);
    const CaptionPlatePicture here = paintedInPlace(*first, frame, 2);
    ASSERT_FALSE(here.image.isNull());
    EXPECT_EQ(picture.plate, here.plate);
    EXPECT_TRUE(picture.image == here.image) << "not the same pixels";
    EXPECT_EQ(cache.layoutCount(), 1);
    EXPECT_EQ(cache.prerenderedCount(), 0);
}

TEST_F(CaptionPlateCacheTest, TheSameInputGivesTheKeptPictureAndAChangeAFreshOne)
{
    const CaptionPlateFrame frame = frameOf();
    // Each frame is a copy of the base frame with one change, so a step in the list also undoes
    // the change of the step before.
    const auto with = [&](auto change) {
        CaptionPlateFrame out = frame;
        change(out);
        return out;
    };
    struct Case {
        const char *what;
        CuePtr cue;
        CaptionPlateFrame frame;
        bool laidOut;
        bool painted;
    };
    // The order matters: each case is compared with the one before it. Changes of look alone must
    // paint again but keep the layout, while a new text size or view width must do both.
    const Case cases[] = {
        {"the same", first, frame, false, false},
        {"a later time in the cue", first, frame, false, false},
        // Laid out again by identity, but the rows and the look are the same: the same picture.
        {"an equal cue in another object", std::make_shared<const Cue>(*first), frame, true, false},
        {"another cue", second, frame, true, true},
        {"the plate's opacity", second, with([](auto &f) { f.style.background = 30; }), false, true},
        {"a border", second, with([](auto &f) { f.border = true; }), false, true},
        {"the shadow", second, with([](auto &f) { f.style.shadow = 100; }), false, true},
        {"the outline", second, with([](auto &f) { f.style.outline = 50; }), false, true},
        {"the text colour", second, with([](auto &f) { f.style.textColor = QStringLiteral("yellow"); }), false, true},
        {"the font size", second, with([](auto &f) {
             f.style.fontSize = 30;
             f.pixelSize = 40;
         }),
         true, true},
        {"the view's width", second, with([](auto &f) { f.viewWidth = 900; }), true, true},
    };
    Painted before = paint(first, frame, 2);
    double t = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Time moves on by 0.25 in each case, but not to before the cue's start: 2.25, 2.5, 2.75,
        // then 5 for the second cue, then 5.25 and so on.
        t = std::max(t + 0.25, c.cue->start);
        const Painted now = paint(c.cue, c.frame, t);
        EXPECT_EQ(now.laidOut, c.laidOut);
        EXPECT_EQ(now.picture != before.picture, c.painted);
        // Whether kept or fresh, the picture must match the reference pixel by pixel. This catches
        // a cache that keeps a picture when it should have painted a new one.
        EXPECT_TRUE(cache.picture().image == paintedInPlace(*c.cue, c.frame, c.cue->start).image);
        before = now;
    }
}

TEST_F(CaptionPlateCacheTest, ALongCuePaintsEachPageWithoutLayingOutAgain)
{
    const CuePtr long_ = cueOf(
        QStringLiteral("I never thought I would come back to this town, but here I am, standing in front of the "
                       "house where I grew up, wondering whether anyone still remembers the boy who left it "
                       "twenty years ago without saying goodbye to anyone"),
        std::nullopt, 10, 22);
    CaptionPlateFrame frame = frameOf(600);
    frame.style.mode = SubtitleMode::translated;
    frame.targetLanguage = QStringLiteral("en");
    const CaptionLayout layout = layOutFrameCaption(*long_, frame, nullptr);
    // The steps below use the first two pages by index, so there must be at least two.
    ASSERT_TRUE(layout.pages && layout.pages->size() >= 2);

    const Painted page1 = paint(long_, frame, 10);
    // Just before the first page ends its picture must still be the kept one.
    const Painted again = paint(long_, frame, (*layout.pages)[0].end - 0.01);
    EXPECT_EQ(again.picture, page1.picture);
    const Painted page2 = paint(long_, frame, (*layout.pages)[1].start);
    // Turning the page needs a new picture, but all pages come from the one layout made for the
    // cue.
    EXPECT_FALSE(page2.laidOut);
    EXPECT_NE(page2.picture, page1.picture);
    EXPECT_TRUE(cache.picture().image == paintedInPlace(*long_, frame, (*layout.pages)[1].start).image);
}

TEST_F(CaptionPlateCacheTest, HidingKeepsTheLayoutAndForgettingDropsIt)
{
    const CaptionPlateFrame frame = frameOf();
    const Painted shown = paint(first, frame, 2);
    // Hiding drops only the picture, so showing the cue again costs painting but no layout.
    // Forgetting drops both, and the last check sees the cue laid out once more.
    cache.hide();
    EXPECT_TRUE(cache.picture().image.isNull());
    const Painted back = paint(first, frame, 2);
    EXPECT_FALSE(back.laidOut);
    EXPECT_NE(back.picture, shown.picture) << "painted again";

    cache.forget();
    EXPECT_TRUE(cache.picture().image.isNull());
    EXPECT_TRUE(paint(first, frame, 2).laidOut);
}

TEST_F(CaptionPlateCacheTest, TheNextCuePaintedAheadIsTakenOnlyInItsFrame)
{
    const CaptionPlateFrame frame = frameOf();
    paint(first, frame, 2);
    cache.paintAhead(second, frame);
    // Painting ahead runs apart from the caller; without this wait the result would depend on
    // whether it had finished in time.
    cache.prerender().waitForDone();
    cache.dropStaleAhead(frame); // the same frame keeps it
    ASSERT_TRUE(cache.prerender().ready());
    paint(second, frame, second->start + 0.5);
    // The count tells that the picture was taken from the one painted ahead, which the pixels
    // alone could not show.
    EXPECT_EQ(cache.prerenderedCount(), 1);
    EXPECT_TRUE(cache.picture().image == paintedInPlace(*second, frame, second->start).image);

    // Painted ahead before a style change: dropped, and the cue is painted in place.
    cache.paintAhead(first, frame);
    cache.prerender().waitForDone();
    CaptionPlateFrame bigger = frame;
    bigger.pixelSize = 40;
    cache.dropStaleAhead(bigger);
    EXPECT_FALSE(cache.prerender().ready());
    paint(first, bigger, 2);
    // Still 1 from the second cue: the first cue was painted in place at the new size, not taken
    // from the dropped picture.
    EXPECT_EQ(cache.prerenderedCount(), 1);
    EXPECT_TRUE(cache.picture().image == paintedInPlace(*first, bigger, 2).image);
}

} // namespace
} // namespace vx
