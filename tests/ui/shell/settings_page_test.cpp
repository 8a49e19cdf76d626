// The settings page over real settings and a real sign-in against the fake service: the
// labels with nothing stored, the pickers writing through the settings, the analytics reports
// only on a change, the sign-in entry following the session, and "About" over a kept pane.
#include "src/ui/shell/settings_page.h"

#include "base/spawn.h"
#include "engine/host_channels.h"
#include "engine/method_channel.h"
#include "src/i18n/tr.h"
#include "src/i18n/ui_text.h"
#include "src/store/app_settings.h"
#include "src/store/languages.h"
#include "src/store/preferences_store.h"
#include "src/telemetry/analytics.h"
#include "src/ui/account/account_page.h"
#include "src/ui/kit/focus_ring.h"
#include "src/ui/kit/language_pickers.h"
#include "src/ui/kit/theme.h"
#include "src/ui/shell/desktop_about.h"
#include "tests/auth/auth_test_harness.h"
#include "tests/support/fake_clock.h"
#include "tests/support/label_fit.h"
#include "tests/support/recorded_events.h"
#include "tests/support/run_task.h"
#include "tests/support/stored_preferences.h"
#include "tests/ui/tab_walk.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QProxyStyle>
#include <QScrollArea>
#include <QStyleOption>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::waitUntil;

class SettingsPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        applyTheme(brandTheme(Brightness::dark));
        setUiLocale(QString(), QStringLiteral("en-US"));
        prefs = PreferencesStore::open(dir.filePath(QStringLiteral("settings.json")));
        settings = std::make_unique<AppSettings>(prefs, [] { return QStringList{u"en-US"_qs}; });
        AnalyticsConfig config;
        config.endpoint.origin = QUrl(QStringLiteral("http://127.0.0.1:9"));
        analytics = std::make_unique<Analytics>(config, clock, std::make_shared<test::SilentHttpClient>());
        analytics->setObserver([this](const QString &name, const MetricProps &props) {
            if (name == u"app_control")
                controls.push_back({name, props});
        });
        services.settings = settings.get();
        services.analytics = analytics.get();
        home = new QWidget;
        navigator.setHome(home);
        navigator.resize(1000, 720);
        navigator.show();
    }

    SettingsPage *open()
    {
        ModalRoute *route = openDesktopSettings(home, services);
        return route ? route->panel()->findChild<SettingsPage *>() : nullptr;
    }
    // Settings open on the subtitles pane: its Display drop-down.
    QComboBox *openDisplayBox()
    {
        SettingsPage *page = open();
        if (!page)
            return nullptr;
        page->selectPane(SettingsPane::subtitles);
        settle();
        return page->findChild<QComboBox *>(u"vxCaptionModeBox"_qs);
    }
    static QString subtitleOf(QWidget *entry)
    {
        auto *label = entry ? entry->findChild<QLabel *>(u"vxEntrySubtitle"_qs) : nullptr;
        return label ? label->text() : u"<none>"_qs;
    }
    // Lets the page rebuild from the settings' notification.
    static void settle() { QCoreApplication::processEvents(); }
    ModalRoute *topRoute() const
    {
        const auto routes = navigator.modalRoutes();
        return routes.empty() ? nullptr : routes.back();
    }
    // Taps the row of the open picker whose code is `code`.
    void choose(const QString &code)
    {
        ASSERT_TRUE(waitUntil([&] { return topRoute() && topRoute()->findChild<QListWidget *>(); }));
        QListWidget *list = topRoute()->findChild<QListWidget *>();
        for (int row = 0; row < list->count(); ++row) {
            for (const int role : {int(Qt::UserRole) + 1, int(Qt::UserRole)}) {
                const QVariant data = list->item(row)->data(role);
                if (data.isValid() && data.toString() == code) {
                    Q_EMIT list->itemClicked(list->item(row));
                    return;
                }
            }
        }
        FAIL() << "no row " << code.toStdString();
    }
    QString checkedRowText() const
    {
        QListWidget *list = topRoute() ? topRoute()->findChild<QListWidget *>() : nullptr;
        for (int row = 0; list && row < list->count(); ++row) {
            if (list->item(row)->text().endsWith(u"\u2713"_qs))
                return list->item(row)->text();
        }
        return u"<none>"_qs;
    }

    QTemporaryDir dir;
    test::FakeClock clock;
    std::shared_ptr<PreferencesStore> prefs;
    std::unique_ptr<AppSettings> settings;
    std::unique_ptr<Analytics> analytics;
    std::vector<test::RecordedEvent> controls;
    ShellServices services;
    Navigator navigator;
    QWidget *home = nullptr;
};

