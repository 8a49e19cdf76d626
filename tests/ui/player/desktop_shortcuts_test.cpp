// The player's key plumbing and click timing without a player: key activators, dispatch of
// bubbling key events with the caption-inspector exemption, keys that land elsewhere in the
// window and the focus coming back after a dialog, the one-shot delay on a fake clock, single and
// double clicks, the wheel's direction, and the shortcuts dialog.
#include "src/ui/kit/focus_ring.h"
#include "src/ui/player/desktop_shortcuts.h"

#include "src/ui/kit/file_picker.h"
#include "src/ui/kit/navigator.h"
#include "tests/support/fake_clock.h"
#include "tests/support/run_task.h"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QWheelEvent>
#include <QWidget>

#include <gtest/gtest.h>

namespace vx {
namespace {

using std::chrono::milliseconds;

// Records the key presses that reach it: what the player left alone.
class KeyRecorder : public QWidget {
public:
    QStringList passed;

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        passed << QKeySequence(event->keyCombination()).toString();
        event->accept();
    }
};

QKeyEvent press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, const QString &text = {},
                bool repeat = false)
{
    return QKeyEvent(QEvent::KeyPress, key, modifiers, text, repeat);
}

TEST(KeyActivator, NamedKeysWantExactModifiersAndTheQuestionMarkIgnoresShift)
{
    struct Case {
        KeyActivator activator;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        const char *text;
        bool accepted;
    };
    const KeyActivator left = KeyActivator::key(Qt::Key_Left);
    const KeyActivator altLeft = KeyActivator::key(Qt::Key_Left, Qt::AltModifier);
    const KeyActivator question = KeyActivator::character(QLatin1Char('?'));
    const Case cases[] = {
        {left, Qt::Key_Left, Qt::NoModifier, "", true},
        {left, Qt::Key_Left, Qt::KeypadModifier, "", true}, // Num Lock's keypad arrows
        {left, Qt::Key_Left, Qt::ShiftModifier, "", false},
        {left, Qt::Key_Left, Qt::AltModifier, "", false},
        {altLeft, Qt::Key_Left, Qt::AltModifier, "", true},
        {altLeft, Qt::Key_Left, Qt::AltModifier | Qt::ControlModifier, "", false},
        {altLeft, Qt::Key_Left, Qt::NoModifier, "", false},
        {question, Qt::Key_Question, Qt::ShiftModifier, "?", true},
        {question, Qt::Key_Question, Qt::NoModifier, "?", true}, // a layout with a plain "?" key
        {question, Qt::Key_Question, Qt::ControlModifier | Qt::ShiftModifier, "?", false},
        {question, Qt::Key_Question, Qt::AltModifier, "?", false},
        {question, Qt::Key_Slash, Qt::NoModifier, "/", false},
    };
    for (const Case &c : cases) {
        const QKeyEvent event = press(c.key, c.modifiers, QString::fromLatin1(c.text));
        EXPECT_EQ(c.activator.accepts(event), c.accepted)
            << QKeySequence(event.keyCombination()).toString().toStdString();
    }
}

// Sends what typing `key` sends to `receiver`: the shortcut check, the press and the release.
// True when something took the shortcut check.
bool type(QWidget *receiver, Qt::Key key, const QString &text)
{
    QKeyEvent override(QEvent::ShortcutOverride, key, Qt::NoModifier, text);
    override.ignore();
    QApplication::sendEvent(receiver, &override);
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(receiver, &down);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(receiver, &up);
    return override.isAccepted();
}

