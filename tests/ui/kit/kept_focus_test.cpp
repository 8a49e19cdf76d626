// The focus kept across a rebuild: which of the new units takes it (the one of the same name, else
// the one in the same place), the widget inside that takes it, the ring coming back with it even
// onto widgets the event loop has not shown yet, and the Tab stops under a widget.
#include "src/ui/kit/kept_focus.h"

#include "src/ui/kit/focus_ring.h"
#include "src/ui/kit/theme.h"
#include "tests/support/run_task.h"
#include "tests/ui/tab_walk.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::waitUntil;

// A unit: a row named `name` holding a button named "act" and another named "more".
QWidget *unit(const QString &name)
{
    auto *row = new QWidget;
    row->setObjectName(name);
    auto *layout = new QHBoxLayout(row);
    for (const char *inner : {"act", "more"}) {
        auto *button = new QPushButton(QString::fromLatin1(inner), row);
        button->setObjectName(QString::fromLatin1(inner));
        layout->addWidget(button);
    }
    return row;
}

struct Screen {
    QWidget window;
    QVBoxLayout *column = new QVBoxLayout(&window);
    std::vector<QWidget *> units;

    Screen()
    {
        window.resize(400, 300);
        window.show();
        QApplication::setActiveWindow(&window);
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    // Lays in units of these names, replacing those there (the old ones retired).
    void build(const QStringList &names)
    {
        const std::vector<QWidget *> old = units;
        units.clear();
        for (const QString &name : names) {
            units.push_back(unit(name));
            column->addWidget(units.back());
        }
        for (QWidget *w : old)
            retire(w);
    }
};

TEST(KeptFocusTest, TheUnitBuiltInThePlaceOfTheFocusedOneTakesItRingAndAll)
{
    applyTheme(brandTheme(Brightness::dark));
    const struct {
        const char *name;
        QStringList before;
        int focusedUnit;
        const char *focusedInner;
        QStringList after;
        int expectedUnit;
        const char *expectedInner;
    } cases[] = {
        {"the same name, moved", {"a", "b", "c"}, 1, "more", {"c", "a", "b"}, 2, "more"},
        {"names shared: the same place, its first stop", {"x", "x", "x"}, 1, "more", {"x", "x", "x"}, 1, "act"},
        {"the name went: the same place", {"a", "b", "c"}, 1, "act", {"a", "d", "c"}, 1, "act"},
        {"the name now shared: the same place", {"a", "b", "c"}, 2, "act", {"c", "b", "c"}, 2, "act"},
        {"the list got shorter: the last", {"a", "b", "c"}, 2, "act", {"d"}, 0, "act"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Screen screen;
        screen.build(c.before);
        QCoreApplication::processEvents();
        QWidget *focused = screen.units[size_t(c.focusedUnit)]->findChild<QWidget *>(QString::fromLatin1(c.focusedInner));
        // Reached with Tab, as a keyboard user does.
        QTest::keyClick(&screen.window, Qt::Key_Tab);
        ASSERT_TRUE(test::tabTo(&screen.window, focused));
        ASSERT_TRUE(focusRingShown(focused));

        const KeptFocus kept = keepFocus(screen.units);
        ASSERT_TRUE(kept.kept());
        screen.build(c.after);
        // The new units are not shown yet: the event loop would show them later, and a focus
        // given to a hidden widget would come with them, with no ring.
        ASSERT_FALSE(screen.units.front()->isVisible());
        ASSERT_TRUE(restoreFocus(kept, screen.units));
        QWidget *expected = screen.units[size_t(c.expectedUnit)]->findChild<QWidget *>(QString::fromLatin1(c.expectedInner));
        EXPECT_EQ(screen.window.focusWidget(), expected);
        EXPECT_TRUE(focusRingShown(expected));
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(screen.window.focusWidget(), expected);
        EXPECT_TRUE(test::showsFocusRing(expected));
    }
}

TEST(KeptFocusTest, AClickedFocusComesBackWithoutARingAndNoFocusKeepsNothing)
{
    applyTheme(brandTheme(Brightness::dark));
    Screen screen;
    screen.build({"a", "b"});
    QCoreApplication::processEvents();
    EXPECT_FALSE(keepFocus(screen.units).kept()) << "the focus stands in none of the units";

    QWidget *clicked = screen.units[1]->findChild<QWidget *>(QStringLiteral("act"));
    QTest::mouseClick(clicked, Qt::LeftButton);
    ASSERT_EQ(screen.window.focusWidget(), clicked);
    const KeptFocus kept = keepFocus(screen.units);
    screen.build({"a", "b"});
    ASSERT_TRUE(restoreFocus(kept, screen.units));
    EXPECT_EQ(screen.window.focusWidget(), screen.units[1]->findChild<QWidget *>(QStringLiteral("act")));
    EXPECT_FALSE(focusRingShown(screen.window.focusWidget()));
}

TEST(KeptFocusTest, TabStopsUnderAWidgetInChainOrder)
{
    QWidget root;
    auto *layout = new QVBoxLayout(&root);
    auto *first = new QPushButton(QStringLiteral("1"), &root);
    auto *label = new QLabel(QStringLiteral("text"), &root);
    auto *second = new QPushButton(QStringLiteral("2"), &root);
    auto *hidden = new QPushButton(QStringLiteral("3"), &root);
    for (QWidget *w : {static_cast<QWidget *>(first), static_cast<QWidget *>(label), static_cast<QWidget *>(second),
                       static_cast<QWidget *>(hidden)})
        layout->addWidget(w);
    hidden->hide();
    root.show();
    QWidget::setTabOrder(second, first);
    EXPECT_EQ(tabStopsUnder(&root, false), (std::vector<QWidget *>{second, first, hidden}));
    EXPECT_EQ(tabStopsUnder(&root, true), (std::vector<QWidget *>{second, first}));
}

} // namespace
} // namespace vx