TEST_F(SettingsPageTest, NothingStoredReadsAsTheDefaultsAndPanesHoldTheirEntries)
{
    SettingsPage *page = open();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->pane(), SettingsPane::general);
    EXPECT_EQ(subtitleOf(page->entry(settings_entry::uiLanguage)), UiText::followSystem() + u" \u00B7 English"_qs);
    EXPECT_EQ(subtitleOf(page->entry(settings_entry::appearance)), UiText::appearanceDark());
    EXPECT_TRUE(page->entry(settings_entry::desktopShortcut));
    EXPECT_EQ(page->entries().size(), 3u);

    page->selectPane(SettingsPane::subtitles);
    ASSERT_EQ(page->entries().size(), 4u);
    EXPECT_EQ(page->entries()[0]->objectName(), vx::tr(u"字幕")); // the header comes first
    EXPECT_EQ(subtitleOf(page->entry(settings_entry::targetLanguage)), languageLabel(settings->targetLanguage()));
    auto *modes = page->entry(settings_entry::captionMode)->findChild<QComboBox *>();
    ASSERT_TRUE(modes);
    EXPECT_EQ(modes->currentText(), UiText::modeBilingual());
    auto *toggle = page->entry(settings_entry::autoTranslate)->findChild<QAbstractButton *>();
    ASSERT_TRUE(toggle);
    EXPECT_TRUE(toggle->isChecked());

    page->selectPane(SettingsPane::account);
    ASSERT_EQ(page->entries().size(), 2u);
    EXPECT_EQ(page->entries()[0]->objectName(), UiText::account());
    EXPECT_EQ(subtitleOf(page->entry(settings_entry::signIn)), UiText::signInHint());
}

TEST_F(SettingsPageTest, PickersWriteThroughTheSettingsAndMarkTheCurrentValue)
{
    SettingsPage *page = open();
    ASSERT_TRUE(page);
    settings->setAppearance(u"light"_qs);
    settle();
    EXPECT_EQ(subtitleOf(page->entry(settings_entry::appearance)), UiText::appearanceLight());
    spawn(page->_pickAppearance());
    ASSERT_TRUE(waitUntil([&] { return topRoute() && topRoute()->findChild<QListWidget *>(); }));
    EXPECT_EQ(checkedRowText(), UiText::appearanceLight() + u"  \u2713"_qs);
    choose(u"system"_qs);
    ASSERT_TRUE(waitUntil([&] { return settings->appearance() == u"system"; }));
    settle();
    EXPECT_EQ(subtitleOf(page->entry(settings_entry::appearance)), UiText::followSystem());

    settings->setUiLanguage(u"de"_qs);
    settle();
    EXPECT_EQ(subtitleOf(page->entry(settings_entry::uiLanguage)), u"English"_qs); // the locale in use
    spawn(page->_pickUiLanguage());
    ASSERT_TRUE(waitUntil([&] { return topRoute() && topRoute()->findChild<QListWidget *>(); }));
    EXPECT_EQ(topRoute()->findChild<QListWidget *>()->count(), 14);
    EXPECT_EQ(checkedRowText(), u"Deutsch  \u2713"_qs);
    choose(QString());
    ASSERT_TRUE(waitUntil([&] { return settings->uiLanguage().isEmpty(); }));
    settle();
    EXPECT_TRUE(subtitleOf(page->entry(settings_entry::uiLanguage)).startsWith(UiText::followSystem() + u" \u00B7 "_qs));

    // A drop-down choice writes the mode; the page keeps the pane it is on.
    page->selectPane(SettingsPane::subtitles);
    auto *modes = page->entry(settings_entry::captionMode)->findChild<QComboBox *>();
    Q_EMIT modes->activated(2);
    EXPECT_EQ(settings->subtitleMode(), SubtitleMode::source);
    int notified = 0;
    QObject::connect(settings.get(), &ChangeNotifier::changed, [&] { ++notified; });
    page->_setSubtitleMode(QString()); // no choice: the current mode again
    EXPECT_EQ(settings->subtitleMode(), SubtitleMode::source);
    EXPECT_EQ(notified, 1);
    settle();
    EXPECT_EQ(page->pane(), SettingsPane::subtitles);
}

