/*
 * Checks the sizes, answers and colours of the dialogs shown over a navigator, along with the
 * navigator's own page stack and notices. A dialog is opened as a modal route, and its answer
 * arrives through a future that completes when the route closes, with a value or with none. The
 * fixture gives its tests a navigator of known size under the dark theme, from which the expected
 * panel sizes follow. The theme is shared by the whole process, so a test that changes it sets it
 * back.
 */
#include "src/ui/kit/dialogs.h"
#include "src/ui/kit/theme.h"

#include "tests/support/run_task.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPushButton>

#include <gtest/gtest.h>

namespace vx {
namespace {

// One window height with the two heights expected from it: the most a sheet may take, and the
// height of a page.
struct HeightCase {
    int window;
    int sheetMax;
    int page;
};

class DialogHeightTest : public ::testing::TestWithParam<HeightCase> {};

TEST_P(DialogHeightTest, FollowsTheWindowHeightWithinItsBounds)
{
    const HeightCase c = GetParam();
    EXPECT_EQ(adaptiveSheetMaxHeight(c.window), c.sheetMax);
    EXPECT_EQ(desktopPageHeight(c.window), c.page);
}

// A sheet may take the window height less 96, held between 240 and 600; a page takes the height
// less 64, held between 320 and 640. For 500 that is 404 and 436. For 300 the results would be 204
// and 236, so both lower bounds apply. 336 and 696 are the heights at which the sheet just meets
// its bounds.
INSTANTIATE_TEST_SUITE_P(Windows, DialogHeightTest,
                         ::testing::Values(HeightCase{500, 404, 436}, HeightCase{300, 240, 320},
                                           HeightCase{900, 600, 640}, HeightCase{336, 240, 320},
                                           HeightCase{696, 600, 632}),
                         [](const auto &info) { return "window" + std::to_string(info.param.window); });

class DialogRouteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Applied before the widgets are built and shown, so the tests do not depend on a theme
        // left by an earlier one.
        applyTheme(brandTheme(Brightness::dark));
        navigator.resize(800, 500);
        navigator.setHome(new QWidget);
        navigator.show();
    }
    Navigator navigator;
};

TEST_F(DialogRouteTest, TheSheetAndThePageTakeTheirSizesFromTheWindow)
{
    auto *content = new QWidget;
    content->setMinimumHeight(2000); // wants more than it may have
    ModalRoute *sheet = openAdaptiveSheet(navigator, content, QStringLiteral("Title"));
    // The content asks for 2000, yet the panel stops at the sheet limit for a window 500 high,
    // which is 500 less 96.
    EXPECT_EQ(sheet->panel()->size(), QSize(480, 404));
    sheet->close();

    ModalRoute *page = openDesktopPage(navigator, new QWidget);
    EXPECT_EQ(page->panel()->size(), QSize(600, 436));
    navigator.resize(640, 300);
    // The open page follows the resize. Its width is 640 less 64, but its height would be 236 and
    // is held at 320, so the panel ends up taller than the 300 of the window.
    EXPECT_EQ(page->panel()->size(), QSize(576, 320)); // 32 from each side
}

TEST_F(DialogRouteTest, ADialogAnswersWithTheValueItIsClosedWith)
{
    // The button actions are built before the dialog exists, so they capture this variable by
    // reference and read it only when clicked. It must be set before the first click.
    QWidget *dialog = nullptr;
    auto *alert = new AppAlertDialog(QStringLiteral("Delete?"), QStringLiteral("Gone for good."),
                                     {{QStringLiteral("Keep"), [&] { closeRoute(dialog, false); }},
                                      {QStringLiteral("Delete"), [&] { closeRoute(dialog, true); }, true, true}});
    dialog = alert;
    auto answer = showAppDialog(navigator, alert);
    // The click is queued, so it runs only once the task below turns the event loop, when the
    // answer is already being waited for.
    QMetaObject::invokeMethod(
        alert->buttons()[1], [b = alert->buttons()[1]] { static_cast<QPushButton *>(b)->click(); },
        Qt::QueuedConnection);
    const RouteResult result = test::runTask(std::move(answer));
    // Having a value is checked apart from the value itself, because the Keep button also answers
    // with one, false, which is not the same as no answer.
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->toBool());
    // The answer can arrive before the route has left the navigator's list, so its removal is
    // waited for.
    EXPECT_TRUE(test::waitUntil([&] { return navigator.modalRoutes().empty(); }));
}

