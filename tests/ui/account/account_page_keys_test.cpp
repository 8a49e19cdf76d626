// The account screen for a keyboard user: opened from an entry of the screen beneath, it gives
// the focus and its ring back to that entry when it leaves, to the one built in its place when the
// sign-out rebuilt it.
#include "src/ui/account/account_page.h"

#include "src/ui/account/account_widgets.h"
#include "src/ui/kit/kept_focus.h"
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
        Screen s;
        auto *home = new EntryHome(*s.auth);
        s.navigator.setHome(home);
        // A control of the window outside the navigator, which a page pushed over everything
        // covers: the focus of a page built anew goes there, out of sight, unless it is given back.
        QWidget window;
        auto *menu = new QPushButton(u"Menu"_qs, &window);
        s.navigator.setParent(&window);
        struct Unparent {
            Navigator &navigator;
            ~Unparent() { navigator.setParent(nullptr); }
        } unparent{s.navigator};
        s.navigator.move(0, 0);
        menu->raise();
        window.resize(1000, 720);
        window.show();
        QApplication::setActiveWindow(&window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        ASSERT_TRUE(test::tabTo(&s.navigator, home->entry()));
        QTest::keyClick(home->entry(), Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return qobject_cast<AccountPage *>(s.navigator.currentPage()); }));
        auto *page = qobject_cast<AccountPage *>(s.navigator.currentPage());
        ASSERT_TRUE(waitUntil([&] { return !page->refreshing(); }));
        QWidget *target = page->findChild<QWidget *>(QString::fromLatin1(c.press));
        ASSERT_TRUE(target);
        ASSERT_TRUE(test::tabTo(&s.navigator, target));
        QTest::keyClick(target, Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return s.navigator.depth() == 1; }));
        EXPECT_EQ(s.auth->isSignedIn(), !c.signedOut);
        QPushButton *entry = home->entry();
        EXPECT_EQ(entry->text(), c.signedOut ? u"Sign in"_qs : u"Account"_qs);
        EXPECT_TRUE(waitUntil([&] { return s.navigator.focusWidget() == entry; }))
            << (s.navigator.focusWidget() ? s.navigator.focusWidget()->objectName().toStdString() : "no focus");
        EXPECT_TRUE(test::showsFocusRing(entry));
        QTest::keyClick(entry, Qt::Key_Tab);
        EXPECT_EQ(s.navigator.focusWidget(), home->stops().back());
    }
}

} // namespace
} // namespace vx