TEST(DesktopPlayerShortcuts, KeysThatLandElsewhereInTheWindowComeBackUnlessADialogOrATextFieldHasThem)
{
    QWidget window;
    auto *menu = new QPushButton(u"Veltrano"_qs, &window);
    auto *search = new QLineEdit(&window);
    auto *page = new QWidget(&window);
    auto *inspector = new QWidget(page);
    inspector->setProperty(kCaptionInspectorProperty, true);
    auto *field = new QWidget(inspector);
    field->setFocusPolicy(Qt::StrongFocus);
    QStringList ran;
    new DesktopPlayerShortcuts(page,
                               {{KeyActivator::key(Qt::Key_Space), [&] { ran << u"space"_qs; }},
                                {KeyActivator::key(Qt::Key_T), [&] { ran << u"t"_qs; }}});
    int menuClicks = 0;
    QObject::connect(menu, &QPushButton::clicked, [&] { ++menuClicks; });
    window.show();

    // A dialog closed and the focus fell on the title bar's menu button: Space plays, it does
    // not open the menu, and the page has the focus again.
    menu->setFocus();
    EXPECT_TRUE(type(menu, Qt::Key_Space, u" "_qs));
    EXPECT_EQ(ran, QStringList{u"space"_qs});
    EXPECT_EQ(menuClicks, 0);
    EXPECT_EQ(window.focusWidget(), page);

    // The focused view went away and nothing has the focus: the window gets the key.
    page->clearFocus();
    ASSERT_EQ(window.focusWidget(), nullptr);
    type(&window, Qt::Key_T, u"t"_qs);
    EXPECT_EQ(ran, (QStringList{u"space"_qs, u"t"_qs}));

    // A key the player has no use for stays where it landed.
    menu->setFocus();
    EXPECT_FALSE(type(menu, Qt::Key_Return, u"\r"_qs));

    // A text field keeps what is typed into it.
    ran.clear();
    search->setFocus();
    type(search, Qt::Key_T, u"t"_qs);
    EXPECT_TRUE(ran.isEmpty());
    EXPECT_EQ(search->text(), u"t"_qs);

    // An open dialog keeps the keys.
    auto *route = new ModalRoute(new QLabel(u"dialog"_qs), {}, true, &window);
    route->show();
    route->setFocus();
    EXPECT_FALSE(type(route, Qt::Key_Space, u" "_qs));
    menu->setFocus();
    EXPECT_FALSE(type(menu, Qt::Key_Space, u" "_qs));
    EXPECT_TRUE(ran.isEmpty());
    EXPECT_EQ(menuClicks, 1);
    // Closing it left the focus in a field of the caption panel: the page takes it back, and
    // with it the keys the panel's fields would keep.
    field->setFocus();
    route->close();
    ASSERT_TRUE(test::waitUntil([&] { return window.focusWidget() == page; }));
    type(page, Qt::Key_T, u"t"_qs);
    EXPECT_EQ(ran, QStringList{u"t"_qs});
    ran.clear();
    menu->setFocus();
    type(menu, Qt::Key_Space, u" "_qs);
    EXPECT_EQ(ran, QStringList{u"space"_qs});

    // A page that is not shown (another tab is) leaves the window's keys alone.
    ran.clear();
    page->hide();
    menu->setFocus();
    type(menu, Qt::Key_Space, u" "_qs);
    EXPECT_TRUE(ran.isEmpty());
    EXPECT_EQ(menuClicks, 2);
}

// The save and open file dialogs stand in windows of their own, opened from the caption panel:
// whichever way one closes, the focus goes back where the user was: to the panel's button the
// keyboard pressed, or to the page, and with it the keys, when the focus was there.
TEST(DesktopPlayerShortcuts, ADialogWindowOpenedFromThePanelGivesTheFocusBackWhereItWas)
{
    QWidget window;
    auto *page = new QWidget(&window);
    auto *inspector = new QWidget(page);
    inspector->setProperty(kCaptionInspectorProperty, true);
    auto *exportButton = new QPushButton(u"Export"_qs, inspector);
    QStringList ran;
    new DesktopPlayerShortcuts(page, {{KeyActivator::key(Qt::Key_Space), [&] { ran << u"space"_qs; }}});
    window.show();
    ASSERT_EQ(window.focusWidget(), page);

    const auto openDialog = [] {
        QDialog *found = nullptr;
        test::waitUntil([&] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                if (auto *d = qobject_cast<QDialog *>(w); d && d->isVisible())
                    found = d;
            }
            return found != nullptr;
        });
        return found;
    };
    struct Case {
        const char *name;
        bool saveDialog;
        bool accept;
        bool fromTheButton;
    };
    QTemporaryDir dir;
    const Case cases[] = {
        {"plain dialog rejected", false, false, true},
        {"plain dialog accepted", false, true, true},
        {"save dialog cancelled", true, false, true},
        {"save dialog saved", true, true, true},
        {"save dialog with the keys on the page", true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ran.clear();
        // The button was reached with Tab and pressed: the panel has the focus, the dialog opens.
        // Or it was clicked, which leaves the focus with the page.
        if (c.fromTheButton)
            exportButton->setFocus(Qt::TabFocusReason);
        else
            page->setFocus(Qt::OtherFocusReason);
        std::optional<QCoro::Task<std::optional<QUrl>>> saving;
        if (c.saveDialog) {
            // A file of its own each time: saving over one asks first.
            saving = FilePicker::saveFile(exportButton, "1", u"Export"_qs,
                                          dir.filePath(QString::fromLatin1(c.name).replace(u' ', u'-') + u".srt"_qs));
        } else {
            // Noted as the file picker, which opens every dialog window, notes it.
            auto *dialog = new QDialog(exportButton);
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            noteDialogOpener(dialog, window.focusWidget());
            dialog->open();
        }
        QDialog *dialog = openDialog();
        ASSERT_NE(dialog, nullptr);
        c.accept ? dialog->accept() : dialog->reject();
        if (saving) {
            EXPECT_EQ(test::runTask(std::move(*saving)).has_value(), c.accept);
        }
        QWidget *expected = c.fromTheButton ? static_cast<QWidget *>(exportButton) : page;
        ASSERT_TRUE(test::waitUntil([&] { return window.focusWidget() == expected; }));
        // Once the page has had its chance to take the focus back.
        QCoreApplication::processEvents();
        EXPECT_EQ(window.focusWidget(), expected);
        if (!c.fromTheButton) {
            type(page, Qt::Key_Space, u" "_qs);
            EXPECT_EQ(ran, QStringList{u"space"_qs});
        }
    }
}

