// Escape and the keyboard focus around modal routes, with keys delivered the way the window
// delivers them (to its focus widget, or to the window itself when no widget has the focus):
// Escape closes the top route wherever the focus stands in the window, a widget in the route that
// takes Escape itself and an open drop-down keep it, a closing route hands the focus back (with
// the ring when the keyboard opened it), a widget beneath cannot take the focus from the route on
// top, and notices stand beneath every open route.
#include "src/ui/kit/dialogs.h"
#include "src/ui/kit/focus_ring.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/kit/theme.h"

#include "tests/support/run_task.h"
#include "tests/ui/tab_walk.h"

#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::waitUntil;

// Counts the Escapes that reach it, and takes them only when told to.
class EscapeCounter : public QPushButton {
public:
    explicit EscapeCounter(bool takes, QWidget *parent = nullptr) : QPushButton(parent), _takes(takes)
    {
        setFocusPolicy(Qt::StrongFocus);
    }
    int escapes = 0;

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        if (event->key() != Qt::Key_Escape) {
            QPushButton::keyPressEvent(event);
            return;
        }
        ++escapes;
        if (_takes)
            event->accept();
        else
            event->ignore();
    }

private:
    bool _takes;
};

class ModalRouteKeysTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        applyTheme(brandTheme(Brightness::dark));
        navigator.resize(800, 500);
        auto *home = new QWidget;
        pageButton = new EscapeCounter(false, home);
        navigator.setHome(home);
        navigator.show();
        ASSERT_TRUE(waitUntil([&] { return navigator.windowHandle() && navigator.windowHandle()->isExposed(); }));
    }

    // A route with one focusable button in it.
    ModalRoute *openRoute(EscapeCounter **button, bool buttonTakesEscape = false)
    {
        auto *content = new QWidget;
        auto *layout = new QVBoxLayout(content);
        auto *inside = new EscapeCounter(buttonTakesEscape, content);
        layout->addWidget(inside);
        if (button)
            *button = inside;
        return openAppDialog(navigator, content);
    }

    // As a key press on the window's system window: Qt hands it to the window's focus widget.
    void pressEscape() { QTest::keyClick(navigator.windowHandle(), Qt::Key_Escape); }

    // Focus events reach only the widgets of the active window.
    void activate()
    {
        QApplication::setActiveWindow(&navigator);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&navigator));
    }

    std::vector<ModalRoute *> open() const { return navigator.modalRoutes(); }

    Navigator navigator;
    EscapeCounter *pageButton = nullptr;
};

// Wherever the focus was left (a widget rebuilt away, a page beneath the routes, a route beneath
// the top one), Escape closes the top route only, and the next Escape the one beneath.
TEST_F(ModalRouteKeysTest, EscapeClosesTheTopRouteWhereverTheFocusStands)
{
    enum class Focus { nowhere, pageBeneath, routeBeneath, topRoute };
    const std::pair<Focus, const char *> cases[] = {{Focus::nowhere, "nowhere"},
                                                    {Focus::pageBeneath, "on the page beneath"},
                                                    {Focus::routeBeneath, "in the route beneath"},
                                                    {Focus::topRoute, "in the top route"}};
    for (const auto &[where, name] : cases) {
        SCOPED_TRACE(name);
        EscapeCounter *lowerButton = nullptr;
        EscapeCounter *topButton = nullptr;
        ModalRoute *lower = openRoute(&lowerButton);
        ModalRoute *top = openRoute(&topButton);
        ASSERT_EQ(open(), (std::vector<ModalRoute *>{lower, top}));
        pageButton->escapes = 0;
        switch (where) {
        case Focus::nowhere: {
            // The focused widget is replaced under the focus, as a rebuilt list replaces its rows.
            auto *doomed = new QPushButton(top->panel());
            doomed->show();
            doomed->setFocus();
            ASSERT_EQ(navigator.focusWidget(), doomed);
            delete doomed;
            ASSERT_EQ(navigator.focusWidget(), nullptr);
            break;
        }
        case Focus::pageBeneath:
            pageButton->setFocus();
            break;
        case Focus::routeBeneath:
            lowerButton->setFocus();
            break;
        case Focus::topRoute:
            topButton->setFocus();
            break;
        }
        const auto lowerResult = lower->result();
        const auto topResult = top->result();
        pressEscape();
        EXPECT_TRUE(topResult.isCompleted());
        EXPECT_FALSE(lowerResult.isCompleted()) << "only the route on top closes";
        EXPECT_EQ(pageButton->escapes, 0) << "the page beneath never sees it";
        ASSERT_TRUE(waitUntil([&] { return open().size() == 1; }));
        EXPECT_EQ(open().front(), lower);
        pressEscape();
        EXPECT_TRUE(lowerResult.isCompleted());
        ASSERT_TRUE(waitUntil([&] { return open().empty(); }));
    }
}

