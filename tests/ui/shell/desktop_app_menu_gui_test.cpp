// The menu bar's button on a real display: the open menu holds the pointer, so once it closes
// with the pointer elsewhere the button must not be left drawn as hovered; and each screen or
// dialog its menu opens over a playing video gives the keys back to the button when it closes,
// also after Settings changed the look or the language, or a second start replaced the video.
#include "src/store/app_settings.h"
#include "src/store/library.h"
#include "src/store/preferences_store.h"
#include "src/tabs/tabs_model.h"
#include "src/ui/kit/layout_direction.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/kit/theme.h"
#include "src/ui/player/desktop_shortcuts.h"
#include "src/ui/shell/desktop_app_menu.h"
#include "src/ui/shell/desktop_library.h"
#include "src/ui/shell/desktop_shell.h"
#include "src/ui/shell/settings_page.h"
#include "tests/support/private_display.h"
#include "tests/support/run_task.h"
#include "tests/ui/tab_walk.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QFileDialog>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>

// Where the keys and the ring are is the point here: no window of a test running beside this one
// may take the keys from this one's window.
VX_TEST_PRIVATE_DISPLAY()

namespace vx {
namespace {

using test::waitUntil;

TEST(DesktopAppMenuGuiTest, TheButtonIsNotLeftHoveredWhenTheMenuCloses)
{
    applyTheme(brandTheme(Brightness::dark));
    DesktopAppMenu bar(ShellServices{}, [] {});
    bar.resize(600, kAppMenuHeight);
    bar.show();
    ASSERT_TRUE(waitUntil([&] { return bar.isVisible() && bar.button()->isVisible(); }));
    QToolButton *button = bar.button();
    QCursor::setPos(button->mapToGlobal(QPoint(button->width() + 300, button->height() + 300)));
    // As the pointer leaves it for the menu below.
    button->setAttribute(Qt::WA_UnderMouse, true);
    bar.menu()->popup(button->mapToGlobal(QPoint(0, button->height())));
    ASSERT_TRUE(waitUntil([&] { return bar.menu()->isVisible(); }));
    bar.menu()->hide();
    EXPECT_TRUE(waitUntil([&] { return !button->underMouse(); }));
}

// The shell's window with a video playing: the screen holds the player's keys as the player
// does (Down lowers the volume, also when it lands elsewhere in the window) and takes them back
// when a dialog over it closes. The account entry opens a page with a back arrow on top.
struct PlayingShell {
    QTemporaryDir dir;
    AppSettings settings{PreferencesStore::open(dir.filePath(QStringLiteral("settings.json"))),
                         [] { return QStringList{QStringLiteral("en-US")}; }};
    std::unique_ptr<TabsModel> tabs = TabsModel::loadNow({});
    std::unique_ptr<Library> library = Library::loadFrom(dir.filePath(QStringLiteral("library.json")));
    Navigator navigator;
    DesktopShell *shell = nullptr;
    QWidget *screen = nullptr;
    int volumeDowns = 0;
    // The player's other keys that ran (Escape, M).
    int otherKeys = 0;