TEST_F(SettingsPageTest, TargetLanguageAndAutoTranslateReportOnlyChanges)
{
    SettingsPage *page = open();
    ASSERT_TRUE(page);
    const QString current = settings->targetLanguage();
    int notified = 0;
    QObject::connect(settings.get(), &ChangeNotifier::changed, [&] { ++notified; });

    spawn(page->_pickTargetLanguage());
    choose(current);
    ASSERT_TRUE(waitUntil([&] { return navigator.modalRoutes().size() == 1; })); // the settings page alone
    settle();
    EXPECT_EQ(notified, 0);
    EXPECT_TRUE(controls.empty());
    EXPECT_FALSE(settings->targetLanguageChosen());

    const QString other = current == u"ja" ? u"ko"_qs : u"ja"_qs;
    spawn(page->_pickTargetLanguage());
    choose(other);
    ASSERT_TRUE(waitUntil([&] { return settings->targetLanguage() == other; }));
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(controls[0]["action"].toString(), u"language_change"_qs);
    EXPECT_EQ(controls[0]["option"].toString(), u"target"_qs);

    settle();
    page->selectPane(SettingsPane::subtitles);
    auto *toggle = page->entry(settings_entry::autoTranslate)->findChild<QAbstractButton *>();
    toggle->click();
    EXPECT_FALSE(settings->autoTranslate());
    page->_setAutoTranslate(false);
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_EQ(controls[1]["action"].toString(), u"auto_translate_off"_qs);
    settle();
    EXPECT_FALSE(page->entry(settings_entry::autoTranslate)->findChild<QAbstractButton *>()->isChecked());
}

TEST_F(SettingsPageTest, TheSignInEntryFollowsTheSessionWithoutReopening)
{
    test::AuthHarness h;
    h.browser.callsBack = false; // the browser opens and the user has not finished yet
    AuthService &auth = h.make();
    services.auth = &auth;
    SettingsPage *page = open();
    ASSERT_TRUE(page);
    page->selectPane(SettingsPane::account);
    ASSERT_TRUE(page->entry(settings_entry::signIn));

    spawn(page->_signIn());
    ASSERT_TRUE(waitUntil([&] {
        settle();
        return page->entry(settings_entry::signIn)
            && page->entry(settings_entry::signIn)->findChild<QWidget *>(QString::fromLatin1(settings_entry::signInSpinner));
    }));
    EXPECT_FALSE(page->entry(settings_entry::signIn)->isEnabled());
    auth.cancelLogin();
    ASSERT_TRUE(waitUntil([&] {
        settle();
        return page->entry(settings_entry::signIn) && page->entry(settings_entry::signIn)->isEnabled();
    }));
    EXPECT_NE(navigator.noticeText(), UiText::signInFailed()); // a cancel is no failure

    h.browser.callsBack = true;
    spawn(page->_signIn());
    ASSERT_TRUE(waitUntil([&] {
        settle();
        return page->entry(settings_entry::account) != nullptr;
    }));
    EXPECT_EQ(page->entry(settings_entry::signIn), nullptr);
    EXPECT_EQ(page->pane(), SettingsPane::account);
    EXPECT_TRUE(page->entry(settings_entry::account)->inherits("vx::AccountTile"));
    page->_openAccount();
    ASSERT_TRUE(waitUntil([&] { return navigator.modalRoutes().empty(); }));
    EXPECT_EQ(routeNameOf(navigator.currentPage()), u"/account/surface"_qs);
}

