// The software renderer, the fallback when no GL context can be made: on the offscreen platform
// it draws the clip's picture into an image, and the player frees its render context before the
// core goes, also when the view goes first or a frame's repaint is still to come.
#include "player/view/video_view.h"

#include "tests/player/view/frame_repaint_disposal.h"
#include "tests/player/view/rendering_player.h"
#include "tests/support/fixtures.h"
#include "tests/support/run_task.h"

#include <QBackingStore>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <memory>

namespace vx {
namespace {

// True when the picture holds more than one colour: the test pattern, not a black frame.
bool hasPicture(const QImage &image)
{
    if (image.isNull())
        return false;
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); y += 7) {
        for (int x = 0; x < image.width(); x += 7) {
            if (image.pixel(x, y) != first)
                return true;
        }
    }
    return false;
}

// The same colours at every seventh pixel; the fourth byte, which an opaque window does not
// show, is left out.
bool sameColours(const QImage &a, const QImage &b)
{
    if (a.size() != b.size())
        return false;
    for (int y = 0; y < a.height(); y += 7) {
        for (int x = 0; x < a.width(); x += 7) {
            if ((a.pixel(x, y) & 0xffffff) != (b.pixel(x, y) & 0xffffff))
                return false;
        }
    }
    return true;
}

TEST(VideoView, SoftwareRendererDrawsTheFirstFrameOffscreen)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    test::SoftwareViewWindow filled(QSize(320, 180));
    VideoView *view = filled.view;
    ASSERT_TRUE(view->usesSoftware());

    auto player = test::renderingPlayer();
    view->attach(player.get());
    EXPECT_TRUE(view->renderReady());
    test::runTask(player->loadFileAsync(test::fixturePath(QStringLiteral("speech.mp4"))));
    ASSERT_TRUE(test::waitUntil([&] { return view->framesDrawn() > 0; }));
    const QImage frame = view->lastSoftwareFrame();
    EXPECT_EQ(frame.size(), QSize(320, 180));
    EXPECT_TRUE(hasPicture(frame));

    test::runTask(player->dispose());
    EXPECT_FALSE(view->renderReady());
}

// libmpv asks for a repaint with each frame; a player disposed before that repaint comes takes
// the render context with it. The repaint then shows the last picture and renders nothing.
TEST(VideoView, ARepaintAskedBeforeDisposalShowsTheLastPicture)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    test::SoftwareViewWindow filled(QSize(320, 180));
    QWidget &window = filled.window;
    VideoView *view = filled.view;
    auto player = test::renderingPlayer();
    view->attach(player.get());
    test::FrameRepaintDisposal disposal(window, *view, *player, [&player] { return player->dispose(); });
    test::runTask(player->loadFileAsync(test::fixturePath(QStringLiteral("speech.mp4"))));
    test::runTask(player->setPropertyAsync(QStringLiteral("pause"), QStringLiteral("no")));
    disposal.arm();
    ASSERT_TRUE(test::waitUntil([&] { return disposal.started(); }));
    test::runTask(disposal.takeDisposal());
    EXPECT_FALSE(view->renderReady());
    EXPECT_EQ(view->framesDrawn(), disposal.framesAtDisposal());

    // What the window holds after that repaint, read from its own image.
    QPaintDevice *store = window.backingStore() ? window.backingStore()->paintDevice() : nullptr;
    ASSERT_TRUE(store && store->devType() == QInternal::Image);
    const QImage shown = static_cast<const QImage *>(store)->copy(view->geometry());
    EXPECT_TRUE(hasPicture(shown));
    EXPECT_TRUE(sameColours(shown, view->lastSoftwareFrame()));
}

// The 16:9 clip playing in a 4:3 software view: bands of 30 pixels above and below.
struct BandedClip {
    static constexpr QRect kPicture{0, 30, 320, 180};

    BandedClip()
    {
        view->attach(player.get());
        test::runTask(player->loadFileAsync(test::fixturePath(QStringLiteral("speech.mp4"))));
        test::runTask(player->setPropertyAsync(QStringLiteral("pause"), QStringLiteral("no")));
    }

    // True once a frame drawn from now on repaints `area` and nothing else.
    bool framesShow(const QRect &area) const
    {
        return test::waitUntil([&] {
            const int64_t seen = view->framesDrawn();
            return test::waitUntil([&] { return view->framesDrawn() > seen; }) && view->lastRepaintedArea() == area;
        });
    }