    PlayingShell()
    {
        ShellServices services;
        services.settings = &settings;
        services.library = library.get();
        services.account.signedIn = [] { return true; };
        services.account.openAccountPage = [](QWidget *context) {
            auto *page = new QWidget;
            auto *back = new QPushButton(QStringLiteral("\u2190"), page);
            back->setObjectName(QStringLiteral("account-back"));
            back->setProperty(kFocusOnOpenProperty, true);
            QObject::connect(back, &QPushButton::clicked, page, [page] { Navigator::of(page)->pop(); });
            Navigator::of(context)->push(page);
        };
        // As the application does: a change of the look or the language in Settings applies at once.
        QObject::connect(&settings, &ChangeNotifier::changed, &navigator, [this] {
            const Brightness brightness = resolveBrightness(themeModeFor(settings.appearance()), true);
            if (currentTheme().roles().brightness != brightness)
                applyTheme(brandTheme(brightness));
            applyUiLanguage(settings.uiLanguage(), QStringLiteral("en-US"));
        });
        shell = new DesktopShell(services, *tabs, [this](const ShellScreenRequest &, QWidget *parent) {
            screen = new QWidget(parent);
            new DesktopPlayerShortcuts(screen, {{KeyActivator::key(Qt::Key_Down), [this] { ++volumeDowns; }},
                                                {KeyActivator::key(Qt::Key_Escape), [this] { ++otherKeys; }},
                                                {KeyActivator::key(Qt::Key_M), [this] { ++otherKeys; }}});
            return screen;
        });
        navigator.setHome(shell);
        navigator.resize(1000, 700);
        navigator.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&navigator));
        navigator.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&navigator));
        shell->_open(QStringLiteral("/v/a.mkv"), QStringLiteral("drop"));
        EXPECT_TRUE(waitUntil([&] { return screen && screen->isVisible() && screen->hasFocus(); }));
    }

    // Opens the menu with Enter on its button, walks down to the entry `name` with the arrow keys
    // and presses Enter on it, with the menu really shown. False when the entry was not reached.
    bool choose(const QString &name)
    {
        QMenu *menu = shell->menu()->menu();
        bool reached = false;
        // The button's Enter returns once the menu has closed: the menu is worked from here.
        QTimer::singleShot(0, menu, [&] {
            if (!waitUntil([&] { return menu->isVisible() && QApplication::activePopupWidget() == menu; }))
                return;
            auto *entry = menu->findChild<QAction *>(name);
            for (int i = 0; i < 20 && entry && menu->activeAction() != entry; ++i)
                QTest::keyClick(menu, Qt::Key_Down);
            reached = entry && menu->activeAction() == entry;
            QTest::keyClick(menu, reached ? Qt::Key_Return : Qt::Key_Escape);
        });
        QTest::keyClick(shell->menu()->button(), Qt::Key_Return);
        return reached;
    }
};

QFileDialog *shownFileDialog()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *dialog = qobject_cast<QFileDialog *>(w); dialog && dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

// An entry of the menu that opens a screen or a dialog, and how the keys close what it opened.
struct MenuEntry {
    const char *entry;
    // Open, and holding the keys: the window's focus inside it.
    std::function<bool(PlayingShell &)> open;
    std::function<void(PlayingShell &)> close;
    std::function<bool(PlayingShell &)> closed;
};

std::vector<MenuEntry> menuEntries()
{
    return {
        {"vxMenuSettings",
         [](PlayingShell &s) {
             return !s.navigator.modalRoutes().empty()
                 && s.navigator.modalRoutes().back()->isAncestorOf(s.navigator.focusWidget());
         },
         [](PlayingShell &s) { QTest::keyClick(s.navigator.focusWidget(), Qt::Key_Escape); },
         [](PlayingShell &s) { return s.navigator.modalRoutes().empty(); }},
        {"vxMenuShortcuts",
         [](PlayingShell &s) { return !s.navigator.modalRoutes().empty(); },
         [](PlayingShell &s) {
             QWidget *focus = s.navigator.focusWidget();
             QTest::keyClick(focus ? focus : &s.navigator, Qt::Key_Escape);
         },
         [](PlayingShell &s) { return s.navigator.modalRoutes().empty(); }},
        {"vxMenuAbout",
         [](PlayingShell &s) { return !s.navigator.modalRoutes().empty(); },
         [](PlayingShell &s) {
             QWidget *focus = s.navigator.focusWidget();
             QTest::keyClick(focus ? focus : &s.navigator, Qt::Key_Escape);
         },
         [](PlayingShell &s) { return s.navigator.modalRoutes().empty(); }},
        {"vxMenuAccount",
         [](PlayingShell &s) {
             return s.navigator.depth() == 2 && s.navigator.focusWidget()
                 && s.navigator.focusWidget()->objectName() == QStringLiteral("account-back");
         },
         [](PlayingShell &s) { QTest::keyClick(s.navigator.focusWidget(), Qt::Key_Return); },
         [](PlayingShell &s) { return s.navigator.depth() == 1; }},
        {"vxMenuOpen",
         // Active, so that the window hands its keys to it before it closes, not after.
         [](PlayingShell &) { return shownFileDialog() && shownFileDialog()->isActiveWindow(); },
         [](PlayingShell &) { QTest::keyClick(shownFileDialog(), Qt::Key_Escape); },
         [](PlayingShell &s) {
             if (shownFileDialog())
                 return false;
             // With no window manager here, nothing hands the window its keys back but us.
             s.navigator.activateWindow();
             return s.navigator.isActiveWindow();
         }},
    };
}

