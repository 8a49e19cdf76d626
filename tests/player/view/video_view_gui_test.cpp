// The GL path under a real display: the render context is made once the widget has its GL
// context, frames arrive, and disposing the player frees the context with the view still shown,
// as closing the view first does.
// The automatic choice takes that path only on hardware OpenGL.
#include "player/view/video_view.h"

#include "tests/player/view/rendering_player.h"
#include "tests/support/fixtures.h"
#include "tests/support/run_task.h"

#include <QBackingStore>
#include <QPainter>
#include <QThread>
#include <QWindow>

#include <gtest/gtest.h>

#include <memory>

namespace vx {
namespace {

// A GL view of `player` in `window`, shown, once its render context is made (or could not be).
VideoView *shownGlView(QWidget &window, Player *player)
{
    window.resize(320, 180);
    auto *view = new VideoView(&window, VideoRendering::openGl);
    view->resize(320, 180);
    view->attach(player);
    window.show();
    test::runTask(view->waitRenderReady());
    return view;
}

TEST(VideoViewGl, DrawsFramesAndFreesTheContextBeforeTheCore)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    if (!VideoView::openGlAvailable())
        GTEST_SKIP() << "no OpenGL on this display";
    for (int round = 0; round < 3; ++round) {
        auto player = std::make_unique<Player>();
        PlayerConfig config;
        config.videoOutput = QStringLiteral("libmpv");
        player->configure(config);
        player->setOption(QStringLiteral("ao"), QStringLiteral("null"));
        player->initialize();
        QWidget window;
        VideoView *view = shownGlView(window, player.get());
        ASSERT_FALSE(view->usesSoftware());
        ASSERT_TRUE(view->renderReady());
        test::runTask(player->loadFileAsync(test::fixturePath(QStringLiteral("speech.mp4"))));
        ASSERT_TRUE(test::waitUntil([&] { return view->framesDrawn() > 2; }));
        test::runTask(player->dispose());
        EXPECT_FALSE(view->renderReady());
    }
}

// The view closes while libmpv still draws into it: its surface frees the render context with
// the GL context still there, and nothing of the surface runs again while Qt tears that context
// down; the player is left with no hook to reach.
TEST(VideoViewGl, ViewClosingFirstFreesTheRenderContextAndLeavesThePlayerDisposable)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    if (!VideoView::openGlAvailable())
        GTEST_SKIP() << "no OpenGL on this display";
    auto player = test::renderingPlayer();
    {
        QWidget window;
        VideoView *view = shownGlView(window, player.get());
        ASSERT_FALSE(view->usesSoftware());
        ASSERT_TRUE(view->renderReady());
        test::runTask(player->loadFileAsync(test::fixturePath(QStringLiteral("speech.mp4"))));
        test::runTask(player->setPropertyAsync(QStringLiteral("pause"), QStringLiteral("no")));
        ASSERT_TRUE(test::waitUntil([&] { return view->framesDrawn() > 2; }));
    }
    // Frames still on their way to the view that went must not reach it.
    QCoreApplication::processEvents();
    // libmpv takes one render context per core at a time: a new view gets one, and draws the
    // file loaded again (libmpv turned the picture off with the old context), only if the one
    // that went freed its own.
    QWidget window;
    VideoView *view = shownGlView(window, player.get());
    ASSERT_TRUE(view->renderReady());
    test::runTask(player->loadFileAsync(test::fixturePath(QStringLiteral("speech.mp4"))));
    ASSERT_TRUE(test::waitUntil([&] { return view->framesDrawn() > 2; }));
    test::runTask(player->dispose());
    EXPECT_TRUE(player->isDisposed());
    EXPECT_FALSE(view->renderReady());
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

// Laid over the picture: a solid box, or only its outline once `hollow`, so that what shows
// through it comes from the picture under it.
class Box : public QWidget {
public:
    using QWidget::QWidget;
    bool hollow = false;
    int paints = 0;

protected:
    void paintEvent(QPaintEvent *) override
    {
        ++paints;
        QPainter painter(this);
        if (hollow) {
            painter.setPen(QPen(Qt::red, 2));
            painter.drawRect(rect().adjusted(1, 1, -1, -1));
        } else {
            painter.fillRect(rect(), Qt::blue);
        }
    }
};

// The software picture in a real window, away from the window's corner: a frame lands where the
// view is, and a widget over the picture repainted alone, with no new frame, shows the last
// frame's pixels through it and beside it.
TEST(VideoViewSoftware, AnOverlayRepaintedAloneShowsTheLastFrameUnderIt)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    QWidget window;
    window.resize(400, 300);
    auto *view = new VideoView(&window, VideoRendering::software);
    const QPoint at(40, 20);
    view->setGeometry(QRect(at, QSize(320, 240)));
    auto *box = new Box(&window);
    box->setGeometry(QRect(at + QPoint(100, 80), QSize(60, 40)));
    box->raise();

    auto player = test::renderingPlayer();
    view->attach(player.get());
    window.show();
    ASSERT_TRUE(test::waitUntil([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }));
    test::runTask(player->loadFileAsync(test::fixturePath(QStringLiteral("speech.mp4"))));
    test::runTask(player->setPropertyAsync(QStringLiteral("pause"), QStringLiteral("no")));
    ASSERT_TRUE(test::waitUntil([&] { return view->framesDrawn() > 5; }));
    test::runTask(player->setPropertyAsync(QStringLiteral("pause"), QStringLiteral("yes")));
    // Paused: the frames stop coming.
    ASSERT_TRUE(test::waitUntil([&] {
        const int64_t seen = view->framesDrawn();
        QThread::msleep(300);
        QCoreApplication::processEvents();
        return view->framesDrawn() == seen;
    }));
    const int64_t frames = view->framesDrawn();
    const int paints = box->paints;
    box->hollow = true;
    box->update();
    ASSERT_TRUE(test::waitUntil([&] { return box->paints > paints; }));
    QCoreApplication::processEvents();
    ASSERT_EQ(view->framesDrawn(), frames);

    const QImage frame = view->lastSoftwareFrame();
    // What the window holds, read from its own image: the screen's copy could show another
    // test's window over this one.
    QPaintDevice *store = window.backingStore() ? window.backingStore()->paintDevice() : nullptr;
    ASSERT_TRUE(store && store->devType() == QInternal::Image);
    const QImage shown = static_cast<const QImage *>(store)->copy();
    ASSERT_EQ(frame.size(), QSize(320, 240));
    ASSERT_EQ(shown.size(), window.size());
    int differing = 0;
    QString first;
    // Inside the outline, around the box and across the picture.
    const QRect inside = box->geometry().adjusted(4, 4, -4, -4);
    for (int y = 0; y < frame.height(); y += 3) {
        for (int x = 0; x < frame.width(); x += 3) {
            const QPoint p = at + QPoint(x, y);
            if (box->geometry().contains(p) && !inside.contains(p))
                continue;
            if ((shown.pixel(p) & 0xffffff) != (frame.pixel(x, y) & 0xffffff)) {
                if (differing++ == 0)
                    first = QStringLiteral("(%1, %2)").arg(x).arg(y);
            }
        }
    }
    EXPECT_EQ(differing, 0) << "first at " << first.toStdString();
    // The picture itself, not a black one: the grab is of something.
    EXPECT_NE(shown.pixel(inside.center()) & 0xffffff, shown.pixel(at + QPoint(2, 2)) & 0xffffff);
    test::runTask(player->dispose());
}

} // namespace
} // namespace vx