// A widget in the top route that takes Escape (a field reverting its edit) keeps it, and so does
// an open drop-down; the route closes on the Escape after, on the drop-down closed again.
TEST_F(ModalRouteKeysTest, WhatTakesEscapeInsideTheRouteKeepsIt)
{
    EscapeCounter *taker = nullptr;
    ModalRoute *route = openRoute(&taker, true);
    const auto result = route->result();
    taker->setFocus();
    pressEscape();
    EXPECT_EQ(taker->escapes, 1);
    EXPECT_FALSE(result.isCompleted());

    auto *box = new QComboBox(taker->parentWidget());
    box->addItems({u"one"_qs, u"two"_qs});
    taker->parentWidget()->layout()->addWidget(box);
    box->show();
    box->setFocus();
    box->showPopup();
    ASSERT_TRUE(waitUntil([&] { return QApplication::activePopupWidget() != nullptr; }));
    QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return QApplication::activePopupWidget() == nullptr; }));
    EXPECT_FALSE(result.isCompleted()) << "Escape closed the list, not the dialog";

    // On the closed drop-down, the next one closes the route.
    ASSERT_EQ(navigator.focusWidget(), box);
    pressEscape();
    EXPECT_TRUE(result.isCompleted());
}

// A route that closes gives the focus back to the widget that had it when the route opened, so
// the keys go on where they were; when that widget is gone, to the route now on top.
TEST_F(ModalRouteKeysTest, ClosingHandsTheFocusBack)
{
    EscapeCounter *lowerButton = nullptr;
    ModalRoute *lower = openRoute(&lowerButton);
    lowerButton->setFocus();
    EscapeCounter *topButton = nullptr;
    ModalRoute *top = openRoute(&topButton);
    topButton->setFocus();
    top->close();
    EXPECT_EQ(navigator.focusWidget(), lowerButton);

    ModalRoute *again = openRoute(&topButton);
    topButton->setFocus();
    delete lowerButton;
    again->close();
    EXPECT_EQ(navigator.focusWidget(), lower);

    lower->close();
    ASSERT_TRUE(waitUntil([&] { return open().empty(); }));
    pageButton->setFocus();
    ModalRoute *over = openRoute(nullptr);
    over->close();
    EXPECT_EQ(navigator.focusWidget(), pageButton);
}

