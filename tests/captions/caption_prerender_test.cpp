// Plates painted ahead on the worker: the same picture as the steps run in place, handed out
// only for the cue and frame they were made for, and dropped when either changes.
#include "src/captions/caption_prerender.h"

#include "tests/captions/caption_test_fonts.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

Cue cueOf(QString text, QString source, double start)
{
    return Cue{start, start + 3, std::move(text), std::move(source)};
}

CaptionPlateFrame frameWith(int shadow, int outline, double width = 1280)
{
    CaptionPlateFrame frame;
    frame.style.shadow = shadow;
    frame.style.outline = outline;
    frame.font = test::captionTestFont();
    frame.sourceLanguage = QStringLiteral("en");
    frame.targetLanguage = QStringLiteral("zh");
    frame.pixelSize = 32;
    frame.viewWidth = width;
    frame.margin = 16;
    return frame;
}

// The UI thread's way: the same steps, one by one, as the overlay runs them in place.
CaptionPlatePicture paintedInPlace(const Cue &cue, const CaptionPlateFrame &frame)
{
    const CaptionLayout layout = layOutFrameCaption(cue, frame, nullptr);
    const double maxWidth = framePlateMaxWidth(layout, frame);
    const CaptionPlateText text
        = layOutPlateText(layout.at(cue.start), frameTextStyle(frame.style), frame.font, frame.pixelSize,
                          maxWidth - 2 * kPlatePaddingX * frame.pixelSize, frame.direction);
    return paintCaptionPlate(text, framePlateLook(frame, maxWidth));
}

class CaptionPrerenderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::captionTestFontsPresent())
            GTEST_SKIP() << "caption test fonts are not installed";
    }

    std::shared_ptr<const Cue> first = std::make_shared<const Cue>(
        cueOf(QStringLiteral("我本来以为再也不会回到这个小镇了"), QStringLiteral("I never thought I would come back"), 1));
    std::shared_ptr<const Cue> second = std::make_shared<const Cue>(
        cueOf(QStringLiteral("可是现在我又站在这栋老房子前面"), QStringLiteral("but here I am again"), 4));
};

TEST_F(CaptionPrerenderTest, APlatePaintedAheadIsThePlatePaintedInPlace)
{
    CaptionPlatePrerender prerender;
    for (const auto &[shadow, outline] : std::vector<std::pair<int, int>>{{0, 0}, {60, 0}, {100, 100}}) {
        SCOPED_TRACE(testing::Message() << "shadow " << shadow << " outline " << outline);
        const CaptionPlateFrame frame = frameWith(shadow, outline);
        prerender.request(first, frame);
        prerender.waitForDone();
        ASSERT_TRUE(prerender.ready());
        std::optional<PrerenderedPlate> ahead = prerender.take(*first, frame);
        ASSERT_TRUE(ahead.has_value());
        EXPECT_FALSE(prerender.ready()) << "handed out once";
        EXPECT_FALSE(prerender.take(*first, frame).has_value());
        const CaptionPlatePicture here = paintedInPlace(*first, frame);
        ASSERT_FALSE(here.image.isNull());
        EXPECT_EQ(ahead->picture.plate, here.plate);
        EXPECT_TRUE(ahead->picture.image == here.image) << "not the same pixels";
        EXPECT_EQ(ahead->rows, layOutFrameCaption(*first, frame, nullptr).at(first->start));
    }
}

TEST_F(CaptionPrerenderTest, OnlyTheCueAndFrameItWasMadeForTakeIt)
{
    CaptionPlatePrerender prerender;
    const CaptionPlateFrame frame = frameWith(60, 0);
    prerender.request(first, frame);
    prerender.waitForDone();
    ASSERT_TRUE(prerender.ready());

    EXPECT_FALSE(prerender.take(*second, frame).has_value()) << "another cue";
    EXPECT_FALSE(prerender.take(*first, frameWith(60, 0, 1000)).has_value()) << "another size";
    EXPECT_TRUE(prerender.ready()) << "a miss leaves it for the cue it was made for";
    // An equal cue in another object is the same plate.
    EXPECT_TRUE(prerender.take(Cue(*first), frame).has_value());

    // A style or size change drops it; the same frame keeps it.
    prerender.request(second, frame);
    prerender.waitForDone();
    prerender.dropUnless(frame);
    EXPECT_TRUE(prerender.ready());
    prerender.dropUnless(frameWith(100, 0));
    EXPECT_FALSE(prerender.ready());
    EXPECT_EQ(prerender.requested(), nullptr);
    EXPECT_FALSE(prerender.take(*second, frame).has_value());

    // A newer request replaces an older one, ready or not.
    prerender.request(first, frame);
    prerender.request(second, frame);
    prerender.waitForDone();
    EXPECT_FALSE(prerender.take(*first, frame).has_value());
    EXPECT_TRUE(prerender.take(*second, frame).has_value());
}

TEST_F(CaptionPrerenderTest, ItsOwnerMayGoWhileAJobRuns)
{
    for (int i = 0; i < 3; ++i) {
        CaptionPlatePrerender prerender;
        prerender.request(first, frameWith(100, 100));
    }
    SUCCEED();
}

} // namespace
} // namespace vx