TEST(DesktopPlayerShortcuts, FirstMatchRunsUnmatchedKeysBubbleOnAndTheInspectorKeepsItsKeys)
{
    KeyRecorder window;
    auto *page = new QWidget(&window);
    auto *inspector = new QWidget(page);
    inspector->setProperty(kCaptionInspectorProperty, true);
    auto *field = new QWidget(inspector);
    field->setFocusPolicy(Qt::StrongFocus);
    auto *other = new QWidget(page);
    other->setFocusPolicy(Qt::StrongFocus);
    QStringList ran;
    auto *shortcuts = new DesktopPlayerShortcuts(page,
                                                 {{KeyActivator::key(Qt::Key_Space), [&] { ran << u"space"_qs; }},
                                                  {KeyActivator::key(Qt::Key_Space), [&] { ran << u"second"_qs; }},
                                                  {KeyActivator::key(Qt::Key_Escape), [&] { ran << u"escape"_qs; }}});
    EXPECT_EQ(shortcuts->objectName(), u"desktop-player-shortcuts"_qs);
    window.show();
    // The page took the focus on its first show.
    EXPECT_EQ(window.focusWidget(), page);

    other->setFocus();
    QKeyEvent space = press(Qt::Key_Space, Qt::NoModifier, u" "_qs);
    QApplication::sendEvent(other, &space);
    QKeyEvent held = press(Qt::Key_Space, Qt::NoModifier, u" "_qs, true);
    QApplication::sendEvent(other, &held);
    QKeyEvent shifted = press(Qt::Key_Space, Qt::ShiftModifier, u" "_qs);
    QApplication::sendEvent(other, &shifted);
    EXPECT_EQ(ran, (QStringList{u"space"_qs, u"space"_qs}));
    EXPECT_EQ(window.passed, QStringList{u"Shift+Space"_qs});

    // A window shortcut on a bound key never fires while the player has it.
    QKeyEvent override(QEvent::ShortcutOverride, Qt::Key_Escape, Qt::NoModifier);
    override.ignore();
    QApplication::sendEvent(other, &override);
    EXPECT_TRUE(override.isAccepted());

    field->setFocus();
    ran.clear();
    window.passed.clear();
    QKeyEvent typed = press(Qt::Key_Space, Qt::NoModifier, u" "_qs);
    QApplication::sendEvent(field, &typed);
    QKeyEvent escape = press(Qt::Key_Escape);
    QApplication::sendEvent(field, &escape);
    EXPECT_TRUE(ran.isEmpty());
    EXPECT_EQ(window.passed, (QStringList{u"Space"_qs, u"Esc"_qs}));
}