    test::SoftwareViewWindow filled{QSize(320, 240)};
    VideoView *view = filled.view;
    std::unique_ptr<Player> player = test::renderingPlayer();
};

// A frame repaints the picture alone while black bands frame it, so whatever lies over the bands
// is not painted again with every frame; when the picture grows over the bands (cover), frames
// repaint the whole view, and the picture alone again once it is back inside them.
TEST(VideoView, AFrameRepaintsThePictureAloneWhileBandsFrameIt)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    BandedClip clip;
    VideoView *view = clip.view;
    Player *player = clip.player.get();
    const QRect picture = BandedClip::kPicture;
    EXPECT_TRUE(clip.framesShow(picture));

    test::runTask(player->setPropertyAsync(QStringLiteral("panscan"), QStringLiteral("1")));
    EXPECT_TRUE(clip.framesShow(view->rect()));
    EXPECT_NE(view->lastSoftwareFrame().pixel(160, 5) & 0xffffff, 0u);

    test::runTask(player->setPropertyAsync(QStringLiteral("panscan"), QStringLiteral("0")));
    EXPECT_TRUE(clip.framesShow(picture));
    EXPECT_EQ(view->lastSoftwareFrame().pixel(160, 5) & 0xffffff, 0u);

    test::runTask(player->dispose());
}

// While libmpv has no usable picture size it reports bands near minus 2^30 on either side (seen
// while a file opens): they describe no picture, so frames repaint the whole view until bands
// that lie inside the view come again.
TEST(VideoView, BandsOutsideTheViewAreNoPicture)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    BandedClip clip;
    VideoView *view = clip.view;
    Player *player = clip.player.get();
    const QRect picture = BandedClip::kPicture;
    ASSERT_TRUE(clip.framesShow(picture));

    const auto bands = [](qint64 side, qint64 topAndBottom) {
        return QVariantMap{{QStringLiteral("w"), qint64(320)},   {QStringLiteral("h"), qint64(240)},
                           {QStringLiteral("ml"), side},         {QStringLiteral("mr"), side},
                           {QStringLiteral("mt"), topAndBottom}, {QStringLiteral("mb"), topAndBottom}};
    };
    Q_EMIT player->propertyChanged(PlayerProperty::pictureArea, bands(160 - (qint64(1) << 30), 30));
    EXPECT_TRUE(clip.framesShow(view->rect()));
    // Bands that cover the whole view leave no picture either.
    Q_EMIT player->propertyChanged(PlayerProperty::pictureArea, bands(0, 120));
    EXPECT_TRUE(clip.framesShow(view->rect()));
    Q_EMIT player->propertyChanged(PlayerProperty::pictureArea, bands(0, 30));
    EXPECT_TRUE(clip.framesShow(picture));

    test::runTask(player->dispose());
}

TEST(VideoView, ViewGoingFirstLeavesThePlayerDisposable)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    auto player = test::renderingPlayer();
    {
        QWidget window;
        auto *view = new VideoView(&window, VideoRendering::software);
        view->attach(player.get());
        test::runTask(player->loadFileAsync(test::fixturePath(QStringLiteral("speech.mp4"))));
        ASSERT_TRUE(test::waitUntil([&] { return view->framesDrawn() > 0; }));
    }
    // The view freed its context and unhooked itself; disposal must not reach it. libmpv takes one
    // render context per core at a time: a new view gets one, and draws the file loaded again
    // (libmpv turned the picture off with the old context), only if the one that went freed its
    // own.
    QWidget window;
    auto *view = new VideoView(&window, VideoRendering::software);
    view->attach(player.get());
    ASSERT_TRUE(view->renderReady());
    test::runTask(player->loadFileAsync(test::fixturePath(QStringLiteral("speech.mp4"))));
    ASSERT_TRUE(test::waitUntil([&] { return view->framesDrawn() > 0; }));
    test::runTask(player->dispose());
    EXPECT_TRUE(player->isDisposed());
    EXPECT_FALSE(view->renderReady());
}

// The offscreen platform may make a GL context through the display's GLX, but composing a GL
// widget there crashes: the view draws in software.
TEST(VideoView, TheOffscreenPlatformGetsTheSoftwareRenderer)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    EXPECT_FALSE(VideoView::openGlAvailable());
    QWidget window;
    VideoView view(&window);
    EXPECT_TRUE(view.usesSoftware());
}

} // namespace
} // namespace vx
