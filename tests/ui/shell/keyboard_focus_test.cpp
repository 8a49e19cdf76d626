// A keyboard user's way through the library, Settings and the player: Tab and Shift+Tab reach
// every control a click reaches and nothing else, each stop shows the accent ring on the screen,
// the library reads from the sidebar down and then through its cards, and Enter opens a card.
#include "src/ui/kit/navigator.h"
#include "src/ui/kit/theme.h"
#include "src/ui/player/desktop_controls.h"
#include "src/ui/player/desktop_subtitle_panel.h"
#include "src/ui/player/player_caption_services.h"
#include "src/ui/player/player_layout_part.h"
#include "src/ui/player/subtitle_export_controls.h"
#include "src/ui/player/subtitle_sheet.h"
#include "src/ui/shell/desktop_library.h"
#include "src/ui/shell/library_cards.h"
#include "src/ui/shell/settings_page.h"
#include "tests/support/fake_clock.h"
#include "tests/ui/player/player_view_support.h"
#include "tests/ui/shell/shell_test_support.h"
#include "tests/ui/tab_walk.h"

#include <QApplication>
#include <QButtonGroup>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace vx {
namespace {

using test::waitUntil;

// A screen as a keyboard user meets it: the window the keys go to, and the part of it Tab must
// keep to and cover (a dialog, not what lies under its barrier).
struct KeyboardScreen {
    virtual ~KeyboardScreen() = default;
    virtual QWidget *window() = 0;
    virtual QWidget *scope() = 0;
};

struct LibraryScreen : KeyboardScreen {
    QTemporaryDir dir;
    std::unique_ptr<Library> library = Library::loadFrom(dir.filePath(QStringLiteral("library.json")));
    ShellServices services;
    std::shared_ptr<test::PickScript> pick = std::make_shared<test::PickScript>();
    std::shared_ptr<test::AccountScript> account = std::make_shared<test::AccountScript>();
    std::vector<QString> opens;
    ValueNotifier<int> accountChanges{0};
    Navigator navigator;
    DesktopLibrary *home = nullptr;

    explicit LibraryScreen(int videos = 3)
    {
        for (int i = 0; i < videos; ++i)
            library->touch(QStringLiteral("/films/v%1.mkv").arg(i), LibraryKind::local, std::nullopt,
                           QStringLiteral("v%1").arg(i));
        services.library = library.get();
        services.account = test::scriptedAccount(account);
        services.account.changes = &accountChanges;
        services.pickFile = [script = pick](QWidget *) { return test::scriptedPick(script); };
        home = new DesktopLibrary(services, [this](const QString &path, const QString &) { opens.push_back(path); });
        navigator.setHome(home);
        navigator.resize(1000, 700);
        navigator.show();
        QApplication::setActiveWindow(&navigator);
        EXPECT_TRUE(QTest::qWaitForWindowActive(&navigator));
    }
    QWidget *window() override { return &navigator; }
    QWidget *scope() override { return home; }
};

struct SettingsScreen : KeyboardScreen {
    QTemporaryDir dir;
    std::shared_ptr<PreferencesStore> prefs = PreferencesStore::open(dir.filePath(QStringLiteral("settings.json")));
    AppSettings settings{prefs, [] { return QStringList{QStringLiteral("en-US")}; }};
    ShellServices services;
    Navigator navigator;
    ModalRoute *route = nullptr;

    explicit SettingsScreen(SettingsPane pane)
    {
        services.settings = &settings;
        auto *home = new QWidget;
        // Something to reach under the barrier, were Tab to leave the dialog.
        new QPushButton(QStringLiteral("beneath"), home);
        navigator.setHome(home);
        navigator.resize(1000, 720);
        navigator.show();
        QApplication::setActiveWindow(&navigator);
        EXPECT_TRUE(QTest::qWaitForWindowActive(&navigator));
        route = openDesktopSettings(home, services);
        if (auto *page = route ? route->findChild<SettingsPage *>() : nullptr)
            page->selectPane(pane);
        QCoreApplication::processEvents();
    }
    QWidget *window() override { return &navigator; }
    QWidget *scope() override { return route; }
};

// Where a player's caption panel stands: docked beside the picture, floating over its end in a
// window under 900 px, or in the full-screen subtitle sheet.
enum class PanelPlace { docked, floating, sheet };

// A player on speech.mp4, signed in unless told, with the caption panel open (its export controls
// in the footer).
struct PlayerScreen : KeyboardScreen {
    test::FakeClock clock;
    test::FakeDesktopWindow desktop;
    test::ScreenRig rig;
    Navigator navigator;
    PlayerView *view = nullptr;
    PanelPlace place;

