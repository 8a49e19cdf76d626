// Under a bare X server (no window manager): the title bar must move the window itself and
// full screen must set the geometry, since nobody else will.
#include "src/ui/kit/desktop_title_bar.h"

#include "engine/window_control.h"
#include "src/ui/kit/desktop_window.h"
#include "src/ui/kit/desktop_window_edges.h"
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

// Gives each test a shown window whose layout holds only the title bar frame, with a window
// control installed for the desktop window functions to act on.
class TitleBarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        content = new QLabel(QStringLiteral("content"));
        frame = new DesktopTitleBarFrame(content);
        layout->addWidget(frame);
        // Installed first, so that initDesktopWindow already has this window's control to work
        // with.
        setDesktopWindowControl(&control);
        test::runTask(initDesktopWindow());
        window.move(100, 100);
        window.show();
        // The tests use the native handle and real geometry, which are there only once the window
        // is exposed.
        ASSERT_TRUE(waitUntil(
            [&] { return window.isVisible() && window.windowHandle() && window.windowHandle()->isExposed(); }));
    }
    void TearDown() override
    {
        // Full screen is left while the control is still installed. The pointer is cleared
        // afterwards because the control is a member and dies with the fixture.
        test::runTask(setDesktopFullscreen(false));
        setDesktopWindowControl(nullptr);
    }

    // Delivers the event straight to the widget, at a point in its own coordinates. The buttons
    // argument is what is held after the event, so a release passes NoButton.
    void send(QWidget *target, QEvent::Type type, QPoint local, Qt::MouseButtons buttons)
    {
        QMouseEvent event(type, QPointF(local), QPointF(target->mapToGlobal(local)), Qt::LeftButton, buttons,
                          Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    }

    // A mouse event as the window system delivers it: to the window, in its coordinates.
    void sendToWindow(QEvent::Type type, QPoint local, Qt::MouseButton button, Qt::MouseButtons buttons)
    {
        // Valid because SetUp waited for the handle to exist.
        QWindow *handle = window.windowHandle();
        QMouseEvent event(type, QPointF(local), QPointF(handle->mapToGlobal(local)), button, buttons,
                          Qt::NoModifier);
        QApplication::sendEvent(handle, &event);
    }

    QWidget window;
    // Declared after the window it refers to, so it is destroyed before it.
    WidgetWindowControl control{window, nullptr};
    QLabel *content = nullptr;
    DesktopTitleBarFrame *frame = nullptr;
};

TEST_F(TitleBarTest, ThirtyTwoPixelsAboveTheContentWithTheWindowTitle)
{
    EXPECT_EQ(frame->titleBar()->height(), kTitleBarHeight);
    // The layout has no margins, so the content starts exactly where the bar ends.
    EXPECT_EQ(content->geometry().top(), kTitleBarHeight);
    test::runTask(setDesktopTitle(QStringLiteral("clip.mp4")));
    // The bar shows the given title followed by the application's name.
    EXPECT_EQ(frame->titleBar()->titleText(), QStringLiteral("clip.mp4 - Veltrano"));
    test::runTask(setDesktopTitle(std::nullopt));
}

TEST_F(TitleBarTest, DraggingTheBarMovesTheWindow)
{
    const QPoint before = window.pos();
    DesktopTitleBar *bar = frame->titleBar();
    // The middle of the bar, away from its ends, so the press lands on the bar itself.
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
    // The geometry can follow the request with a delay, so it is waited for, while the bar's
    // visibility is checked at once.
    EXPECT_TRUE(waitUntil([&] { return window.geometry() == screen; }));
    // The hidden bar gives up its space, so the content moves to the top.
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
    // The same button toggles, so a second click restores the window.
    frame->titleBar()->maximizeButton()->click();
    EXPECT_FALSE(control.isMaximized());
    frame->titleBar()->minimizeButton()->click();
    EXPECT_TRUE(window.windowState() & Qt::WindowMinimized);
    // Focusing also brings a minimised window back.
    test::runTask(focusDesktopWindow());
    EXPECT_FALSE(window.windowState() & Qt::WindowMinimized);
}

TEST_F(TitleBarTest, DoubleClickOnTheBarMaximisesAndRestores)
{
    const QRect before = window.geometry();
    DesktopTitleBar *bar = frame->titleBar();
    // A third of the way along the bar and 10 pixels down, where the double-click hits the bar and
    // not a button.
    send(bar, QEvent::MouseButtonDblClick, QPoint(bar->width() / 3, 10), Qt::LeftButton);
    EXPECT_TRUE(control.isMaximized());
    send(bar, QEvent::MouseButtonDblClick, QPoint(bar->width() / 3, 10), Qt::LeftButton);
    EXPECT_FALSE(control.isMaximized());
    // Restoring must bring back the exact position and size, not just clear the maximised state.
    EXPECT_TRUE(waitUntil([&] { return window.geometry() == before; }));
}

