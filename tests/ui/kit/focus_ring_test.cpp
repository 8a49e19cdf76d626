// The focus ring: it shows where the keyboard put the focus and nowhere a click or a window's
// return did, it comes back with a window only where it was, no square focus frame is drawn,
// Enter acts on a focused button or drop-down, Tab keeps inside a modal route, a closed drop-down
// takes no typed text and its stepping keys open its list, and a control that takes the focus in
// a scroll area is scrolled to. Tab starts where reading starts, and a notice comes last.
#include "src/ui/kit/focus_ring.h"
#include "src/ui/kit/language_pickers.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/kit/theme.h"
#include "tests/support/run_task.h"
#include "tests/ui/tab_walk.h"
#include "tests/ui/wheel.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>

namespace vx {
namespace {

using test::waitUntil;
using test::wheelDownOver;

// A window of three controls in a row: a filled pill, a plain tool button (the title bar's
// "Veltrano ▾") and a drop-down.
struct Row {
    QWidget window;
    QPushButton *pill = new QPushButton(QStringLiteral("Choose"), &window);
    QToolButton *tool = new QToolButton(&window);
    QComboBox *box = new QComboBox(&window);

    Row()
    {
        setButtonRole(pill, "filled");
        tool->setText(QStringLiteral("Veltrano \u25BE"));
        tool->setAutoRaise(true);
        box->addItems({QStringLiteral("one"), QStringLiteral("two")});
        auto *row = new QHBoxLayout(&window);
        row->addWidget(pill);
        row->addWidget(tool);
        row->addWidget(box);
        window.resize(420, 80);
        window.show();
        activate(&window);
    }
    static void activate(QWidget *w)
    {
        QApplication::setActiveWindow(w);
        EXPECT_TRUE(QTest::qWaitForWindowActive(w));
    }
};

class FocusRingTest : public ::testing::Test {
protected:
    void SetUp() override { applyTheme(brandTheme(Brightness::dark)); }
};

// Whether holding the focus changes how `w` looks (the focus taken away again for comparison).
bool focusLeavesAMark(QWidget *w)
{
    const QImage focused = w->grab().toImage();
    w->clearFocus();
    return w->grab().toImage() != focused;
}

TEST_F(FocusRingTest, TheRingShowsWhereTheKeyboardPutTheFocusAndAClickLeavesNoMark)
{
    const struct {
        const char *how;
        std::function<void(Row &)> focus; // leaves the focus on the tool button
        bool ring;
    } cases[] = {
        {"Tab", [](Row &r) { QTest::keyClick(r.pill, Qt::Key_Tab); }, true},
        {"Shift+Tab",
         [](Row &r) {
             r.box->setFocus(Qt::OtherFocusReason);
             QTest::keyClick(r.box, Qt::Key_Tab, Qt::ShiftModifier);
         },
         true},
        {"a click",
         [](Row &r) {
             r.tool->setFocusPolicy(Qt::StrongFocus);
             r.box->setFocus(Qt::OtherFocusReason);
             QTest::mouseClick(r.tool, Qt::LeftButton);
         },
         false},
        {"the program",
         [](Row &r) {
             r.box->setFocus(Qt::OtherFocusReason);
             r.tool->setFocus(Qt::OtherFocusReason);
         },
         false},
        // A control that goes (a dialog closed with a click) moves the focus on as Tab would,
        // with no key pressed.
        {"a click that hides the focused control",
         [](Row &r) {
             QTest::mouseClick(r.pill, Qt::LeftButton);
             r.pill->setFocus(Qt::OtherFocusReason);
             r.pill->hide();
         },
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        Row row;
        // The window has seen Tab before: the style marks every focus from then on.
        row.pill->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(row.pill, Qt::Key_Tab);
        row.pill->setFocus(Qt::OtherFocusReason);
        c.focus(row);
        ASSERT_TRUE(row.tool->hasFocus());
        EXPECT_EQ(focusRingShown(row.tool), c.ring);
        if (c.ring)
            EXPECT_TRUE(test::showsFocusRing(row.tool));
        else
            EXPECT_FALSE(focusLeavesAMark(row.tool));
    }
}

// As the application's window is built: the navigator, with its notice, before the title bar's
// "Veltrano ▾" and the page. A notice shown as the page appears takes no focus from it: the first
// Tab rings the first control where reading starts, and the notice's controls come last, after
// the page's, also after a control the page built while the notice showed.
TEST_F(FocusRingTest, TabStartsWhereReadingStartsAndReachesANoticeLast)
{
    QWidget window;
    auto *navigator = new Navigator;
    auto *menu = new QToolButton;
    menu->setText(QStringLiteral("Veltrano \u25BE"));
    menu->setFocusPolicy(Qt::StrongFocus);
    auto *page = new QWidget;
    auto *pageColumn = new QVBoxLayout(page);
    auto *open = new QPushButton(QStringLiteral("Open"));
    pageColumn->addWidget(open);
    auto *column = new QVBoxLayout(&window);
    column->addWidget(menu);
    column->addWidget(navigator, 1);
    navigator->setHome(page);
    FloatingNotice offer;
    offer.text = QStringLiteral("Add a shortcut to your desktop?");
    offer.actionLabel = QStringLiteral("Create");
    offer.action = [] {};
    offer.persistent = true;
    offer.closeIcon = true;
    navigator->showFloatingNotice(offer);
    auto *later = new QPushButton(QStringLiteral("Later"));
    pageColumn->addWidget(later);
    window.resize(640, 400);
    window.show();
    Row::activate(&window);
    ASSERT_TRUE(navigator->noticeVisible());
    EXPECT_FALSE(focusRingShown(QApplication::focusWidget()));

    const auto notice = [&](const char *name) {
        for (auto *button : navigator->findChildren<QPushButton *>()) {
            if (button->text() == QString::fromUtf8(name))
                return static_cast<QWidget *>(button);
        }
        return static_cast<QWidget *>(nullptr);
    };
    const std::vector<QWidget *> reading{menu, open, later, notice("Create"), notice("\u2715"), menu};
    std::vector<QWidget *> reached;
    for (size_t i = 0; i < reading.size(); ++i) {
        QWidget *at = QApplication::focusWidget() ? QApplication::focusWidget() : &window;
        QTest::keyClick(at, Qt::Key_Tab);
        reached.push_back(QApplication::focusWidget());
        EXPECT_TRUE(focusRingShown(QApplication::focusWidget())) << i;
    }
    EXPECT_EQ(reached, reading);
}

TEST_F(FocusRingTest, TheRingComesBackWithTheWindowOnlyWhereItWas)
{
    enum class Left { withTheRing, withNoFocus, clickedMeanwhile };
    for (const Left left : {Left::withTheRing, Left::withNoFocus, Left::clickedMeanwhile}) {
        SCOPED_TRACE(int(left));
        Row row;
        row.pill->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(row.pill, Qt::Key_Tab);
        ASSERT_TRUE(focusRingShown(row.tool));
        if (left == Left::withNoFocus) {
            // The focused view went away: nothing holds the focus when the dialog opens.
            row.tool->clearFocus();
            QTest::mouseClick(&row.window, Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
        }
        // A dialog of its own window comes and goes (the open dialog); the window then hands
        // the focus back, to the first control when none had it.
        {
            QDialog dialog;
            dialog.resize(200, 100);
            dialog.show();
            Row::activate(&dialog);
            EXPECT_FALSE(focusRingShown(row.tool));
            // A click on the waiting window, on the very control that wore the ring: the window
            // hears of no focus change, yet its user has gone to the pointer.
            if (left == Left::clickedMeanwhile)
                QTest::mouseClick(row.tool, Qt::LeftButton);
        }
        Row::activate(&row.window);
        ASSERT_TRUE(waitUntil([&] { return row.window.focusWidget() != nullptr; }));
        QWidget *back = row.window.focusWidget();
        if (left == Left::withTheRing) {
            EXPECT_EQ(back, row.tool);
            EXPECT_TRUE(test::showsFocusRing(row.tool));
        } else {
            EXPECT_FALSE(focusRingShown(back));
            EXPECT_FALSE(focusLeavesAMark(back));
        }
    }
}

TEST_F(FocusRingTest, TheRingLiesInsideThePillAndReadsOnItsAccentFill)
{
    Row row;
    row.pill->setFixedSize(160, 36);
    QCoreApplication::processEvents();
    row.box->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(row.box, Qt::Key_Tab); // round to the pill
    ASSERT_TRUE(row.pill->hasFocus());
    ASSERT_TRUE(test::showsFocusRing(row.pill));
    const QImage drawn = row.pill->grab().toImage();
    const QColor accent = currentTheme().roles().primary;
    const QColor surface = currentTheme().roles().surface;
    // Along the straight edge: the accent, then the surface's line inside it that keeps the ring
    // apart from a fill of the accent's own colour.
    EXPECT_TRUE(test::nearColour(drawn.pixelColor(80, 0), accent));
    EXPECT_TRUE(test::nearColour(drawn.pixelColor(80, 2), surface, 90));
}

TEST_F(FocusRingTest, EnterActsOnAFocusedButtonOrDropDown)
{
    Row row;
    int presses = 0;
    QObject::connect(row.pill, &QPushButton::clicked, [&] { ++presses; });
    row.pill->setFocus(Qt::TabFocusReason);
    QTest::keyClick(row.pill, Qt::Key_Return);
    QTest::keyClick(row.pill, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(presses, 2);
    QTest::keyClick(row.pill, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(presses, 2) << "a modified Enter is not a press";

    row.box->setFocus(Qt::TabFocusReason);
    QTest::keyClick(row.box, Qt::Key_Return);
    EXPECT_TRUE(waitUntil([] { return QApplication::activePopupWidget() != nullptr; }));
    row.box->hidePopup();

    // In a dialog, Enter stays the dialog's: its default button takes it, once.
    QDialog dialog;
    auto *ok = new QPushButton(QStringLiteral("OK"), &dialog);
    int accepted = 0;
    QObject::connect(ok, &QPushButton::clicked, [&] { ++accepted; });
    dialog.show();
    Row::activate(&dialog);
    ok->setFocus(Qt::TabFocusReason);
    QTest::keyClick(ok, Qt::Key_Return);
    EXPECT_EQ(accepted, 1);
}

TEST_F(FocusRingTest, TabGoesRoundTheModalRoutesOwnControls)
{
    Navigator navigator;
    auto *home = new QWidget;
    auto *beneath = new QPushButton(QStringLiteral("beneath"), home);
    navigator.setHome(home);
    navigator.resize(600, 400);
    navigator.show();
    Row::activate(&navigator);
    auto *panel = new QWidget;
    auto *first = new QPushButton(QStringLiteral("first"), panel);
    auto *second = new QPushButton(QStringLiteral("second"), panel);
    auto *column = new QHBoxLayout(panel);
    column->addWidget(first);
    column->addWidget(second);
    ModalRoute *route = navigator.showModal(panel, {}, true);
    ASSERT_TRUE(route->hasFocus());
    EXPECT_FALSE(focusRingShown(route)) << "the barrier is no control";

    EXPECT_EQ(test::tabStops(&navigator), (std::vector<QWidget *>{first, second}));
    ASSERT_TRUE(first->hasFocus());
    EXPECT_EQ(test::tabStops(&navigator, false), (std::vector<QWidget *>{second, first}));
    EXPECT_FALSE(beneath->hasFocus());
}

// Any drop-down, made by whatever screen: text typed on it while it is closed chooses nothing and
// goes no further (in the player, a letter is a key), while Space still opens it.
TEST_F(FocusRingTest, AClosedDropDownTakesNoTypedTextButStillOpens)
{
    struct KeyCatcher : QWidget {
        int keys = 0;
        void keyPressEvent(QKeyEvent *event) override
        {
            // Shift itself comes too, with no text.
            if (!event->text().isEmpty())
                ++keys;
            event->accept();
        }
    } window;
    auto *box = new QComboBox(&window);
    // An entry for every text typed below, so a search would find one.
    box->addItems({QStringLiteral("Zulu"), QStringLiteral("apple"), QStringLiteral("Català"),
                   QStringLiteral("Français"), QStringLiteral("Magyar"), QStringLiteral("Türkçe"), QStringLiteral("2x"),
                   QStringLiteral("\u0627\u0644\u0639\u0631\u0628\u064a\u0629")});
    auto *column = new QVBoxLayout(&window);
    column->addWidget(box);
    window.resize(300, 80);
    window.show();
    Row::activate(&window);
    box->setFocus(Qt::TabFocusReason);

    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        QString text;
    } typed[] = {
        {Qt::Key_T, Qt::ShiftModifier, QStringLiteral("T")},
        {Qt::Key_F, Qt::ShiftModifier, QStringLiteral("F")},
        {Qt::Key_C, Qt::ShiftModifier, QStringLiteral("C")},
        {Qt::Key_M, Qt::ShiftModifier, QStringLiteral("M")},
        {Qt::Key_A, Qt::NoModifier, QStringLiteral("a")},
        {Qt::Key_2, Qt::NoModifier, QStringLiteral("2")},
        {Qt::Key_2, Qt::KeypadModifier, QStringLiteral("2")},
        {Qt::Key_unknown, Qt::NoModifier, QStringLiteral("\u0627")},
    };
    for (const auto &key : typed) {
        SCOPED_TRACE(key.text.toStdString());
        QTest::sendKeyEvent(QTest::Click, box, key.key, key.text, key.modifiers);
        EXPECT_EQ(box->currentIndex(), 0);
        EXPECT_EQ(window.keys, 0) << "the key went on past the drop-down";
        EXPECT_FALSE(QApplication::activePopupWidget());
    }

    QTest::keyClick(box, Qt::Key_Space);
    EXPECT_TRUE(waitUntil([] { return QApplication::activePopupWidget() != nullptr; }));
    box->hidePopup();
    EXPECT_TRUE(waitUntil([] { return QApplication::activePopupWidget() == nullptr; }));
}

// Any drop-down, a plain one or one with a picker's list: the keys that step a closed drop-down
// (Up and Down, with Shift too, Page Up, Page Down, Home, End) open its list on the current choice
// and change nothing, and the wheel goes on to the scroll area around it. A choice in the open
// list still changes the value.
TEST_F(FocusRingTest, KeysThatStepAClosedDropDownOpenItsListAndChangeNothing)
{
    const struct {
        const char *name;
        bool picker;
    } boxes[] = {{"plain drop-down", false}, {"picker drop-down", true}};
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    } keys[]
        = {{Qt::Key_Down, Qt::NoModifier},     {Qt::Key_Up, Qt::NoModifier},       {Qt::Key_Down, Qt::ShiftModifier},
           {Qt::Key_Down, Qt::KeypadModifier}, {Qt::Key_PageDown, Qt::NoModifier}, {Qt::Key_PageUp, Qt::NoModifier},
           {Qt::Key_Home, Qt::NoModifier},     {Qt::Key_End, Qt::NoModifier},      {Qt::Key_Down, Qt::AltModifier}};
    for (const auto &made : boxes) {
        SCOPED_TRACE(made.name);
        QWidget window;
        auto *scroll = new QScrollArea(&window);
        auto *content = new QWidget;
        auto *column = new QVBoxLayout(content);
        auto *box = new QComboBox(content);
        box->addItems({QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three"), QStringLiteral("four"),
                       QStringLiteral("five")});
        box->setCurrentIndex(2);
        if (made.picker)
            makePickerSelect(box);
        column->addWidget(box);
        column->addSpacing(600);
        scroll->setWidget(content);
        scroll->setWidgetResizable(true);
        (new QVBoxLayout(&window))->addWidget(scroll);
        window.resize(300, 200);
        window.show();
        Row::activate(&window);
        int activated = 0;
        QObject::connect(box, &QComboBox::activated, box, [&activated] { ++activated; });
        box->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(box->hasFocus());

        for (const auto &key : keys) {
            SCOPED_TRACE(QKeySequence(key.key | key.modifiers).toString().toStdString());
            QTest::keyClick(box, key.key, key.modifiers);
            EXPECT_EQ(box->currentIndex(), 2);
            EXPECT_EQ(activated, 0);
            ASSERT_TRUE(waitUntil([] { return QApplication::activePopupWidget() != nullptr; }))
                << "the list did not open";
            EXPECT_EQ(box->view()->currentIndex().row(), 2) << "the list opened off the current choice";
            box->hidePopup();
            ASSERT_TRUE(waitUntil([] { return QApplication::activePopupWidget() == nullptr; }));
            ASSERT_TRUE(box->hasFocus());
        }

        // The wheel over the closed drop-down, focused or not, scrolls what lies around it.
        for (const bool focused : {true, false}) {
            SCOPED_TRACE(focused ? "wheel, focused" : "wheel, not focused");
            if (!focused)
                window.setFocus();
            scroll->verticalScrollBar()->setValue(0);
            wheelDownOver(box);
            EXPECT_EQ(box->currentIndex(), 2);
            EXPECT_EQ(activated, 0);
            EXPECT_GT(scroll->verticalScrollBar()->value(), 0) << "the wheel did not go on to the scroll area";
            scroll->verticalScrollBar()->setValue(0);
        }

        // The open list still chooses.
        box->setFocus(Qt::TabFocusReason);
        QTest::keyClick(box, Qt::Key_Down);
        ASSERT_TRUE(waitUntil([] { return QApplication::activePopupWidget() != nullptr; }));
        QTest::keyClick(box->view(), Qt::Key_Down);
        QTest::keyClick(box->view(), Qt::Key_Return);
        ASSERT_TRUE(waitUntil([] { return QApplication::activePopupWidget() == nullptr; }));
        EXPECT_EQ(box->currentIndex(), 3);
        EXPECT_EQ(activated, 1);
    }
}

// A scroll area shorter than its column of buttons, with a button before it and one after it:
// the focus that lands on a button scrolled out of view brings it into view, whichever way it
// came (Tab into the area from either side, or handed on by a screen).
TEST_F(FocusRingTest, AControlTakingTheFocusInAScrollAreaIsScrolledIntoView)
{
    QWidget window;
    auto *before = new QPushButton(QStringLiteral("before"), &window);
    auto *scroll = new QScrollArea(&window);
    auto *content = new QWidget;
    auto *buttons = new QVBoxLayout(content);
    std::vector<QPushButton *> inside;
    for (int i = 0; i < 12; ++i) {
        inside.push_back(new QPushButton(QStringLiteral("button %1").arg(i), content));
        buttons->addWidget(inside.back());
    }
    scroll->setWidget(content);
    // Made after the buttons: it follows them in the focus chain.
    auto *after = new QPushButton(QStringLiteral("after"), &window);
    scroll->setWidgetResizable(true);
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setFixedHeight(120);
    auto *column = new QVBoxLayout(&window);
    column->addWidget(before);
    column->addWidget(scroll);
    column->addWidget(after);
    window.resize(300, 260);
    window.show();
    Row::activate(&window);
    QScrollBar *bar = scroll->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);

    const auto inView = [&](QWidget *w) {
        return scroll->viewport()->rect().contains(QRect(w->mapTo(scroll->viewport(), QPoint(0, 0)), w->size()));
    };
    const struct {
        const char *name;
        int scrolledTo; // 0: the top, 1: the bottom
        QWidget *target;
        std::function<void()> move;
    } cases[] = {
        {"Tab from before the area", 1, inside.front(),
         [&] {
             before->setFocus(Qt::TabFocusReason);
             QTest::keyClick(before, Qt::Key_Tab);
         }},
        {"Shift+Tab from after the area", 0, inside.back(),
         [&] {
             after->setFocus(Qt::TabFocusReason);
             QTest::keyClick(after, Qt::Key_Backtab, Qt::ShiftModifier);
         }},
        {"the focus handed on", 0, inside[8], [&] { giveFocus(inside[8], true); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bar->setValue(c.scrolledTo ? bar->maximum() : 0);
        ASSERT_FALSE(inView(c.target));
        c.move();
        ASSERT_TRUE(c.target->hasFocus());
        EXPECT_TRUE(inView(c.target));
        QApplication::processEvents();
        EXPECT_TRUE(inView(c.target)) << "the area scrolled away again";
    }
}

} // namespace
} // namespace vx