// A route opened from the keyboard gives the focus back with the ring, when the keyboard closes
// it too; one opened by a click, or closed by one, gives it back plainly.
TEST_F(ModalRouteKeysTest, ARouteOpenedFromTheKeyboardGivesBackARingedFocus)
{
    activate();
    auto *other = new QPushButton(QStringLiteral("other"), pageButton->parentWidget());
    other->move(0, 60);
    other->show();
    const struct {
        const char *name;
        bool openedByKeys;
        bool closedByKeys;
        bool ring;
    } cases[] = {{"keys, then Escape", true, true, true},
                 {"keys, then a click on the barrier", true, false, false},
                 {"a click, then Escape", false, true, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.openedByKeys) {
            other->setFocus(Qt::OtherFocusReason);
            QTest::keyClick(other, Qt::Key_Tab);
        } else {
            QTest::mouseClick(pageButton, Qt::LeftButton);
        }
        ASSERT_EQ(navigator.focusWidget(), pageButton);
        ASSERT_EQ(focusRingShown(pageButton), c.openedByKeys);
        EscapeCounter *inside = nullptr;
        ModalRoute *route = openRoute(&inside);
        QTest::keyClick(navigator.focusWidget(), Qt::Key_Tab);
        ASSERT_EQ(navigator.focusWidget(), inside);
        if (c.closedByKeys)
            pressEscape();
        else
            QTest::mouseClick(route, Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
        ASSERT_TRUE(waitUntil([&] { return open().empty(); }));
        EXPECT_EQ(navigator.focusWidget(), pageButton);
        if (c.ring)
            EXPECT_TRUE(test::showsFocusRing(pageButton));
        else
            EXPECT_FALSE(focusRingShown(pageButton));
    }
}

// What opens beneath the top route (a screen a forwarded file opened, taking the focus as it
// comes) cannot take the keys from it: the focus goes back into the route, ring and all, Tab
// keeps inside it, Escape closes it, and then the widget beneath has the focus.
TEST_F(ModalRouteKeysTest, AWidgetBeneathThatTakesTheFocusGivesItBack)
{
    activate();
    EscapeCounter *lowerButton = nullptr;
    ModalRoute *lower = openRoute(&lowerButton);
    EscapeCounter *first = nullptr;
    ModalRoute *top = openRoute(&first);
    auto *second = new QPushButton(QStringLiteral("second"), first->parentWidget());
    first->parentWidget()->layout()->addWidget(second);
    second->show();
    QTest::keyClick(navigator.focusWidget(), Qt::Key_Tab);
    QTest::keyClick(navigator.focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(navigator.focusWidget(), second);
    ASSERT_TRUE(focusRingShown(second));

    for (QWidget *intruder : std::vector<QWidget *>{pageButton, lowerButton}) {
        SCOPED_TRACE(intruder == pageButton ? "the page beneath" : "the route beneath");
        intruder->setFocus(Qt::OtherFocusReason);
        EXPECT_EQ(navigator.focusWidget(), second);
        EXPECT_TRUE(test::showsFocusRing(second));
    }
    EXPECT_EQ(test::tabStops(&navigator), (std::vector<QWidget *>{first, second}));

    const auto topResult = top->result();
    pressEscape();
    EXPECT_TRUE(topResult.isCompleted());
    EXPECT_FALSE(lower->result().isCompleted());
    // The route beneath is on top now, and keeps the focus in turn.
    ASSERT_TRUE(waitUntil([&] { return open().size() == 1u; }));
    EXPECT_TRUE(lower->isAncestorOf(navigator.focusWidget()) || navigator.focusWidget() == lower);
    pressEscape();
    ASSERT_TRUE(waitUntil([&] { return open().empty(); }));
    EXPECT_EQ(navigator.focusWidget(), pageButton) << "the widget that took the focus beneath has it";
}

// A notice shown while a route is open, or before it opened, stands beneath the route: dimmed
// with the page, and a click on it reaches the barrier, not the notice. Once the route has closed
// it is on top again.
TEST_F(ModalRouteKeysTest, NoticesStandBeneathEveryOpenRoute)
{
    for (const bool noticeFirst : {false, true}) {
        SCOPED_TRACE(noticeFirst ? "notice, then route" : "route, then notice");
        ModalRoute *route = nullptr;
        if (!noticeFirst)
            route = openRoute(nullptr);
        navigator.showNotice(QStringLiteral("a notice"));
        if (noticeFirst)
            route = openRoute(nullptr);
        ModalRoute *over = openRoute(nullptr);
        const QRect notice = navigator.noticeGeometry();
        ASSERT_FALSE(notice.isEmpty());
        QWidget *hit = navigator.childAt(notice.center());
        EXPECT_TRUE(hit == route || hit == over || route->isAncestorOf(hit) || over->isAncestorOf(hit))
            << (hit ? hit->metaObject()->className() : "nothing");
        over->close();
        route->close();
        ASSERT_TRUE(waitUntil([&] { return open().empty(); }));
        auto *strip = navigator.findChild<QWidget *>(QStringLiteral("vxNotice"));
        hit = navigator.childAt(notice.center());
        EXPECT_TRUE(hit && (hit == strip || strip->isAncestorOf(hit)));
        navigator.hideNotice();
    }
}

} // namespace
} // namespace vx