TEST_F(SettingsPageTest, AboutOpensOverTheKeptPaneAndCloseEndsThePage)
{
    SettingsPage *page = open();
    ASSERT_TRUE(page);
    static_cast<QAbstractButton *>(page->navigationButton(1))->click();
    EXPECT_EQ(page->pane(), SettingsPane::subtitles);
    static_cast<QAbstractButton *>(page->navigationButton(3))->click();
    ASSERT_TRUE(waitUntil([&] { return topRoute() && topRoute()->findChild<DesktopAbout *>(); }));
    EXPECT_EQ(page->pane(), SettingsPane::subtitles);
    EXPECT_EQ(navigator.modalRoutes().size(), 2u);
    topRoute()->close();
    ASSERT_TRUE(waitUntil([&] { return navigator.modalRoutes().size() == 1; }));
    page->findChild<QAbstractButton *>(u"vxSettingsClose"_qs)->click();
    ASSERT_TRUE(waitUntil([&] { return navigator.modalRoutes().empty(); }));
}

// The language is changed while the dialog is open (from its own picker, or from elsewhere):
// the title, the navigation and the close button are named in the new language together with
// the entries, in every language of the text table, and no text of any pane is cut.
TEST_F(SettingsPageTest, ALanguageChangeRenamesTheWholeOpenDialog)
{
    SettingsPage *page = open();
    ASSERT_TRUE(page);
    auto *title = page->findChild<QLabel *>(u"vxSettingsTitle"_qs);
    ASSERT_TRUE(title);
    auto *close = page->findChild<QAbstractButton *>(u"vxSettingsClose"_qs);
    ASSERT_TRUE(close);
    EXPECT_EQ(title->text(), u"Settings"_qs);
    for (const UiLanguage &language : uiLanguages()) {
        const QString code = QString::fromUtf16(language.code);
        SCOPED_TRACE(code.toStdString());
        // As the root does: the setting first, the locale at its notification.
        settings->setUiLanguage(code);
        setUiLocale(code, QString());
        const QString names[] = {vx::tr(u"通用"), vx::tr(u"字幕"), UiText::account(), UiText::about()};
        const auto named = [&](int i) { return static_cast<QAbstractButton *>(page->navigationButton(i))->text(); };
        settle();
        EXPECT_EQ(title->text(), UiText::settings());
        EXPECT_EQ(close->toolTip(), vx::tr(u"关闭"));
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(named(i), names[i]) << i;
        for (const SettingsPane pane : {SettingsPane::subtitles, SettingsPane::account, SettingsPane::general}) {
            page->selectPane(pane);
            settle();
            EXPECT_EQ(test::cutTexts(page).join(u" | ").toStdString(), "") << int(pane);
        }
    }
    settings->setUiLanguage(QString());
    setUiLocale(QString(), u"en-US"_qs);
}