    explicit PlayerScreen(bool signedIn = true, PanelPlace at = PanelPlace::docked,
                          Qt::LayoutDirection direction = Qt::LeftToRight)
        : place(at)
    {
        QGuiApplication::setLayoutDirection(direction);
        rig.clock = &clock;
        rig.window = &desktop;
        if (signedIn)
            rig.auth.signIn();
        rig.settings.setTargetLanguage(QStringLiteral("ja"));
        PlayerScreenServices services = rig.services();
        services.captions = rig.exportingCaptions(clock);
        PlayerViewOptions options;
        options.softwareVideo = true;
        options.audioOutput = QStringLiteral("null");
        view = new PlayerView(services, PlaybackSource::localFile(test::fixturePath(QStringLiteral("speech.mp4"))),
                              options);
        navigator.setHome(view);
        navigator.resize(at == PanelPlace::floating ? 800 : 1280, 800);
        navigator.show();
        QApplication::setActiveWindow(&navigator);
        EXPECT_TRUE(QTest::qWaitForWindowActive(&navigator));
        PlayerLayoutPart &layout = view->layoutPart();
        EXPECT_TRUE(waitUntil([&] { return view->context().playbackFacts().openFinished; }, std::chrono::seconds(30)));
        if (at == PanelPlace::floating)
            layout.toggleDesktopPanel();
        if (at == PanelPlace::sheet) {
            view->controlsPart().setFullscreen(true);
            EXPECT_TRUE(waitUntil([&] { return view->context().look().fullscreen; }));
            layout.panelRequested(QStringLiteral("key"));
            EXPECT_TRUE(waitUntil([] { return openSubtitleSheetRoute() != nullptr; }));
            // The walk starts once the sheet has slid into its place.
            EXPECT_TRUE(waitUntil([&] {
                ModalRoute *sheet = openSubtitleSheetRoute();
                return sheet && sheet->panel()->x() == navigator.width() - kSubtitleSheetWidth;
            }));
        } else {
            EXPECT_TRUE(waitUntil([&] { return layout.panelShown() && layout.panel(); }));
        }
    }
    ~PlayerScreen() override
    {
        if (ModalRoute *sheet = openSubtitleSheetRoute())
            sheet->close();
        navigator.setHome(new QWidget);
        EXPECT_TRUE(waitUntil([] { return PlayerView::pendingDisposals() == 0; }));
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    }
    QWidget *window() override { return &navigator; }
    QWidget *scope() override
    {
        return place == PanelPlace::sheet ? static_cast<QWidget *>(openSubtitleSheetRoute()) : view;
    }
};

QString describe(const QWidget *w)
{
    if (!w)
        return QStringLiteral("nothing");
    QString name = QString::fromLatin1(w->metaObject()->className());
    if (!w->objectName().isEmpty())
        name += u' ' + w->objectName();
    if (auto *button = qobject_cast<const QAbstractButton *>(w); button && !button->text().isEmpty())
        name += QStringLiteral(" \"%1\"").arg(button->text());
    return name;
}

class KeyboardFocusTest : public ::testing::Test {
protected:
    void SetUp() override { applyTheme(brandTheme(Brightness::dark)); }
    void TearDown() override { applyTheme(brandTheme(Brightness::dark)); }
};

TEST_F(KeyboardFocusTest, TabReachesEveryControlOfEachScreenWithAVisibleMark)
{
    const struct {
        const char *name;
        std::function<std::unique_ptr<KeyboardScreen>()> open;
        Brightness look;
    } screens[] = {
        {"library", [] { return std::make_unique<LibraryScreen>(); }, Brightness::dark},
        {"library, light", [] { return std::make_unique<LibraryScreen>(); }, Brightness::light},
        {"settings general", [] { return std::make_unique<SettingsScreen>(SettingsPane::general); }, Brightness::dark},
        {"settings subtitles", [] { return std::make_unique<SettingsScreen>(SettingsPane::subtitles); },
         Brightness::light},
        {"settings account", [] { return std::make_unique<SettingsScreen>(SettingsPane::account); }, Brightness::dark},
        {"player", [] { return std::make_unique<PlayerScreen>(); }, Brightness::dark},
        {"player, signed out", [] { return std::make_unique<PlayerScreen>(false); }, Brightness::dark},
        {"player, panel over the picture", [] { return std::make_unique<PlayerScreen>(true, PanelPlace::floating); },
         Brightness::dark},
        {"player, panel over the picture, right to left",
         [] { return std::make_unique<PlayerScreen>(true, PanelPlace::floating, Qt::RightToLeft); }, Brightness::dark},
        {"player, full-screen subtitle sheet", [] { return std::make_unique<PlayerScreen>(true, PanelPlace::sheet); },
         Brightness::light},
    };
    for (const auto &row : screens) {
        SCOPED_TRACE(row.name);
        if (QByteArray(row.name).startsWith("player") && !QFile::exists(test::fixturePath(QStringLiteral("speech.mp4")))) {
            ADD_FAILURE() << "speech.mp4 is missing from the fixtures";
            continue;
        }
        applyTheme(brandTheme(row.look));
        std::unique_ptr<KeyboardScreen> screen = row.open();
        QWidget *scope = screen->scope();
        ASSERT_TRUE(scope);
        std::vector<QWidget *> clickable = test::clickableControls(scope);
        // A control something else lies over (the floating panel over the bar's end) takes no
        // click; one scrolled out of its body does, once scrolled to. A scroll bar is no stop:
        // Tab scrolls the body to what it reaches.
        std::erase_if(clickable, [](QWidget *w) {
            if (qobject_cast<QScrollBar *>(w))
                return true;
            QWidget *window = w->window();
            const QPoint centre = w->mapTo(window, w->rect().center());
            for (QWidget *up = w->parentWidget(); up && up != window; up = up->parentWidget()) {
                if (!QRect(up->mapTo(window, QPoint()), up->size()).contains(centre))
                    return false;
            }
            QWidget *hit = window->childAt(centre);
            return hit != w && !w->isAncestorOf(hit);
        });
        ASSERT_FALSE(clickable.empty());

        std::vector<QWidget *> forward;
        for (int i = 0; i < 150; ++i) {
            QWidget *window = screen->window();
            QTest::keyClick(window->focusWidget() ? window->focusWidget() : window, Qt::Key_Tab);
            QWidget *now = window->focusWidget();
            if (!forward.empty() && now == forward.front())
                break;
            forward.push_back(now);
            SCOPED_TRACE(describe(now).toStdString());
            ASSERT_TRUE(now && (now == scope || scope->isAncestorOf(now))) << "Tab left the screen";
            EXPECT_TRUE(now->isVisible() && now->isEnabled());
            EXPECT_TRUE(test::showsFocusRing(now)) << "no ring shows where the focus is";
            // Only controls are stops: a ring around a whole screen, panel or body of text shows
            // the user nothing to act on.
            EXPECT_TRUE(test::isControl(now)) << "a stop that is no control";
        }
        ASSERT_LT(forward.size(), 150u) << "Tab never came round";
        const auto reached = [&](QWidget *control) {
            if (std::find(forward.begin(), forward.end(), control) != forward.end())
                return true;
            // One choice of a set (the display mode's segments) is reached as a set: Tab stops at
            // the chosen one and the arrows move among them, as with any set of radio buttons.
            auto *button = qobject_cast<QAbstractButton *>(control);
            QButtonGroup *set = button ? button->group() : nullptr;
            return set && set->exclusive() && set->checkedButton()
                && std::find(forward.begin(), forward.end(), set->checkedButton()) != forward.end();
        };
        for (QWidget *control : clickable)
            EXPECT_TRUE(reached(control)) << "Tab never reaches " << describe(control).toStdString();
        // The caption panel reads from its header (the switch, ×) down to its footer.
        const auto at = [&](const char *name) {
            const auto found = std::find_if(forward.begin(), forward.end(), [&](QWidget *w) {
                return w->objectName() == QLatin1String(name);
            });
            return found == forward.end() ? -1 : int(found - forward.begin());
        };
        if (auto *footer = scope->findChild<QWidget *>(QStringLiteral("inspector-footer"))) {
            ASSERT_GE(at("close"), 0);
            for (size_t i = 0; i < forward.size(); ++i) {
                if (footer->isAncestorOf(forward[i]))
                    EXPECT_GT(int(i), at("close")) << describe(forward[i]).toStdString() << " comes before the header";
            }
        }

        // Shift+Tab goes the same round the other way.
        std::vector<QWidget *> backward = test::tabStops(screen->window(), false);
        ASSERT_EQ(backward.size(), forward.size());
        std::reverse(backward.begin(), backward.end());
        const auto start = std::find(backward.begin(), backward.end(), forward.front());
        ASSERT_NE(start, backward.end());
        std::rotate(backward.begin(), start, backward.end());
        EXPECT_EQ(backward, forward);
    }
}

TEST_F(KeyboardFocusTest, TheLibraryReadsDownTheSidebarThenThroughTheCardsAndTheirRemoveButtons)
{
    for (const int width : {1000, 700}) {
        SCOPED_TRACE(width);
        LibraryScreen screen;
        screen.navigator.resize(width, 700);
        DesktopLibrary &home = *screen.home;
        // A rebuilt sidebar shows from the event loop (a widget laid into a shown one does), and
        // what it replaced goes there too: the walk starts once only the new stops are there.
        const auto settled = [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            const auto entries = home.findChildren<_SidebarEntry *>();
            return home.openButton() && home.openButton()->isVisible() && entries.size() == 4
                && std::all_of(entries.begin(), entries.end(), [](QWidget *e) { return e->isVisible(); });
        };
        ASSERT_TRUE(waitUntil([&] { return home.compact() == (width < kCompactBelow) && settled(); }));
        // The sidebar alone is built again (the sign-in changed), after the cards.
        screen.account->signedIn = true;
        screen.accountChanges.setValue(1);
        ASSERT_FALSE(home.entry(_SidebarEntry::Icon::account)->isVisible());
        ASSERT_TRUE(waitUntil(settled));

        std::vector<QWidget *> expected{home.openButton()};
        for (const auto icon : {_SidebarEntry::Icon::library, _SidebarEntry::Icon::tasks, _SidebarEntry::Icon::account,
                                _SidebarEntry::Icon::settings})
            expected.push_back(home.entry(icon));
        expected.push_back(home.findChild<QPushButton *>(QStringLiteral("vxChooseFile")));
        for (_VideoCard *card : home.cards()) {
            expected.push_back(card);
            expected.push_back(card->removeButton());
        }
        std::vector<QWidget *> stops = test::tabStops(&screen.navigator);
        // The round starts wherever the first Tab lands.
        const auto first = std::find(stops.begin(), stops.end(), expected.front());
        ASSERT_NE(first, stops.end());
        std::rotate(stops.begin(), first, stops.end());
        EXPECT_EQ(stops, expected);
    }
}

TEST_F(KeyboardFocusTest, EnterOrSpaceOnACardOpensItsVideoAndEnterActsOnAFocusedButton)
{
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
        SCOPED_TRACE(QKeySequence(key).toString().toStdString());
        LibraryScreen screen;
        _VideoCard *second = screen.home->cards().at(1);
        ASSERT_TRUE(test::tabTo(&screen.navigator, second));
        QTest::keyClick(second, key);
        ASSERT_TRUE(waitUntil([&] { return !screen.opens.empty(); }));
        EXPECT_EQ(screen.opens, std::vector<QString>{second->item().key});
    }

