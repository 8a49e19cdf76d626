// A screen's player disposed while its picture is still shown: the view outlives the player's
// render context, and the file's cache folder goes once the core has gone.
#include "src/ui/player/screen_player.h"

#include "player/view/video_view.h"
#include "tests/player/view/frame_repaint_disposal.h"
#include "tests/support/fixtures.h"
#include "tests/support/run_task.h"

#include <QFileInfo>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace vx {
namespace {

TEST(ScreenPlayer, APlayingPlayerDisposedWhileItsViewIsShownLeavesTheLastPicture)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    test::SoftwareViewWindow filled(QSize(320, 180));
    QWidget &window = filled.window;
    VideoView *view = filled.view;
    std::unique_ptr<Player> player = makeScreenPlayer(QStringLiteral("null"));
    Player *playing = player.get();
    view->attach(playing);
    const QString cacheFolder = makePlayerCacheFolder();
    ASSERT_FALSE(cacheFolder.isEmpty());

    test::FrameRepaintDisposal disposal(
        window, *view, *playing, [&] { return disposeScreenPlayer(std::move(player), std::nullopt, cacheFolder); });
    // The screen's player plays as soon as the file is open.
    test::runTask(playing->loadFileAsync(test::fixturePath(QStringLiteral("speech.mp4"))));
    disposal.arm();
    ASSERT_TRUE(test::waitUntil([&] { return disposal.started(); }));
    test::runTask(disposal.takeDisposal());

    EXPECT_EQ(pendingPlayerDisposals(), 0);
    EXPECT_FALSE(QFileInfo::exists(cacheFolder));
    EXPECT_FALSE(view->renderReady());
    EXPECT_EQ(view->framesDrawn(), disposal.framesAtDisposal());
    EXPECT_FALSE(view->lastSoftwareFrame().isNull());
}

} // namespace
} // namespace vx