TEST_F(DialogRouteTest, TheBarrierTheCloseButtonAndTheNavigatorGoingAwayAnswerNone)
{
    ModalRoute *route = openAppDialog(navigator, new AppAlertDialog(std::nullopt, QStringLiteral("x"), {}));
    // The future is taken before the route closes, since the route pointer should not be relied on
    // afterwards.
    auto future = route->result();
    // The point lies near the route's top left corner, outside the dialog panel, so the press
    // lands on the barrier.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), route->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(route, &press);
    // No event loop runs between the press and this check: closing has to complete the future at
    // once. Reading the result directly is valid only for a completed future.
    ASSERT_TRUE(future.isCompleted());
    EXPECT_EQ(future.await_resume(), std::nullopt);

    ModalRoute *sheet = openAdaptiveSheet(navigator, new QWidget, std::nullopt);
    auto sheetFuture = sheet->result();
    auto *close = sheet->findChild<QPushButton *>(QStringLiteral("vxSheetClose"));
    ASSERT_NE(close, nullptr);
    close->click();
    ASSERT_TRUE(sheetFuture.isCompleted());
    EXPECT_EQ(sheetFuture.await_resume(), std::nullopt);

    // Made on the heap so that it can be deleted while its dialog is still open. The future is
    // held apart from the route and must be completed by that deletion, or a waiting caller would
    // never resume.
    auto *other = new Navigator;
    other->setHome(new QWidget);
    auto orphan = openAppDialog(*other, new QWidget)->result();
    delete other;
    ASSERT_TRUE(orphan.isCompleted());
    EXPECT_EQ(orphan.await_resume(), std::nullopt);
}

TEST_F(DialogRouteTest, ADestructivePrimaryActionIsFilledWithTheErrorColour)
{
    for (Brightness b : {Brightness::dark, Brightness::light}) {
        applyTheme(brandTheme(b));
        // The first action sets both flags and should be filled; the second sets only the last one
        // and should keep the plain text role.
        AppAlertDialog alert(std::nullopt, QStringLiteral("x"),
                             {{QStringLiteral("a"), {}, true, true}, {QStringLiteral("b"), {}, false, true}});
        alert.resize(400, 200);
        alert.show();
        const QImage image = alert.grab().toImage();
        const QWidget *destructive = alert.buttons()[0];
        const QPoint centre = destructive->geometry().center();
        // Sampled a third of the width left of the centre, to miss the label while staying clear
        // of the rounded end. In a button 90 wide that is 15 from its left edge.
        EXPECT_EQ(image.pixelColor(centre.x() - destructive->width() / 3, centre.y()).rgb(),
                  QColor::fromRgba(b == Brightness::dark ? 0xFFF2B8B5 : 0xFFB3261E).rgb());
        EXPECT_EQ(alert.buttons()[1]->property("vxRole").toString(), QStringLiteral("text"));
    }
    applyTheme(brandTheme(Brightness::dark));
}

TEST(NavigatorTest, AnUnknownRouteNameLeavesNoPage)
{
    Navigator navigator;
    navigator.setHome(new QWidget);
    navigator.setRoutes({{QStringLiteral("/settings"), [] { return new QWidget; }}});
    EXPECT_FALSE(navigator.pushNamed(QStringLiteral("/nowhere")));
    // The home page counts as one, so a refused name leaves the depth at 1.
    EXPECT_EQ(navigator.depth(), 1);
    EXPECT_TRUE(navigator.pushNamed(QStringLiteral("/settings")));
    EXPECT_EQ(navigator.depth(), 2);
    EXPECT_TRUE(navigator.pop());
    // Only the home page is left by now, and it cannot be popped.
    EXPECT_FALSE(navigator.pop());
}

TEST(NavigatorTest, ANoticeShowsItsTextAndRunsItsActionOnce)
{
    Navigator navigator;
    navigator.resize(600, 400);
    navigator.show();
    int runs = 0;
    navigator.showNotice(QStringLiteral("Opened"), QStringLiteral("Undo"), [&] { ++runs; });
    EXPECT_EQ(navigator.noticeText(), QStringLiteral("Opened"));
    // No home page is set, so a page's button cannot be found in place of the notice's.
    auto *button = navigator.findChild<QPushButton *>();
    ASSERT_NE(button, nullptr);
    button->click();
    // The second click goes through the same pointer, so the button has to outlive the first one
    // even though the notice is already dismissed.
    button->click();
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(navigator.noticeVisible());
}

TEST(BrandMarkTest, CornersAreAQuarterOfTheSide)
{
    EXPECT_EQ(BrandMark(16).cornerRadius(), 4);
    EXPECT_EQ(BrandMark(64).cornerRadius(), 16);
}

TEST(ThemeTest, AppearanceChoosesTheLook)
{
    // The flag says whether the system is dark, and it counts only in system mode. An empty or
    // unknown setting gives dark even when the system is light, and an explicit light setting wins
    // over a dark system.
    EXPECT_EQ(resolveBrightness(themeModeFor(QString()), false), Brightness::dark);
    EXPECT_EQ(resolveBrightness(themeModeFor(QStringLiteral("bogus")), false), Brightness::dark);
    EXPECT_EQ(resolveBrightness(themeModeFor(QStringLiteral("light")), true), Brightness::light);
    EXPECT_EQ(resolveBrightness(themeModeFor(QStringLiteral("system")), true), Brightness::dark);
    EXPECT_EQ(resolveBrightness(themeModeFor(QStringLiteral("system")), false), Brightness::light);
    EXPECT_EQ(brandTheme(Brightness::dark).titleBarBackground(), QColor::fromRgba(0xFF0B1015));
    EXPECT_EQ(brandTheme(Brightness::light).titleBarBackground(), QColor::fromRgba(0xFFF7F8F5));
}

} // namespace
} // namespace vx