// A window manager that takes every move it is offered (as openbox does): it grabs the pointer,
// so the bar sees nothing more of that click.
class ManagedWindowControl final : public WindowControl {
public:
    explicit ManagedWindowControl(QWidget &window) : _inner(window) {}
    void setTitle(const QString &title) override { _inner.setTitle(title); }
    void setMinimumSize(QSize size) override { _inner.setMinimumSize(size); }
    void setSize(QSize size) override { _inner.setSize(size); }
    void centre() override { _inner.centre(); }
    QSize primaryDisplaySize() const override { return _inner.primaryDisplaySize(); }
    void setFullScreen(bool on) override { _inner.setFullScreen(on); }
    bool isFullScreen() const override { return _inner.isFullScreen(); }
    void focus() override { _inner.focus(); }
    void setFrameless(bool on) override { _inner.setFrameless(on); }
    // Returning true tells the bar that the move has been taken over, so it does not move the
    // window itself. Nothing is passed to the inner control; the call is only counted.
    bool startSystemMove() override
    {
        ++moves;
        return true;
    }
    void moveBy(QPoint delta) override { _inner.moveBy(delta); }
    void minimize() override { _inner.minimize(); }
    void toggleMaximized() override { _inner.toggleMaximized(); }
    bool isMaximized() const override { return _inner.isMaximized(); }
    void close() override { _inner.close(); }
    QRect geometry() const override { return _inner.geometry(); }

    int moves = 0;

private:
    // Does the real work for everything except the system move, so maximising still changes the
    // test window.
    WidgetWindowControl _inner;
};

TEST_F(TitleBarTest, UnderAWindowManagerADoubleClickMaximisesAndOnlyADragMoves)
{
    ManagedWindowControl managed(window);
    // Replaces the fixture's control for this test only.
    setDesktopWindowControl(&managed);
    DesktopTitleBar *bar = frame->titleBar();
    const QPoint at(bar->width() / 3, 10);
    // A click and a double-click, as the window system delivers them: no move is started, so
    // the second click reaches the bar.
    for (const bool maximised : {true, false}) {
        // The first round maximises and the second restores, each through a full press, release,
        // double-click and release.
        send(bar, QEvent::MouseButtonPress, at, Qt::LeftButton);
        send(bar, QEvent::MouseButtonRelease, at, Qt::NoButton);
        send(bar, QEvent::MouseButtonDblClick, at, Qt::LeftButton);
        send(bar, QEvent::MouseButtonRelease, at, Qt::NoButton);
        EXPECT_EQ(managed.isMaximized(), maximised);
    }
    // Covers both rounds: had a press alone started a move, the count would already be above 0.
    EXPECT_EQ(managed.moves, 0);
    // A small tremble while pressing is still a click; a drag hands the move over once.
    send(bar, QEvent::MouseButtonPress, at, Qt::LeftButton);
    // One pixel each way stays below the drag distance, so the button is held but no move starts.
    send(bar, QEvent::MouseMove, at + QPoint(1, 1), Qt::LeftButton);
    EXPECT_EQ(managed.moves, 0);
    send(bar, QEvent::MouseMove, at + QPoint(30, 5), Qt::LeftButton);
    // The drag is already handed over at this point, so moving further must not start a second
    // one; the count stays at 1.
    send(bar, QEvent::MouseMove, at + QPoint(60, 5), Qt::LeftButton);
    send(bar, QEvent::MouseButtonRelease, at + QPoint(60, 5), Qt::NoButton);
    EXPECT_EQ(managed.moves, 1);
    // Put back before the local control goes out of scope, because TearDown still works through
    // the installed one. The checks above do not stop the test, so this line is reached even if
    // one fails.
    setDesktopWindowControl(&control);
}