// A choice made from an entry's picker rebuilds the entries, the focused one among them (after a
// language change the dialog is named anew). The focus stays with the rebuilt entry, inside the
// dialog, and Escape pressed on the window closes it.
TEST_F(SettingsPageTest, TheFocusStaysInsideTheRebuiltDialogAndEscapeClosesIt)
{
    struct Case {
        const char *entry;
        QString choice;
        bool language;
    };
    const Case cases[] = {{settings_entry::uiLanguage, u"de"_qs, true},
                          {settings_entry::uiLanguage, u"zh-CN"_qs, true},
                          {settings_entry::appearance, u"light"_qs, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE((QString::fromLatin1(c.entry) + u' ' + c.choice).toStdString());
        SettingsPage *page = open();
        ASSERT_TRUE(page);
        ModalRoute *route = topRoute();
        const auto closed = route->result();
        QWidget *row = page->entry(c.entry);
        ASSERT_TRUE(row);
        // Clicked, as a user does: the row takes the focus and opens its picker.
        QTest::mouseClick(row, Qt::LeftButton);
        choose(c.choice);
        ASSERT_TRUE(waitUntil([&] {
            return navigator.modalRoutes().size() == 1
                && (c.language ? settings->uiLanguage() : settings->appearance()) == c.choice;
        }));
        // As the root does: the locale follows the setting's notification.
        if (c.language)
            setUiLocale(c.choice, QString());
        ASSERT_TRUE(waitUntil([&] { return page->entry(c.entry) && page->entry(c.entry) != row; }));
        settle();
        QWidget *focus = navigator.focusWidget();
        EXPECT_EQ(focus, page->entry(c.entry)) << (focus ? focus->metaObject()->className() : "no focus");
        QTest::keyClick(navigator.windowHandle(), Qt::Key_Escape);
        EXPECT_TRUE(closed.isCompleted());
        ASSERT_TRUE(waitUntil([&] { return navigator.modalRoutes().empty(); }));
        settings->setUiLanguage(QString());
        settings->setAppearance(QString());
        setUiLocale(QString(), u"en-US"_qs);
        applyTheme(brandTheme(Brightness::dark));
        settle();
    }
}

// The interface language and the look are chosen with the keyboard alone: Enter on the entry
// opens its picker with the focus (and the ring) on the current choice, the arrows move, and
// Enter or Space chooses; the focus then comes back to the entry, ring and all.
TEST_F(SettingsPageTest, TheLanguageAndTheLookAreChosenWithTheKeyboard)
{
    QApplication::setActiveWindow(&navigator);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&navigator));
    const struct {
        const char *entry;
        Qt::Key choose;
    } cases[] = {{settings_entry::uiLanguage, Qt::Key_Return}, {settings_entry::appearance, Qt::Key_Space}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entry);
        settings->setUiLanguage(u"de"_qs);
        settings->setAppearance(u"light"_qs);
        SettingsPage *page = open();
        ASSERT_TRUE(page);
        settle();
        ASSERT_TRUE(test::tabTo(&navigator, page->entry(c.entry)));
        QTest::keyClick(navigator.focusWidget(), Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return navigator.modalRoutes().size() == 2u; }));
        auto *list = topRoute()->findChild<QListWidget *>();
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(navigator.focusWidget(), list);
        EXPECT_TRUE(focusRingShown(list));
        ASSERT_NE(list->currentItem(), nullptr);
        EXPECT_EQ(list->currentItem()->text(), checkedRowText());
        QTest::keyClick(list, Qt::Key_Down);
        const QString chosen = list->currentItem()->data(Qt::UserRole + 1).toString();
        QTest::keyClick(list, c.choose);
        ASSERT_TRUE(waitUntil([&] {
            return (c.entry == settings_entry::uiLanguage ? settings->uiLanguage() : settings->appearance()) == chosen;
        }));
        ASSERT_TRUE(waitUntil([&] { return navigator.modalRoutes().size() == 1u; }));
        settle();
        EXPECT_EQ(navigator.focusWidget(), page->entry(c.entry));
        EXPECT_TRUE(test::showsFocusRing(page->entry(c.entry)));
        QTest::keyClick(navigator.windowHandle(), Qt::Key_Escape);
        ASSERT_TRUE(waitUntil([&] { return navigator.modalRoutes().empty(); }));
        settings->setUiLanguage(QString());
        settings->setAppearance(QString());
        applyTheme(brandTheme(Brightness::dark));
        settle();
    }
}

// The host's side of the desktop-shortcut channel: whether the launcher exists is answered at
// once, a create is held until the test answers it.
struct HeldShortcutHost {
    BinaryMessenger host;
    BinaryMessenger app;
    MethodChannel channel{host, QString::fromLatin1(kDesktopShortcutChannel)};
    std::optional<MethodReply> create;

