// Under a bare X server (no window manager): the title bar must move the window itself and
// full screen must set the geometry, since nobody else will.
#include "src/ui/kit/desktop_title_bar.h"

#include "engine/window_control.h"
#include "src/ui/kit/desktop_window.h"
#include "tests/support/run_task.h"

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::waitUntil;

class TitleBarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        content = new QLabel(QStringLiteral("content"));
        frame = new DesktopTitleBarFrame(content);
        layout->addWidget(frame);
        setDesktopWindowControl(&control);
        test::runTask(initDesktopWindow());
        window.move(100, 100);
        window.show();
        ASSERT_TRUE(waitUntil(
            [&] { return window.isVisible() && window.windowHandle() && window.windowHandle()->isExposed(); }));
    }
    void TearDown() override
    {
        test::runTask(setDesktopFullscreen(false));
        setDesktopWindowControl(nullptr);
    }

    void send(QWidget *target, QEvent::Type type, QPoint local, Qt::MouseButtons buttons)
    {
        QMouseEvent event(type, QPointF(local), QPointF(target->mapToGlobal(local)), Qt::LeftButton, buttons,
                          Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    }

    QWidget window;
    WidgetWindowControl control{window, nullptr};
    QLabel *content = nullptr;
    DesktopTitleBarFrame *frame = nullptr;
};

TEST_F(TitleBarTest, ThirtyTwoPixelsAboveTheContentWithTheWindowTitle)
{
    EXPECT_EQ(frame->titleBar()->height(), kTitleBarHeight);
    EXPECT_EQ(content->geometry().top(), kTitleBarHeight);
    test::runTask(setDesktopTitle(QStringLiteral("clip.mp4")));
    EXPECT_EQ(frame->titleBar()->titleText(), QStringLiteral("clip.mp4 - Veltrano"));
    test::runTask(setDesktopTitle(std::nullopt));
}

TEST_F(TitleBarTest, DraggingTheBarMovesTheWindow)
{
    const QPoint before = window.pos();
    DesktopTitleBar *bar = frame->titleBar();
    const QPoint grip(bar->width() / 2, 10);
    send(bar, QEvent::MouseButtonPress, grip, Qt::LeftButton);
    send(bar, QEvent::MouseMove, grip + QPoint(40, 25), Qt::LeftButton);
    send(bar, QEvent::MouseButtonRelease, grip + QPoint(40, 25), Qt::NoButton);
    // With a window manager the system move takes over and the window moves on its own time.
    EXPECT_TRUE(waitUntil([&] { return window.pos() != before; })) << "the window did not move";
}

TEST_F(TitleBarTest, FullScreenHidesTheBarAndCoversTheScreen)
{
    test::runTask(setDesktopFullscreen(true));
    EXPECT_TRUE(desktopFullscreen().value());
    EXPECT_FALSE(frame->titleBar()->isVisible());
    const QRect screen = window.screen()->geometry();
    EXPECT_TRUE(waitUntil([&] { return window.geometry() == screen; }));
    EXPECT_EQ(content->geometry().top(), 0);

    test::runTask(setDesktopFullscreen(false));
    EXPECT_TRUE(frame->titleBar()->isVisible());
    EXPECT_TRUE(waitUntil([&] { return window.geometry() != screen; }));
}

TEST_F(TitleBarTest, TheButtonsMaximiseAndMinimise)
{
    frame->titleBar()->maximizeButton()->click();
    EXPECT_TRUE(control.isMaximized());
    EXPECT_TRUE(waitUntil([&] { return window.geometry() == window.screen()->availableGeometry(); }));
    frame->titleBar()->maximizeButton()->click();
    EXPECT_FALSE(control.isMaximized());
    frame->titleBar()->minimizeButton()->click();
    EXPECT_TRUE(window.windowState() & Qt::WindowMinimized);
    test::runTask(focusDesktopWindow());
    EXPECT_FALSE(window.windowState() & Qt::WindowMinimized);
}

} // namespace
} // namespace vx