    // Enter on the sidebar's settings entry opens Settings, as a click does.
    LibraryScreen screen;
    _SidebarEntry *settings = screen.home->entry(_SidebarEntry::Icon::settings);
    ASSERT_TRUE(test::tabTo(&screen.navigator, settings));
    QTest::keyClick(settings, Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return !screen.navigator.modalRoutes().empty(); }));

    // Enter on a focused remove button removes its card, and the focus goes on to the next card.
    LibraryScreen removing;
    _VideoCard *first = removing.home->cards().front();
    const QString next = removing.home->cards().at(1)->item().key;
    ASSERT_TRUE(test::tabTo(&removing.navigator, first->removeButton()));
    QTest::keyClick(first->removeButton(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return removing.home->cards().size() == 2u; }));
    EXPECT_TRUE(removing.opens.empty());
    auto *focused = qobject_cast<_VideoCard *>(removing.navigator.focusWidget());
    ASSERT_TRUE(focused);
    EXPECT_EQ(focused->item().key, next);
    EXPECT_TRUE(test::showsFocusRing(focused));
}

// The library builds its sidebar and section again (a section chosen with Enter, a theme change,
// a language change under Settings, a sign-in finishing while the browser is in front): the focus
// stays on the control built in the place of the one it was on, or comes back to it when the
// dialog over it closes, and so does the ring.
TEST_F(KeyboardFocusTest, TheFocusAndItsRingStayWhereTheyWereWhenTheLibraryIsBuiltAgain)
{
    {
        SCOPED_TRACE("Enter on the translations entry");
        LibraryScreen screen;
        ASSERT_TRUE(test::tabTo(&screen.navigator, screen.home->entry(_SidebarEntry::Icon::tasks)));
        QTest::keyClick(screen.navigator.focusWidget(), Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return screen.home->section() == DesktopLibrary::_Section::tasks; }));
        QWidget *tasks = screen.home->entry(_SidebarEntry::Icon::tasks);
        EXPECT_EQ(screen.navigator.focusWidget(), tasks);
        EXPECT_TRUE(test::showsFocusRing(tasks));
        // And the same after the event loop has shown and removed what it had to.
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(screen.navigator.focusWidget(), tasks);
        EXPECT_TRUE(test::showsFocusRing(tasks));
    }
    {
        SCOPED_TRACE("a theme change");
        LibraryScreen screen;
        ASSERT_TRUE(test::tabTo(&screen.navigator, screen.home->cards().at(1)));
        applyTheme(brandTheme(Brightness::light));
        QCoreApplication::processEvents();
        auto *card = qobject_cast<_VideoCard *>(screen.navigator.focusWidget());
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card, screen.home->cards().at(1));
        EXPECT_TRUE(test::showsFocusRing(card));
    }
    {
        SCOPED_TRACE("Settings opened from the sidebar, the sidebar built again beneath it");
        LibraryScreen screen;
        ASSERT_TRUE(test::tabTo(&screen.navigator, screen.home->entry(_SidebarEntry::Icon::settings)));
        QTest::keyClick(screen.navigator.focusWidget(), Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return screen.navigator.modalRoutes().size() == 1u; }));
        // As a change of the interface language in Settings has the home do.
        screen.home->rebuild();
        QTest::keyClick(screen.navigator.windowHandle(), Qt::Key_Escape);
        ASSERT_TRUE(waitUntil([&] { return screen.navigator.modalRoutes().empty(); }));
        QWidget *settings = screen.home->entry(_SidebarEntry::Icon::settings);
        EXPECT_EQ(screen.navigator.focusWidget(), settings) << describe(screen.navigator.focusWidget()).toStdString();
        EXPECT_TRUE(test::showsFocusRing(settings));
    }
    {
        SCOPED_TRACE("a sign-in finishing while another window is in front");
        LibraryScreen screen;
        ASSERT_TRUE(test::tabTo(&screen.navigator, screen.home->entry(_SidebarEntry::Icon::account)));
        QWidget browser;
        browser.resize(300, 200);
        browser.show();
        QApplication::setActiveWindow(&browser);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&browser));
        screen.account->signingIn = true;
        screen.accountChanges.setValue(1);
        screen.account->signingIn = false;
        screen.account->signedIn = true;
        screen.accountChanges.setValue(2);
        browser.hide();
        QApplication::setActiveWindow(&screen.navigator);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&screen.navigator));
        QWidget *account = screen.home->entry(_SidebarEntry::Icon::account);
        EXPECT_TRUE(waitUntil([&] { return screen.navigator.focusWidget() == account; }, std::chrono::seconds(5)))
            << describe(screen.navigator.focusWidget()).toStdString();
        EXPECT_TRUE(test::showsFocusRing(account));
    }
}