// Once what the menu opened has closed: the focus and its ring are back on "Veltrano ▾", and the
// next key is the button's, not the player's.
void expectTheKeysBackOnTheButton(PlayingShell &s)
{
    QToolButton *button = s.shell->menu()->button();
    // What runs from the event loop once it has closed has run too.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_TRUE(waitUntil([&] { return s.navigator.focusWidget() == button; }))
        << (s.navigator.focusWidget() ? s.navigator.focusWidget()->metaObject()->className() : "no focus");
    EXPECT_TRUE(test::showsFocusRing(button));
    const int downs = s.volumeDowns;
    QWidget *focus = s.navigator.focusWidget();
    if (focus == button) {
        // Down opens the button's menu, which holds the keys until it closes: it is closed from
        // inside.
        QMenu *menu = s.shell->menu()->menu();
        QTimer::singleShot(0, menu, [menu] {
            EXPECT_TRUE(waitUntil([&] { return menu->isVisible() && QApplication::activePopupWidget() == menu; }));
            QTest::keyClick(menu, Qt::Key_Escape);
        });
    }
    QTest::keyClick(focus ? focus : &s.navigator, Qt::Key_Down);
    EXPECT_EQ(s.volumeDowns, downs) << "the player took the key";
}

// Chooses the entry with the keys from the ringed button and closes what it opened with the keys.
void chooseAndClose(PlayingShell &s, const MenuEntry &e)
{
    SCOPED_TRACE(e.entry);
    QToolButton *button = s.shell->menu()->button();
    ASSERT_TRUE(test::tabTo(&s.navigator, button));
    ASSERT_TRUE(test::showsFocusRing(button));
    ASSERT_TRUE(s.choose(QString::fromLatin1(e.entry)));
    ASSERT_TRUE(waitUntil([&] { return e.open(s); }));
    e.close(s);
    ASSERT_TRUE(waitUntil([&] { return e.closed(s); }));
    expectTheKeysBackOnTheButton(s);
}

// The ringed button keeps the keys pressed on it from the player: those it leaves alone on the
// way up through the menu bar (Escape, M) and the arrows across stay with it, ring and all, and
// Up and Down open its menu as they open a drop-down's list, rather than moving the ring on to
// the player's controls, where the next Down would set the volume.
TEST(DesktopAppMenuGuiTest, TheRingedButtonKeepsItsKeysFromThePlayer)
{
    applyTheme(brandTheme(Brightness::dark));
    PlayingShell s;
    QToolButton *button = s.shell->menu()->button();
    QMenu *menu = s.shell->menu()->menu();
    ASSERT_TRUE(test::tabTo(&s.navigator, button));
    ASSERT_TRUE(test::showsFocusRing(button));
    for (const Qt::Key key : {Qt::Key_Escape, Qt::Key_M, Qt::Key_Left, Qt::Key_Right, Qt::Key_Down, Qt::Key_Up}) {
        SCOPED_TRACE(QKeySequence(key).toString().toStdString());
        const bool opens = key == Qt::Key_Down || key == Qt::Key_Up;
        bool opened = false;
        // The open menu holds the keys until it closes, and the key's press returns only then:
        // it is looked at and closed from inside.
        if (opens) {
            QTimer::singleShot(0, menu, [&] {
                opened = waitUntil([&] { return menu->isVisible() && QApplication::activePopupWidget() == menu; });
                QTest::keyClick(menu, Qt::Key_Escape);
            });
        }
        QTest::keyClick(button, key);
        ASSERT_TRUE(waitUntil([&] { return !menu->isVisible(); }));
        EXPECT_EQ(opened, opens);
        EXPECT_EQ(s.volumeDowns + s.otherKeys, 0);
        EXPECT_TRUE(waitUntil([&] { return s.navigator.focusWidget() == button; }));
        EXPECT_TRUE(test::showsFocusRing(button));
    }
}

// Each entry of the menu that opens a screen or a dialog, chosen with the keys over a playing
// video and closed with the keys.
TEST(DesktopAppMenuGuiTest, WhatTheMenuOpenedGivesTheKeysBackToItsButtonWithTheRing)
{
    applyTheme(brandTheme(Brightness::dark));
    for (const MenuEntry &e : menuEntries()) {
        PlayingShell s;
        chooseAndClose(s, e);
    }
}

