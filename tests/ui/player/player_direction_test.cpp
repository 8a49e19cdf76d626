// The player screen in a right-to-left interface: what is placed by hand (the caption panel and
// its line, the library button, the controls bar and the panel's header) stands mirrored, while
// time keeps running left to right (the seek bar, its hover bubble, the order of the two seek
// buttons). Back left to right, everything is where it was.
#include "src/ui/kit/navigator.h"
#include "src/ui/player/desktop_caption_inspector.h"
#include "src/ui/player/desktop_controls.h"
#include "src/ui/player/library_button.h"
#include "src/ui/player/player_layout_part.h"
#include "src/ui/player/seek_bar.h"
#include "src/ui/player/video_layer.h"
#include "tests/ui/player/player_view_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEnterEvent>
#include <QLineEdit>
#include <QMouseEvent>

#include <gtest/gtest.h>

#include <functional>

namespace vx {
namespace {

using test::fixturePath;
using test::openSpeechScreen;
using test::ScreenRig;
using test::waitUntil;

// `rect` (in the navigator's coordinates) mirrored about the middle of a `width`-wide navigator.
QRect mirroredIn(int width, const QRect &rect)
{
    return QRect(width - rect.x() - rect.width(), rect.y(), rect.width(), rect.height());
}

QRect placeIn(const QWidget &navigator, const QWidget *widget)
{
    return widget ? QRect(widget->mapTo(&navigator, QPoint(0, 0)), widget->size()) : QRect();
}

// Where `rect` stands across: its left edge and its width. What is above it in the panel (the
// status line) may change its height meanwhile.
std::pair<int, int> across(const QRect &rect)
{
    return {rect.x(), rect.width()};
}

// Hovers `bar` at `x` (in its own coordinates) from outside, as a pointer coming in does.
void hover(SeekBar *bar, int x)
{
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(bar, &leave);
    const QPointF at(x, bar->height() / 2.0);
    QEnterEvent enter(at, at, bar->mapToGlobal(at));
    QApplication::sendEvent(bar, &enter);
    QMouseEvent move(QEvent::MouseMove, at, bar->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(bar, &move);
}

class PlayerDirectionTest : public ::testing::Test {
protected:
    void TearDown() override { QGuiApplication::setLayoutDirection(Qt::LeftToRight); }
};

TEST_F(PlayerDirectionTest, WhatIsPlacedByHandMirrorsAndTimeStaysLeftToRight)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    ScreenRig rig;
    test::FakeDesktopWindow window;
    rig.window = &window;
    Navigator navigator;
    auto *view = openSpeechScreen(navigator, rig.services(), {1280, 800});
    ASSERT_TRUE(waitUntil([&] { return view->context().playbackFacts().openFinished; }, std::chrono::seconds(30)));
    PlayerLayoutPart &layout = view->layoutPart();
    ASSERT_TRUE(layout.panelShown() && layout.panelDocked());
    DesktopControls *controls = view->controlsPart().controls();
    SeekBar *bar = controls->seekBar();
    ASSERT_GT(view->context().playbackFacts().duration, 0);
    QWidget *inspector = layout.panelColumn()->findChild<DesktopCaptionInspector *>();
    ASSERT_TRUE(inspector);
    // Painted over the picture, the controls must have their size before the look.
    ASSERT_TRUE(waitUntil([&] { return bar->width() > 0; }));

    struct Row {
        const char *name;
        std::function<QWidget *()> widget;
    };
    const auto inPanel = [inspector](const char *name) {
        return [inspector, name]() -> QWidget * { return inspector->findChild<QWidget *>(QString::fromLatin1(name)); };
    };
    const auto firstSegment = [inspector]() -> QWidget * {
        auto *segments = inspector->findChild<QWidget *>(u"display-mode"_qs);
        return segments ? segments->findChildren<QAbstractButton *>().value(0) : nullptr;
    };
    const Row mirrored[] = {
        {"caption panel", [&] { return layout.panelColumn(); }},
        {"picture", [&] { return view->videoLayer(); }},
        {"panel's header", inPanel("inspector-header")},
        {"panel's switch", inPanel("translate-switch")},
        {"panel's close button", inPanel("close")},
        {"first display segment", firstSegment},
        {"library button", [&] { return view->controlsPart().libraryButton(); }},
        {"more button", [&] { return controls->moreButton(); }},
        {"play button", [&] { return controls->playButton(); }},
        {"time", [&] { return controls->timeText(); }},
        {"panel button", [&] { return controls->panelButton(); }},
        {"full screen button", [&] { return controls->fullscreenButton(); }},
        {"seek bar", [&] { return bar; }},
    };
    const auto places = [&] {
        std::vector<QRect> out;
        for (const Row &row : mirrored)
            out.push_back(placeIn(navigator, row.widget()));
        return out;
    };
    const auto settle = [&](Qt::LayoutDirection direction) {
        QGuiApplication::setLayoutDirection(direction);
        // Layouts place their widgets from the event loop.
        for (int i = 0; i < 5; ++i)
            QApplication::processEvents();
    };
    // The bubble over a point near the bar's start, in the bar's coordinates, with its text.
    const auto bubble = [&] {
        hover(bar, 30);
        return std::pair{bar->hoverBubbleRect(), bar->hoverBubbleText()};
    };
    // The two seek buttons, as the seek bar runs: back on the left, forward on the right.
    const auto seekButtonsInTimeOrder = [&] {
        return placeIn(navigator, controls->backButton()).right()
            < placeIn(navigator, controls->forwardButton()).left();
    };

    const std::vector<QRect> leftToRight = places();
    const auto leftToRightBubble = bubble();
    ASSERT_FALSE(leftToRightBubble.first.isEmpty());
    EXPECT_TRUE(seekButtonsInTimeOrder());
    for (size_t i = 0; i < leftToRight.size(); ++i)
        ASSERT_FALSE(leftToRight[i].isEmpty()) << mirrored[i].name;
    // Each row must show the mirroring: none of them stands in the middle already.
    for (size_t i = 0; i < leftToRight.size(); ++i)
        ASSERT_NE(mirroredIn(navigator.width(), leftToRight[i]), leftToRight[i]) << mirrored[i].name;

    settle(Qt::RightToLeft);
    const std::vector<QRect> rightToLeft = places();
    for (size_t i = 0; i < rightToLeft.size(); ++i)
        EXPECT_EQ(across(rightToLeft[i]), across(mirroredIn(navigator.width(), leftToRight[i]))) << mirrored[i].name;
    EXPECT_LT(placeIn(navigator, layout.panelColumn()).right(), navigator.width() / 2) << "the panel stands left";
    EXPECT_TRUE(seekButtonsInTimeOrder());
    EXPECT_EQ(bar->layoutDirection(), Qt::LeftToRight);
    // Louder to the right, and numbers with their units, read left to right as well.
    EXPECT_TRUE(controls->volumeSlider()->isLeftToRight());
    for (QLineEdit *number : inspector->findChildren<QLineEdit *>())
        EXPECT_TRUE(number->isLeftToRight()) << qPrintable(number->parentWidget()->objectName());
    EXPECT_EQ(bubble(), leftToRightBubble) << "the bubble stays over the pointer's time";

    settle(Qt::LeftToRight);
    const std::vector<QRect> back = places();
    for (size_t i = 0; i < back.size(); ++i)
        EXPECT_EQ(across(back[i]), across(leftToRight[i])) << mirrored[i].name << " back left to right";
    EXPECT_TRUE(seekButtonsInTimeOrder());
    EXPECT_EQ(bubble(), leftToRightBubble);

    navigator.setHome(new QWidget);
    EXPECT_TRUE(waitUntil([] { return PlayerView::pendingDisposals() == 0; }));
}

// The panel floating over a narrow picture lies over the picture's end edge, the left one right
// to left, and notices keep clear of it on that side.
TEST_F(PlayerDirectionTest, TheFloatingPanelLiesOverThePicturesEndEdge)
{
    VX_REQUIRE_FIXTURE("speech.mp4");
    QGuiApplication::setLayoutDirection(Qt::RightToLeft);
    ScreenRig rig;
    test::FakeDesktopWindow window;
    rig.window = &window;
    Navigator navigator;
    auto *view = openSpeechScreen(navigator, rig.services(), {820, 600});
    ASSERT_TRUE(waitUntil([&] { return view->context().playbackFacts().openFinished; }, std::chrono::seconds(30)));
    PlayerLayoutPart &layout = view->layoutPart();
    ASSERT_FALSE(layout.panelDocked());
    if (!layout.panelOpen())
        layout.toggleDesktopPanel(QStringLiteral("button"));
    ASSERT_TRUE(layout.panelShown());
    const QRect panel = layout.panelColumn()->geometry();
    EXPECT_EQ(panel.left(), 0);
    EXPECT_EQ(view->videoLayer()->geometry(), view->rect()) << "the picture stays whole under the panel";
    const QRect notices = view->noticeArea();
    EXPECT_EQ(notices.left(), panel.right() + 1);
    EXPECT_EQ(notices.right(), view->videoLayer()->geometry().right());
    navigator.setHome(new QWidget);
    EXPECT_TRUE(waitUntil([] { return PlayerView::pendingDisposals() == 0; }));
}

} // namespace
} // namespace vx
