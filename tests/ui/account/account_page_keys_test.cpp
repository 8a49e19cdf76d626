// The account screen for a keyboard user: opened from an entry of the screen beneath, it gives
// the focus and its ring back to that entry when it leaves (back, Escape, or a sign-out that
// rebuilt the entry), and its back arrow points where the reading came from.
#include "src/ui/account/account_page.h"

#include "src/ui/account/account_widgets.h"
#include "src/i18n/tr.h"
#include "src/ui/kit/kept_focus.h"
#include "src/ui/kit/layout_direction.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/kit/theme.h"
#include "tests/auth/auth_test_harness.h"
#include "tests/ui/tab_walk.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

namespace vx {
namespace {

using test::AuthHarness;
using test::runTask;
using test::waitUntil;

struct Screen {
    AuthHarness h;
    AuthService *auth = nullptr;
    Navigator navigator;

    Screen()
    {
        applyTheme(brandTheme(Brightness::dark));
        auth = &h.make();
        h.store->entries[h.key()] = h.routes->issueToken();
        runTask(auth->load());
        navigator.resize(1000, 720);
    }
};

// A home as the library's sidebar is: "Open local video" first, then an account entry built anew
// whenever the account changes (its label says who is signed in), keeping the focus where it was
// among its stops, then one more stop.
class EntryHome : public QWidget {
public:
    explicit EntryHome(AuthService &auth) : _auth(auth)
    {
        _column = new QVBoxLayout(this);
        _open = new QPushButton(u"Open local video"_qs, this);
        _column->addWidget(_open);
        _settings = new QPushButton(u"Settings"_qs, this);
        _column->addWidget(_settings);
        _column->addStretch(1);
        rebuild();
        QObject::connect(&auth, &ChangeNotifier::changed, this, [this] { rebuild(); });
    }
    QPushButton *entry() const { return _entry; }
    std::vector<QWidget *> stops() const { return {_open, _entry, _settings}; }

private:
    void rebuild()
    {
        const KeptFocus kept = keepFocus(stops());
        QPushButton *old = _entry;
        _entry = new QPushButton(_auth.isSignedIn() ? u"Account"_qs : u"Sign in"_qs, this);
        _entry->setObjectName(u"account-entry"_qs);
        _column->insertWidget(1, _entry);
        QWidget::setTabOrder(_open, _entry);
        QWidget::setTabOrder(_entry, _settings);
        if (old)
            _column->removeWidget(old);
        restoreFocus(kept, stops());
        retire(old);
        QObject::connect(_entry, &QPushButton::clicked, this, [this] { openAccountPage(this, _auth); });
    }

    AuthService &_auth;
    QVBoxLayout *_column;
    QPushButton *_open;
    QPushButton *_entry = nullptr;
    QPushButton *_settings;
};

// The home in a window that also holds a control outside the navigator, which a page pushed over
// everything covers: the focus of a page built anew goes there, out of sight, unless it is given
// back. The account entry is reached with Tab and pressed, so the page opens from the keyboard.
struct OpenedFromEntry {
    Screen s;
    EntryHome *home = new EntryHome(*s.auth);
    QWidget window;
    QPushButton *menu = new QPushButton(u"Menu"_qs, &window);
    AccountPage *page = nullptr;

