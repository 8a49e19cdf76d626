// The GL path under a real display: the render context is made once the widget has its GL
// context, frames arrive, and disposing the player frees the context with the view still shown.
// The automatic choice takes that path only on hardware OpenGL.
#include "player/view/video_view.h"

#include "tests/support/fixtures.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

#include <memory>

namespace vx {
namespace {

TEST(VideoViewGl, DrawsFramesAndFreesTheContextBeforeTheCore)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    if (!VideoView::openGlAvailable())
        GTEST_SKIP() << "no OpenGL on this display";
    for (int round = 0; round < 3; ++round) {
        QWidget window;
        window.resize(320, 180);
        auto *view = new VideoView(&window, VideoRendering::openGl);
        view->resize(320, 180);
        ASSERT_FALSE(view->usesSoftware());

        auto player = std::make_unique<Player>();
        PlayerConfig config;
        config.videoOutput = QStringLiteral("libmpv");
        player->configure(config);
        player->setOption(QStringLiteral("ao"), QStringLiteral("null"));
        player->initialize();
        view->attach(player.get());
        window.show();
        test::runTask(view->waitRenderReady());
        ASSERT_TRUE(view->renderReady());
        test::runTask(player->loadFileAsync(test::fixturePath(QStringLiteral("speech.mp4"))));
        ASSERT_TRUE(test::waitUntil([&] { return view->framesDrawn() > 2; }));
        test::runTask(player->dispose());
        EXPECT_FALSE(view->renderReady());
    }
}

// OpenGL done by a software rasteriser costs more than libmpv's own software renderer: the
// automatic choice takes the GL path only where a GPU draws it.
TEST(VideoViewGl, AutomaticChoiceTakesGlOnlyOnHardware)
{
    QWidget window;
    VideoView view(&window);
    EXPECT_EQ(view.usesSoftware(), !VideoView::hardwareOpenGl());
    if (VideoView::hardwareOpenGl())
        EXPECT_TRUE(VideoView::openGlAvailable());
}

} // namespace
} // namespace vx