// Checks the edge functions on plain numbers, without a window.
TEST(WindowEdges, EdgesCursorsAndGeometry)
{
    const QSize size(800, 600);
    // In an 800 by 600 window the last pixel is (799, 599), which touches two edges at once and so
    // counts as a corner.
    EXPECT_EQ(windowEdgesAt({799, 599}, size), Qt::RightEdge | Qt::BottomEdge);
    EXPECT_EQ(windowEdgesAt({0, 300}, size), Qt::LeftEdge);
    EXPECT_EQ(windowEdgesAt({400, 2}, size), Qt::TopEdge);
    EXPECT_EQ(windowEdgesAt({400, 300}, size), Qt::Edges());
    // x = 800 is one past the last column, so it gives no edge although it is next to the right
    // one.
    EXPECT_EQ(windowEdgesAt({800, 300}, size), Qt::Edges()) << "outside the window";
    // Opposite corners share a diagonal: lower right takes the F cursor, lower left the B one.
    EXPECT_EQ(resizeCursorFor(Qt::RightEdge | Qt::BottomEdge), Qt::SizeFDiagCursor);
    EXPECT_EQ(resizeCursorFor(Qt::LeftEdge | Qt::BottomEdge), Qt::SizeBDiagCursor);
    EXPECT_EQ(resizeCursorFor(Qt::TopEdge), Qt::SizeVerCursor);
    EXPECT_EQ(resizeCursorFor(Qt::LeftEdge), Qt::SizeHorCursor);

    const QRect start(100, 100, 800, 600);
    // The top left stays put while the size grows by the drag: 800 + 50 = 850 and 600 + 40 = 640.
    EXPECT_EQ(resizedGeometry(start, Qt::RightEdge | Qt::BottomEdge, {50, 40}, {480, 360}), QRect(100, 100, 850, 640));
    // Dragging the left edge moves it and keeps the right one; never below the minimum.
    EXPECT_EQ(resizedGeometry(start, Qt::LeftEdge, {-30, 0}, {480, 360}), QRect(70, 100, 830, 600));
    // The drag would leave 100 pixels of width and a negative height, so both stop at the minimum.
    // The right edge stays at 900 and the bottom at 700, which puts the corner at 900 - 480 = 420
    // and 700 - 360 = 340.
    EXPECT_EQ(resizedGeometry(start, Qt::LeftEdge | Qt::TopEdge, {700, 700}, {480, 360}), QRect(420, 340, 480, 360));
}

TEST_F(TitleBarTest, TheLowerRightCornerResizesTheWindowAndShowsItsCursor)
{
    // A known size, so that (400, 300) below is the middle, far from every edge.
    window.resize(800, 600);
    ASSERT_TRUE(waitUntil([&] { return window.size() == QSize(800, 600); }));
    const QRect before = window.geometry();
    // Two pixels in from the right and bottom, still within the grab area.
    const QPoint corner(before.width() - 2, before.height() - 2);
    // No button is held, so this only hovers: the cursor changes and nothing is resized.
    sendToWindow(QEvent::MouseMove, corner, Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(window.windowHandle()->cursor().shape(), Qt::SizeFDiagCursor);
    // Leaving the edge must bring the arrow back.
    sendToWindow(QEvent::MouseMove, QPoint(400, 300), Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(window.windowHandle()->cursor().shape(), Qt::ArrowCursor);

    sendToWindow(QEvent::MouseButtonPress, corner, Qt::LeftButton, Qt::LeftButton);
    // A move changes no button, so the left one appears only among those held.
    sendToWindow(QEvent::MouseMove, corner + QPoint(60, 45), Qt::NoButton, Qt::LeftButton);
    sendToWindow(QEvent::MouseButtonRelease, corner + QPoint(60, 45), Qt::LeftButton, Qt::NoButton);
    // With a window manager the system resize takes over and the size changes on its own time.
    EXPECT_TRUE(waitUntil([&] { return window.size() != before.size(); })) << "the window did not resize";
    EXPECT_EQ(window.pos(), before.topLeft()) << "the opposite corner stays";

    // Maximised, the edges are not grabbed.
    control.toggleMaximized();
    const QRect maximised = window.geometry();
    sendToWindow(QEvent::MouseButtonPress, QPoint(maximised.width() - 2, maximised.height() - 2), Qt::LeftButton,
                 Qt::LeftButton);
    // 200 pixels inwards, far enough that a grabbed corner would visibly shrink the window.
    sendToWindow(QEvent::MouseMove, QPoint(maximised.width() - 200, maximised.height() - 200), Qt::NoButton,
                 Qt::LeftButton);
    sendToWindow(QEvent::MouseButtonRelease, QPoint(maximised.width() - 200, maximised.height() - 200),
                 Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(window.geometry(), maximised);
    // Leaves the window restored before TearDown.
    control.toggleMaximized();
}

} // namespace
} // namespace vx