// Opening the panel over the picture from the keyboard (Enter on the panel button, or T on a
// button at the bar's end) covers the control that has the focus: the focus goes into the panel,
// ring and all, instead of staying where nobody sees it.
TEST_F(KeyboardFocusTest, APanelOpenedOverTheFocusedControlTakesTheFocus)
{
    if (!QFile::exists(test::fixturePath(QStringLiteral("speech.mp4"))))
        GTEST_SKIP() << "speech.mp4 is missing from the fixtures";
    const struct {
        const char *name;
        Qt::Key key;
        Qt::LayoutDirection direction;
    } cases[] = {
        {"Enter on the panel button", Qt::Key_Return, Qt::LeftToRight},
        {"T, right to left", Qt::Key_T, Qt::RightToLeft},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PlayerScreen screen(true, PanelPlace::docked, c.direction);
        screen.navigator.resize(800, 800);
        PlayerLayoutPart &layout = screen.view->layoutPart();
        ASSERT_TRUE(waitUntil([&] { return !layout.panelShown(); }));
        QWidget *button = screen.view->controlsPart().controls()->panelButton();
        ASSERT_TRUE(test::tabTo(&screen.navigator, button));
        ASSERT_TRUE(test::showsFocusRing(button));
        QTest::keyClick(button, c.key);
        ASSERT_TRUE(waitUntil([&] { return layout.panelShown() && layout.panel(); }));
        QWidget *focus = screen.navigator.focusWidget();
        ASSERT_TRUE(focus && layout.panel()->isAncestorOf(focus)) << describe(focus).toStdString();
        EXPECT_EQ(focus->objectName(), QStringLiteral("translate-switch"));
        EXPECT_TRUE(test::showsFocusRing(focus));
    }
}