// Settings opened from the menu with the keys, where a picker (the look, the interface language)
// changed the application under it and was closed: Escape gives the keys back to the button all
// the same, and so does every entry of the menu afterwards.
TEST(DesktopAppMenuGuiTest, AfterSettingsChangedTheLookOrTheLanguageTheMenuKeepsTheKeys)
{
    // The picker opens on the current choice: the rows down from it to the one chosen.
    const struct {
        const char *entry;
        int downs;
        std::function<bool(PlayingShell &)> changed;
    } changes[] = {
        {settings_entry::appearance, 1, [](PlayingShell &s) { return s.settings.appearance() == u"light"_qs; }},
        // Past English, which the interface speaks already.
        {settings_entry::uiLanguage, 2, [](PlayingShell &s) { return s.settings.uiLanguage() == u"zh-CN"_qs; }},
    };
    for (const auto &change : changes) {
        SCOPED_TRACE(change.entry);
        applyTheme(brandTheme(Brightness::dark));
        applyUiLanguage(QString(), QStringLiteral("en-US"));
        {
            PlayingShell s;
            QToolButton *button = s.shell->menu()->button();
            ASSERT_TRUE(test::tabTo(&s.navigator, button));
            ASSERT_TRUE(s.choose(QStringLiteral("vxMenuSettings")));
            ASSERT_TRUE(waitUntil([&] { return s.navigator.modalRoutes().size() == 1u; }));
            ModalRoute *settings = s.navigator.modalRoutes().front();
            const auto onEntry = [&] {
                QWidget *focus = s.navigator.focusWidget();
                return focus && settings->isAncestorOf(focus) && focus->objectName() == QLatin1String(change.entry);
            };
            for (int i = 0; i < 20 && !onEntry(); ++i)
                QTest::keyClick(s.navigator.focusWidget(), Qt::Key_Tab);
            ASSERT_TRUE(onEntry());
            QTest::keyClick(s.navigator.focusWidget(), Qt::Key_Return);
            ASSERT_TRUE(waitUntil([&] {
                return s.navigator.modalRoutes().size() == 2u
                    && s.navigator.modalRoutes().back()->isAncestorOf(s.navigator.focusWidget());
            }));
            for (int i = 0; i < change.downs; ++i)
                QTest::keyClick(s.navigator.focusWidget(), Qt::Key_Down);
            QTest::keyClick(s.navigator.focusWidget(), Qt::Key_Return);
            ASSERT_TRUE(waitUntil([&] { return change.changed(s); }));
            // Settings rebuilt its entries in the new look or language; the keys are on the new one.
            ASSERT_TRUE(waitUntil([&] { return s.navigator.modalRoutes().size() == 1u && onEntry(); }));
            QTest::keyClick(s.navigator.focusWidget(), Qt::Key_Escape);
            ASSERT_TRUE(waitUntil([&] { return s.navigator.modalRoutes().empty(); }));
            expectTheKeysBackOnTheButton(s);
            for (const MenuEntry &e : menuEntries())
                chooseAndClose(s, e);
        }
        // The next case, and the next test, start from the look and the language of the start.
        applyTheme(brandTheme(Brightness::dark));
        applyUiLanguage(QString(), QStringLiteral("en-US"));
    }
}

// A second start replaces the video beneath what the menu opened (Settings and the other dialogs
// of no screen, the account page, the open dialog in a window of its own): closed with the keys,
// it gives them back to the button, not to the new video.
TEST(DesktopAppMenuGuiTest, AVideoReplacedBeneathWhatTheMenuOpenedLeavesTheKeysToItsButton)
{
    applyTheme(brandTheme(Brightness::dark));
    for (const MenuEntry &e : menuEntries()) {
        SCOPED_TRACE(e.entry);
        PlayingShell s;
        QToolButton *button = s.shell->menu()->button();
        ASSERT_TRUE(test::tabTo(&s.navigator, button));
        ASSERT_TRUE(s.choose(QString::fromLatin1(e.entry)));
        ASSERT_TRUE(waitUntil([&] { return e.open(s); }));
        QPointer<QWidget> first = s.screen;
        s.shell->_open(QStringLiteral("/v/b.mkv"), QStringLiteral("system_open"));
        ASSERT_TRUE(waitUntil([&] { return s.screen != first.data() && first.isNull(); }));
        // The new screen shows beneath and has taken no keys from what stands on top.
        ASSERT_TRUE(waitUntil([&] { return e.open(s); }));
        e.close(s);
        ASSERT_TRUE(waitUntil([&] { return e.closed(s); }));
        expectTheKeysBackOnTheButton(s);
    }
}

} // namespace
} // namespace vx