    HeldShortcutHost()
    {
        BinaryMessenger::link(host, app);
        channel.setMethodCallHandler([this](const MethodCall &call, MethodReply reply) {
            if (call.method == QLatin1String(kShortcutCreateMethod))
                create = std::move(reply);
            else
                reply.success(ChannelValue(false));
        });
    }
};

// "Create desktop shortcut" pressed from the keyboard disables its tile while the host works:
// Enter pressed again meanwhile closes nothing, and the focus comes back to the tile, ring and all.
TEST_F(SettingsPageTest, TheDesktopShortcutTileKeepsTheFocusWhileTheHostWorks)
{
    HeldShortcutHost host;
    services.messenger = &host.app;
    QApplication::setActiveWindow(&navigator);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&navigator));
    SettingsPage *page = open();
    ASSERT_TRUE(page);
    settle();
    QWidget *tile = page->entry(settings_entry::desktopShortcut);
    ASSERT_TRUE(test::tabTo(&navigator, tile));
    QTest::keyClick(navigator.focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return host.create.has_value(); }));
    EXPECT_FALSE(tile->isEnabled());
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Space}) {
        QTest::keyClick(navigator.focusWidget() ? navigator.focusWidget() : &navigator, key);
        settle();
    }
    EXPECT_EQ(navigator.modalRoutes().size(), 1u) << "Settings stay open";
    host.create->success(ChannelValue(true));
    ASSERT_TRUE(waitUntil([&] { return tile->isEnabled() && navigator.focusWidget() == tile; }));
    settle();
    EXPECT_EQ(navigator.focusWidget(), tile);
    EXPECT_TRUE(focusRingShown(tile));
    EXPECT_EQ(navigator.noticeText(), UiText::desktopShortcutCreated());
}

// Records which parts of a combo box the style is asked to draw.
class ComboRecordingStyle final : public QProxyStyle {
public:
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                            const QWidget *widget) const override
    {
        if (control == CC_ComboBox && (option->subControls & SC_ComboBoxArrow))
            ++arrows;
        QProxyStyle::drawComplexControl(control, option, painter, widget);
    }
    mutable int arrows = 0;
};

// The display mode's drop-down draws its own arrow; the style is not asked for a second one.
TEST_F(SettingsPageTest, TheDisplayDropDownShowsOneArrow)
{
    QComboBox *box = openDisplayBox();
    ASSERT_TRUE(box);
    ComboRecordingStyle style;
    box->setStyle(&style);
    const QImage drawn = box->grab().toImage();
    EXPECT_FALSE(drawn.isNull());
    EXPECT_EQ(style.arrows, 0);
    box->setStyle(nullptr);
}

// The Display drop-down answers the keys as the pickers do: Space on the row the arrows reached
// in the open list chooses it, as Enter does, and the choice is stored.
TEST_F(SettingsPageTest, TheDisplayDropDownChoosesWithSpace)
{
    QComboBox *box = openDisplayBox();
    ASSERT_TRUE(box);
    ASSERT_EQ(settings->subtitleMode(), SubtitleMode::bilingual);
    box->setFocus(Qt::TabFocusReason);
    box->showPopup();
    QAbstractItemView *list = box->view();
    ASSERT_TRUE(waitUntil([&] { return list->isVisible(); }));
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return !list->isVisible(); }));
    settle();
    EXPECT_EQ(settings->subtitleMode(), SubtitleMode::translated);
}

// A letter typed on the closed Display drop-down (one the player would take as its key elsewhere,
// or one an entry starts with) chooses nothing and stores nothing.
TEST_F(SettingsPageTest, ALetterOnTheClosedDisplayDropDownChangesNothing)
{
    // A stored change rebuilds the page, and the box with it.
    QPointer<QComboBox> box = openDisplayBox();
    ASSERT_TRUE(box);
    QApplication::setActiveWindow(&navigator);
    box->setFocus(Qt::TabFocusReason);
    const int index = box->currentIndex();
    const std::string stored = test::storedPreferences(*prefs);
    for (const char letter : {'T', 'F', 'C', 'M', 'a', 'O'}) {
        SCOPED_TRACE(std::string(1, letter));
        QTest::keyClick(box, letter);
        settle();
        ASSERT_TRUE(box) << "the page was rebuilt";
        EXPECT_EQ(box->currentIndex(), index);
        EXPECT_EQ(settings->subtitleMode(), SubtitleMode::bilingual);
        EXPECT_EQ(test::storedPreferences(*prefs), stored);
        EXPECT_FALSE(QApplication::activePopupWidget());
    }
}