// Opened from the keyboard, Settings stands on the pane it shows, with the ring: the keys act at
// once, with no Tab first.
TEST_F(KeyboardFocusTest, SettingsOpenedByKeyboardStandsOnItsPaneWithTheRing)
{
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Space}) {
        SCOPED_TRACE(QKeySequence(key).toString().toStdString());
        LibraryScreen screen;
        _SidebarEntry *entry = screen.home->entry(_SidebarEntry::Icon::settings);
        ASSERT_TRUE(test::tabTo(&screen.navigator, entry));
        QTest::keyClick(entry, key);
        ASSERT_TRUE(waitUntil([&] { return !screen.navigator.modalRoutes().empty(); }));
        auto *page = screen.navigator.modalRoutes().back()->findChild<SettingsPage *>();
        ASSERT_TRUE(page);
        QWidget *general = page->navigationButton(int(SettingsPane::general));
        EXPECT_EQ(screen.navigator.focusWidget(), general) << describe(screen.navigator.focusWidget()).toStdString();
        EXPECT_TRUE(test::showsFocusRing(general));
        // Down the navigation: the next pane takes the keys, ring and all.
        QTest::keyClick(general, Qt::Key_Tab);
        QWidget *next = page->navigationButton(int(SettingsPane::subtitles));
        EXPECT_EQ(screen.navigator.focusWidget(), next) << describe(screen.navigator.focusWidget()).toStdString();
    }
}

} // namespace
} // namespace vx