    // Opened by a click on the entry when `byKeyboard` is false.
    explicit OpenedFromEntry(bool byKeyboard = true)
    {
        s.navigator.setHome(home);
        s.navigator.setParent(&window);
        s.navigator.move(0, 0);
        menu->raise();
        window.resize(1000, 720);
        window.show();
        QApplication::setActiveWindow(&window);
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
        if (byKeyboard) {
            EXPECT_TRUE(test::tabTo(&s.navigator, home->entry()));
            QTest::keyClick(home->entry(), Qt::Key_Return);
        } else {
            QTest::mouseClick(home->entry(), Qt::LeftButton);
        }
        EXPECT_TRUE(waitUntil([&] { return qobject_cast<AccountPage *>(s.navigator.currentPage()); }));
        page = qobject_cast<AccountPage *>(s.navigator.currentPage());
        EXPECT_TRUE(page && waitUntil([&] { return !page->refreshing(); }));
    }
    ~OpenedFromEntry() { s.navigator.setParent(nullptr); }
    // The page left, and the focus with its ring is back on the account entry.
    void expectBackOnTheEntry()
    {
        ASSERT_TRUE(waitUntil([&] { return s.navigator.depth() == 1; }));
        QPushButton *entry = home->entry();
        EXPECT_TRUE(waitUntil([&] { return s.navigator.focusWidget() == entry; }))
            << (s.navigator.focusWidget() ? s.navigator.focusWidget()->objectName().toStdString() : "no focus");
        EXPECT_TRUE(test::showsFocusRing(entry));
    }
};

// The screen opens on its first control, the back arrow, as a dialog opens on its own: with the
// ring when it was opened from the keyboard, so the keys are seen to stand on it, and without it
// after a click. Tab goes on from there into the screen.
TEST(AccountPage, OpensOnItsFirstControlWithTheRingWhenOpenedFromTheKeyboard)
{
    for (const bool byKeyboard : {true, false}) {
        SCOPED_TRACE(byKeyboard ? "keyboard" : "click");
        OpenedFromEntry opened(byKeyboard);
        ASSERT_TRUE(opened.page);
        QPushButton *back = opened.page->scaffold()->backButton();
        EXPECT_TRUE(waitUntil([&] { return opened.s.navigator.focusWidget() == back; }))
            << (opened.s.navigator.focusWidget() ? opened.s.navigator.focusWidget()->objectName().toStdString()
                                                 : "no focus");
        if (byKeyboard) {
            // The window's own menu lies over the arrow's corner here: the ring is asked of the
            // arrow, and its pixels are looked at on the next stop.
            EXPECT_TRUE(focusRingShown(back));
            QTest::keyClick(back, Qt::Key_Tab);
            QWidget *next = opened.s.navigator.focusWidget();
            EXPECT_TRUE(next && opened.page->isAncestorOf(next));
            EXPECT_TRUE(test::showsFocusRing(next));
        } else {
            EXPECT_FALSE(focusRingShown(back));
        }
    }
}

// However the screen leaves after it was opened from the keyboard (signed out on it, or back),
// the focus and its ring come back to the account entry, the one built anew when the sign-out
// rebuilt it, and the next Tab goes on from there.
TEST(AccountPage, LeavingGivesTheFocusBackToTheAccountEntryWithItsRing)
{
    const struct {
        const char *name;
        const char *press; // what Enter is pressed on, reached with Tab
        bool signedOut;
    } cases[] = {
        {"signed out on the screen", "account-sign-out", true},
        {"back", "account-back", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        OpenedFromEntry opened;
        ASSERT_TRUE(opened.page);
        QWidget *target = opened.page->findChild<QWidget *>(QString::fromLatin1(c.press));
        ASSERT_TRUE(target);
        ASSERT_TRUE(test::tabTo(&opened.s.navigator, target));
        QTest::keyClick(target, Qt::Key_Return);
        opened.expectBackOnTheEntry();
        EXPECT_EQ(opened.s.auth->isSignedIn(), !c.signedOut);
        QPushButton *entry = opened.home->entry();
        EXPECT_EQ(entry->text(), c.signedOut ? u"Sign in"_qs : u"Account"_qs);
        QTest::keyClick(entry, Qt::Key_Tab);
        EXPECT_EQ(opened.s.navigator.focusWidget(), opened.home->stops().back());
    }
}

// Escape goes back from the page as its back arrow does, wherever the keys stand in the window;
// a dialog over the page takes its own Escape first.
TEST(AccountPage, EscapeGoesBackAsTheBackArrowDoes)
{
    const struct {
        const char *name;
        std::function<void(OpenedFromEntry &)> place; // where the keys are as Escape is pressed
    } cases[] = {
        {"on a row of the page",
         [](OpenedFromEntry &o) {
             auto *row = o.page->findChild<QWidget *>(u"account-sign-out"_qs);
             ASSERT_TRUE(row && test::tabTo(&o.s.navigator, row));
         }},
        {"nowhere", [](OpenedFromEntry &) {
             if (QWidget *focus = QApplication::focusWidget())
                 focus->clearFocus();
         }},
        {"on a control outside the navigator", [](OpenedFromEntry &o) { o.menu->setFocus(Qt::OtherFocusReason); }},
        {"in the delete dialog over the page",
         [](OpenedFromEntry &o) {
             auto *row = o.page->findChild<QWidget *>(u"account-delete"_qs);
             ASSERT_TRUE(row && test::tabTo(&o.s.navigator, row));
             QTest::keyClick(row, Qt::Key_Return);
             ASSERT_TRUE(waitUntil([&] { return o.s.navigator.modalRoutes().size() == 1u; }));
             QWidget *focus = QApplication::focusWidget();
             QTest::keyClick(focus ? focus : o.s.navigator.window(), Qt::Key_Escape);
             ASSERT_TRUE(waitUntil([&] { return o.s.navigator.modalRoutes().empty(); }));
             EXPECT_EQ(o.s.navigator.currentPage(), o.page) << "the first Escape is the dialog's";
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        OpenedFromEntry opened;
        ASSERT_TRUE(opened.page);
        c.place(opened);
        QWidget *focus = QApplication::focusWidget();
        QTest::keyClick(focus ? focus : static_cast<QWidget *>(&opened.window), Qt::Key_Escape);
        opened.expectBackOnTheEntry();
    }
}

// The back arrow points where the reading came from: left in English, right in Arabic, and it
// turns with a change of the interface language while the page is open.
TEST(AccountPage, TheBackArrowIsMirroredRightToLeft)
{
    const QString saved = currentUiLocale();
    Screen s;
    AccountPage page(*s.auth);
    for (const auto &[code, arrow] : {std::pair{u"ar"_qs, u"\u2192"_qs}, std::pair{u"en"_qs, u"\u2190"_qs}}) {
        SCOPED_TRACE(code.toStdString());
        applyUiLanguage(code, QString());
        EXPECT_EQ(page.scaffold()->backButton()->text(), arrow);
        AccountPage opened(*s.auth);
        EXPECT_EQ(opened.scaffold()->backButton()->text(), arrow) << "as it opens";
    }
    applyUiLanguage(saved, QString());
}

} // namespace
} // namespace vx
