// A control that disables itself while it works, on a real display: pressed from the keyboard, its
// focus waits over it (Enter and Space press nothing meanwhile) and comes back with the ring when
// the work ends, also after a dialog the work opened closed and the screen moved the focus as it
// closed; a focus the user moved stays where it was put; a control still disabled hands it on.
#include "src/ui/kit/busy_focus.h"
#include "src/ui/kit/focus_ring.h"
#include "src/ui/kit/theme.h"
#include "tests/support/run_task.h"
#include "tests/support/private_display.h"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

// Which window has the keys is the point here: no window of a test running beside this one may
// take them.
VX_TEST_PRIVATE_DISPLAY()

#include <functional>
#include <optional>

namespace vx {
namespace {

using test::waitUntil;

// "Before", the control that works, and "Close" after it (Settings' × in the real screen).
struct Row {
    QWidget window;
    QPushButton *before = new QPushButton(QStringLiteral("Before"), &window);
    QPushButton *control = new QPushButton(QStringLiteral("Work"), &window);
    QPushButton *close = new QPushButton(QStringLiteral("Close"), &window);
    std::optional<BusyFocus> busy;
    int presses = 0;
    int closes = 0;

    Row()
    {
        auto *row = new QHBoxLayout(&window);
        for (QPushButton *button : {before, control, close}) {
            // Enter acts through the ring's rule, not as a dialog's default button.
            button->setAutoDefault(false);
            row->addWidget(button);
        }
        QObject::connect(control, &QPushButton::clicked, &window, [this] {
            ++presses;
            busy.emplace(control);
            control->setEnabled(false);
        });
        QObject::connect(close, &QPushButton::clicked, &window, [this] { ++closes; });
        window.resize(420, 80);
        window.show();
        // With no window manager, the window takes the keys only once it is on the screen.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    // The work ends: the control enabled again (or not), then the focus let go.
    void finish(bool enabled = true)
    {
        control->setEnabled(enabled);
        busy.reset();
    }
    // Types `key` where the window's keys go.
    void type(Qt::Key key)
    {
        QWidget *to = window.focusWidget() ? window.focusWidget() : &window;
        QTest::keyClick(to, key);
    }
    // Tab onto the control, then Enter on it.
    void pressByKeyboard()
    {
        before->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(before, Qt::Key_Tab);
        ASSERT_EQ(window.focusWidget(), control);
        ASSERT_TRUE(focusRingShown(control));
        type(Qt::Key_Return);
        ASSERT_EQ(presses, 1);
        ASSERT_FALSE(control->isEnabled());
    }
};

class BusyFocusTest : public ::testing::Test {
protected:
    void SetUp() override { applyTheme(brandTheme(Brightness::dark)); }
};

// A modal dialog over the window, as the work opens one: when it closes, a screen that keeps the
// window's keys moves the focus (once the events queued meanwhile ran), and the work ends with it.
void throughADialog(Row &row, bool accept)
{
    auto *dialog = new QDialog(&row.window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->resize(200, 100);
    QObject::connect(dialog, &QDialog::finished, &row.window, [&row] {
        QTimer::singleShot(0, &row.window, [&row] { row.window.setFocus(Qt::OtherFocusReason); });
        row.window.activateWindow();
        row.finish();
    });
    dialog->open();
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == dialog; }));
    EXPECT_NE(row.window.focusWidget(), row.close);
    accept ? dialog->accept() : dialog->reject();
}

TEST_F(BusyFocusTest, TheFocusWaitsOverTheControlAndComesBackWhenItWorksNoMore)
{
    const struct {
        const char *name;
        std::function<void(Row &)> meanwhile; // while it works, then the end of the work
        std::function<QWidget *(Row &)> focus; // where it is once the window has the keys again
        bool ring;
    } cases[] = {
        {"it ends at once", [](Row &r) { r.finish(); }, [](Row &r) -> QWidget * { return r.control; }, true},
        {"Enter and Space meanwhile press nothing",
         [](Row &r) {
             for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space})
                 r.type(key);
             r.finish();
         },
         [](Row &r) -> QWidget * { return r.control; }, true},
        {"a dialog saved", [](Row &r) { throughADialog(r, true); }, [](Row &r) -> QWidget * { return r.control; }, true},
        {"a dialog cancelled", [](Row &r) { throughADialog(r, false); }, [](Row &r) -> QWidget * { return r.control; }, true},
        {"Tab meanwhile moves on and stays",
         [](Row &r) {
             r.type(Qt::Key_Tab);
             r.finish();
         },
         [](Row &r) -> QWidget * { return r.close; }, true},
        {"a click meanwhile stays",
         [](Row &r) {
             QTest::mouseClick(r.before, Qt::LeftButton);
             r.finish();
         },
         [](Row &r) -> QWidget * { return r.before; }, false},
        {"still disabled, it hands the focus on", [](Row &r) { r.finish(false); }, [](Row &r) -> QWidget * { return r.close; }, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Row row;
        row.pressByKeyboard();
        c.meanwhile(row);
        QWidget *expected = c.focus(row);
        ASSERT_TRUE(waitUntil([&] {
            return QApplication::activeWindow() == &row.window && row.window.focusWidget() == expected;
        })) << (row.window.focusWidget() ? row.window.focusWidget()->objectName().toStdString() : "no focus");
        // Once whatever was still on its way has run.
        QCoreApplication::processEvents();
        EXPECT_EQ(row.window.focusWidget(), expected);
        EXPECT_EQ(focusRingShown(expected), c.ring);
        EXPECT_EQ(row.presses, 1);
        EXPECT_EQ(row.closes, 0);
        if (expected == row.control) {
            row.type(Qt::Key_Tab);
            EXPECT_EQ(row.window.focusWidget(), row.close) << "Tab goes on from the control";
        }
    }
}

} // namespace
} // namespace vx