TEST(ClockDelay, RestartsMoveTheTimeAndStopDrops)
{
    test::FakeClock clock;
    ClockDelay delay(clock);
    int fired = 0;
    delay.start(milliseconds(4000), [&] { ++fired; });
    clock.advance(3000);
    delay.start(milliseconds(4000), [&] { ++fired; }); // activity: four more seconds
    clock.advance(3999);
    EXPECT_EQ(fired, 0);
    EXPECT_TRUE(delay.isActive());
    clock.advance(1);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(delay.isActive());
    EXPECT_EQ(clock.sleeperCount(), 0);

    // A shorter time replaces a longer one at once.
    delay.start(milliseconds(4000), [&] { fired += 10; });
    delay.start(milliseconds(700), [&] { fired += 100; });
    clock.advance(700);
    EXPECT_EQ(fired, 101);
    clock.advance(5000);
    EXPECT_EQ(fired, 101);

    delay.start(milliseconds(700), [&] { ++fired; });
    delay.stop();
    clock.advance(1000);
    EXPECT_EQ(fired, 101);

    // Gone before its time: nothing runs.
    auto early = std::make_unique<ClockDelay>(clock);
    early->start(milliseconds(300), [&] { ++fired; });
    early.reset();
    clock.advance(1000);
    EXPECT_EQ(fired, 101);
}

TEST(DesktopClicks, SingleAfterTheWindowDoubleAtOnceThirdStartsAgain)
{
    test::FakeClock clock;
    QStringList seen;
    DesktopClicks clicks(
        clock, [&] { seen << u"single"_qs; }, [&] { seen << u"double"_qs; });

    clicks.click();
    clock.advance(299);
    EXPECT_TRUE(seen.isEmpty());
    clock.advance(1);
    EXPECT_EQ(seen, QStringList{u"single"_qs});

    seen.clear();
    clicks.click();
    clock.advance(250);
    clicks.click();
    EXPECT_EQ(seen, QStringList{u"double"_qs});
    clock.advance(1000); // the first click of the pair never acts alone
    EXPECT_EQ(seen, QStringList{u"double"_qs});

    // Three quick clicks: a double, then the third begins a new sequence.
    seen.clear();
    clicks.click();
    clicks.click();
    clicks.click();
    EXPECT_EQ(seen, QStringList{u"double"_qs});
    EXPECT_TRUE(clicks.pending());
    clock.advance(300);
    EXPECT_EQ(seen, (QStringList{u"double"_qs, u"single"_qs}));

    seen.clear();
    clicks.click();
    clicks.dispose();
    clock.advance(1000);
    EXPECT_TRUE(seen.isEmpty());
}

TEST(VideoWheel, VerticalScrollsStepAndHorizontalOnesPassOn)
{
    QWidget area;
    QList<int> steps;
    new VideoWheel(&area, [&](int direction) { steps << direction; });
    const auto wheel = [&](QPoint angle) {
        QWheelEvent event(QPointF(5, 5), QPointF(5, 5), QPoint(), angle, Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        event.ignore();
        QApplication::sendEvent(&area, &event);
        return event.isAccepted();
    };
    EXPECT_TRUE(wheel(QPoint(0, 120))); // away from the user: up
    EXPECT_TRUE(wheel(QPoint(0, -240)));
    EXPECT_FALSE(wheel(QPoint(120, 0)));
    EXPECT_EQ(steps, (QList<int>{1, -1}));
}

TEST(DesktopShortcutsDialog, ListsTheKeysOverTheNavigatorAndGivesFocusBack)
{
    Navigator navigator;
    auto *page = new QWidget;
    page->setFocusPolicy(Qt::StrongFocus);
    navigator.setHome(page);
    navigator.resize(800, 600);
    navigator.show();
    EXPECT_EQ(showDesktopShortcuts(nullptr), nullptr);
    QWidget stray;
    EXPECT_EQ(showDesktopShortcuts(&stray), nullptr); // stands in no navigator

    ModalRoute *route = showDesktopShortcuts(page);
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(navigator.modalRoutes().size(), 1u);
    QStringList texts;
    for (const QLabel *label : route->findChildren<QLabel *>())
        texts << label->text();
    for (const ShortcutRow &row : desktopShortcutRows()) {
        EXPECT_TRUE(texts.contains(row.keys)) << row.keys.toStdString();
        EXPECT_TRUE(texts.contains(row.description)) << row.description.toStdString();
    }
    route->close();
    EXPECT_TRUE(test::waitUntil([&] { return navigator.modalRoutes().empty(); }));
    EXPECT_EQ(navigator.focusWidget(), page);
}

} // namespace
} // namespace vx
