// The captions part alone: it feeds the overlay and the timeline, tells the controls, and stops
// with the screen.
#include "src/ui/player/player_captions_part.h"

#include "tests/ui/player/player_parts_support.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::PartsRig;

TEST(PlayerCaptionsPart, AFeedRefreshesTheMarksAndTellsTheControlsUntilTheScreenGoes)
{
    PartsRig rig;
    rig.addStatus();
    PlayerCaptionsPart part(*rig.context, rig.layer);
    int fed = 0;
    QObject::connect(&part, &PlayerCaptionsPart::fed, [&] { ++fed; });
    int insets = 0;
    rig.context->controlsInset = [&] {
        ++insets;
        return 48;
    };

    // Without a session the timeline has no marks, whatever it showed before.
    rig.context->marks = {SegmentMark{}};
    rig.context->media.duration = 95;
    part.refresh();
    EXPECT_EQ(fed, 1);
    EXPECT_TRUE(rig.context->marks.empty());
    EXPECT_EQ(insets, 1) << "the captions ask where the controls' bar ends";

    // Refreshed from the context's signal as the screen wires it.
    QObject::connect(rig.context.get(), &PlayerScreenContext::overlayStale, &part, &PlayerCaptionsPart::refresh);
    rig.context->refreshOverlay();
    EXPECT_EQ(fed, 2);

    rig.context->disposed = true;
    part.refresh();
    EXPECT_EQ(fed, 2);
}

} // namespace
} // namespace vx