// A click on a navigation pill, after Tab was used in the window, leaves no focus box in it: the
// pill looks the same with the focus as without.
TEST_F(SettingsPageTest, AClickOnTheNavigationLeavesNoFocusBox)
{
    QApplication::setActiveWindow(&navigator);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&navigator));
    SettingsPage *page = open();
    ASSERT_TRUE(page);
    // The keyboard had the window last, its focus on a control other than the pills clicked
    // (Settings opens on its pane's pill, so Shift+Tab steps off the pills).
    QTest::keyClick(navigator.focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
    ASSERT_NE(navigator.focusWidget(), page->navigationButton(0));
    ASSERT_NE(navigator.focusWidget(), page->navigationButton(1));
    for (const int index : {1, 0}) {
        SCOPED_TRACE(index);
        QWidget *pill = page->navigationButton(index);
        QTest::mouseClick(pill, Qt::LeftButton);
        settle();
        ASSERT_TRUE(pill->hasFocus());
        const QImage focused = pill->grab().toImage();
        pill->clearFocus();
        EXPECT_EQ(pill->grab().toImage(), focused) << "the focus left a mark";
    }
}

TEST_F(SettingsPageTest, TheDialogCoversWhatIsBeneathItsPaneAlsoAfterARebuild)
{
    // A loud home: wherever it shows through the dialog at full strength, the dialog is not
    // painting what it stands for.
    const QColor loud(255, 0, 0);
    QPalette palette = home->palette();
    palette.setColor(QPalette::Window, loud);
    home->setPalette(palette);
    home->setAutoFillBackground(true);
    SettingsPage *page = open();
    ASSERT_TRUE(page);
    const auto *pane = page->findChild<QScrollArea *>();
    ASSERT_TRUE(pane);
    const auto loudAt = [&](const QImage &image, QPoint at) {
        const QColor seen = image.pixelColor(at);
        return seen.red() > 200 && seen.green() < 60 && seen.blue() < 60;
    };
    const auto check = [&](const char *when) {
        settle();
        const QImage image = navigator.grab().toImage();
        ASSERT_FALSE(image.isNull());
        // Outside the dialog the home is dimmed, not hidden.
        const QColor outside = image.pixelColor(2, 2);
        EXPECT_GT(outside.red(), 40) << when;
        EXPECT_LT(outside.red(), 200) << when;
        // Inside: the navigation, the pane under its entries, and the pane's empty lower part.
        const QWidget *viewport = pane->viewport();
        const QPoint paneTop = viewport->mapTo(&navigator, QPoint(viewport->width() / 2, 8));
        const QPoint paneLow = viewport->mapTo(&navigator, QPoint(viewport->width() / 2, viewport->height() - 8));
        const QPoint paneLeft = viewport->mapTo(&navigator, QPoint(4, viewport->height() / 2));
        const QWidget *navigation = page->navigationButton(0)->parentWidget();
        const QPoint navigationLow
            = navigation->mapTo(&navigator, QPoint(navigation->width() / 2, navigation->height() - 8));
        for (const QPoint at : {paneTop, paneLow, paneLeft, navigationLow})
            EXPECT_FALSE(loudAt(image, at)) << when << " at " << at.x() << "," << at.y();
    };
    check("opened");
    // A rebuild (any setting written while the dialog is open) builds the pane anew.
    settings->markDesktopShortcutOffered();
    check("after a rebuild");
    applyTheme(brandTheme(Brightness::light));
    check("after the light look");
    applyTheme(brandTheme(Brightness::dark));
}

} // namespace
} // namespace vx
