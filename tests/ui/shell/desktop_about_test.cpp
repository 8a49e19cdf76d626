// The About dialog (version line, copy, one update check at a time, the rating entry only with
// an address, the help and legal pages) and the desktop shortcut from the application's side:
// the one-time offer against a scripted host, its margins, and the settings tile.
#include "src/ui/shell/desktop_about.h"
#include "src/ui/shell/desktop_shortcut_offer.h"

#include "base/network_error_client.h"
#include "base/qt_http_client.h"
#include "engine/host_channels.h"
#include "engine/method_channel.h"
#include "protocol/client_headers.h"
#include "src/i18n/tr.h"
#include "src/i18n/ui_text.h"
#include "src/release/release_service.h"
#include "src/store/app_settings.h"
#include "src/store/preferences_store.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/kit/theme.h"
#include "tests/captions/qstring_print.h"
#include "tests/release/fake_config_service.h"
#include "tests/support/fake_clock.h"
#include "tests/support/label_fit.h"
#include "tests/support/run_task.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::waitUntil;

// The host's side of the shortcut channel, answering from a script.
struct ScriptedHost {
    // none stands for a host that cannot tell: the call is answered with an error, so the
    // application gets neither yes nor no.
    enum class Answer { yes, no, none };
    Answer exists = Answer::no;
    bool createSucceeds = true;
    int existsAsked = 0;
    int created = 0;

    ScriptedHost()
    {
        // Joins the two ends in memory. The handler below listens on host, and the code under test
        // is given app, so its calls are answered here with no platform behind them.
        BinaryMessenger::link(host, app);
        channel = std::make_unique<MethodChannel>(host, QString::fromLatin1(kDesktopShortcutChannel));
        channel->setMethodCallHandler([this](const MethodCall &call, MethodReply reply) {
            if (call.method == QLatin1String(kShortcutExistsMethod)) {
                // Counted before the answer is chosen, so a question that ends in an error counts
                // too. A test can then wait for the question even when no usable answer follows.
                ++existsAsked;
                if (exists == Answer::none)
                    reply.error(QStringLiteral("unavailable"));
                else
                    reply.success(ChannelValue(exists == Answer::yes));
            } else if (call.method == QLatin1String(kShortcutCreateMethod)) {
                ++created;
                reply.success(ChannelValue(createSucceeds));
            }
        });
    }

    BinaryMessenger host;
    BinaryMessenger app;
    // Declared after the messenger it is attached to, so it is destroyed before it.
    std::unique_ptr<MethodChannel> channel;
};

// Gives each test a shown navigator with a home page, settings in a temporary directory, a
// scripted shortcut host and the services handed to the About dialog. Those start without a
// release service, a clock or a rating address; a test that needs one fills it in before it opens
// the dialog.
class ShellDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        applyTheme(brandTheme(Brightness::dark));
        // Some tests end in another language, so each one sets its own starting point and does not
        // rely on the last.
        setUiLocale(QStringLiteral("zh-CN"), QStringLiteral("zh-CN"));
        prefs = PreferencesStore::open(dir.filePath(QStringLiteral("settings.json")));
        settings = std::make_unique<AppSettings>(prefs);
        home = new QWidget;
        navigator.setHome(home);
        // The width counts: with the sidebar of 232 that the tests pass, 1200 gives the notice
        // margins 456, 224 and 16 expected further down.
        navigator.resize(1200, 700);
        navigator.show();
        services.appVersion = QStringLiteral("1.4.0");
        services.buildNumber = QStringLiteral("57");
        services.site = QUrl(QStringLiteral("https://site.example/"));
        // Notes the address in place of starting a browser.
        services.openExternal = [this](const QString &url) { opened << url; };
        services.settings = settings.get();
        services.messenger = &host.app;
    }

    // Opens a further dialog with the services as they stand now, so a test changes services first
    // and then calls this again. Null means that no route was opened or that its panel holds no
    // About widget.
    DesktopAbout *openAbout()
    {
        ModalRoute *route = openDesktopAbout(home, services);
        return route ? route->panel()->findChild<DesktopAbout *>() : nullptr;
    }

    QTemporaryDir dir;
    std::shared_ptr<PreferencesStore> prefs;
    std::unique_ptr<AppSettings> settings;
    ScriptedHost host;
    Navigator navigator;
    QWidget *home = nullptr;
    ShellServices services;
    QStringList opened;
};

TEST_F(ShellDialogTest, AboutShowsAndCopiesTheVersionLineAndOpensTheSitePages)
{
    DesktopAbout *about = openAbout();
    ASSERT_TRUE(about);
    // Not installed from a package (a build from source): it does not claim the store.
    EXPECT_EQ(about->versionLine(), u"Veltrano 1.4.0 (57) \u00B7 portable"_qs);
    // The dialog in a test run has no package behind it, so the other ending is checked on the
    // function that builds the line.
    EXPECT_EQ(aboutVersionLine(u"1.4.0"_qs, u"57"_qs, true), u"Veltrano 1.4.0 (57) \u00B7 store"_qs);
    ASSERT_TRUE(about->copyButton()->isEnabled());
    about->copyButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), about->versionLine());

    // The links are found by their text in the current language. The clicks follow the order of
    // findChildren, and the list compared below has a fixed order, so moving these buttons in the
    // dialog can change the outcome.
    for (QPushButton *button : about->findChildren<QPushButton *>()) {
        if (button->text() == UiText::faq() || button->text() == UiText::privacyPolicy()
            || button->text() == UiText::termsOfService())
            button->click();
    }
    // The privacy and terms addresses are the site's address with a path added, while the help
    // page has its own function.
    EXPECT_EQ(opened, (QStringList{faqUrl(), u"https://site.example/privacy"_qs, u"https://site.example/terms"_qs}));

    // Without package information: no line, nothing to copy.
    services.appVersion.clear();
    DesktopAbout *bare = openAbout();
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->versionLine(), QString());
    EXPECT_FALSE(bare->copyButton()->isEnabled());
    // isVisibleTo looks at the label's own hidden state within the dialog, whether or not the
    // dialog itself is on screen.
    EXPECT_FALSE(bare->findChild<QLabel *>(u"vxAboutVersion"_qs)->isVisibleTo(bare));
}

// The help and legal links share the column's width: in languages with long names for them
// (German) they go on to a second line rather than being squeezed and cut.
TEST_F(ShellDialogTest, NoAboutTextIsCutInAnyLanguage)
{
    for (const UiLanguage &language : uiLanguages()) {
        setUiLocale(QString::fromUtf16(language.code), {});
        SCOPED_TRACE(QString::fromUtf16(language.code).toStdString());
        DesktopAbout *about = openAbout();
        ASSERT_TRUE(about);
        // Lets the pending layout work run, since a text can be judged as cut only once its label
        // has its final width.
        QCoreApplication::processEvents();
        EXPECT_EQ(test::cutTexts(about).join(u" | ").toStdString(), "");
        // Closed before the next language, so that what is measured is a dialog newly built in
        // that language.
        closeRoute(about);
        QCoreApplication::processEvents();
    }
}

TEST_F(ShellDialogTest, TheRatingEntryExistsOnlyWithAnAddress)
{
    DesktopAbout *about = openAbout();
    ASSERT_TRUE(about);
    // Both ways of finding the entry come back empty: without an address it is not built at all,
    // which is more than being hidden.
    EXPECT_EQ(about->storeReviewEntry(), nullptr);
    EXPECT_EQ(about->findChild<QWidget *>(QString::fromLatin1(kStoreReviewEntryKey)), nullptr);

    QStringList reviewed;
    services.storeReviewEntryUrl = [] { return std::optional<QString>(u"store://review/1"_qs); };
    services.openStoreReview = [&](const QString &url) { reviewed << url; };
    about = openAbout();
    ASSERT_TRUE(about && about->storeReviewEntry());
    EXPECT_EQ(about->storeReviewEntry()->objectName(), QString::fromLatin1(kStoreReviewEntryKey));
    // The address has to arrive at openStoreReview unchanged.
    about->storeReviewEntry()->click();
    EXPECT_EQ(reviewed, QStringList{u"store://review/1"_qs});
}

TEST_F(ShellDialogTest, TwoQuickUpdatePressesRunOneCheck)
{
    test::FakeConfigService config;
    // The latest version offered equals the one installed, so the check runs to its end with no
    // update to announce.
    config.serve(QStringLiteral("16"), R"({"configVersion": 3, "app": {"windows": {"latest": "1.4.0"}}})");
    test::FakeClock clock;
    ReleaseServiceInputs inputs;
    inputs.configUrl = config.configUrl();
    inputs.headers = clientHeaders(u"1.4.0"_qs);
    inputs.appVersion = u"1.4.0"_qs;
    ReleaseService releases(inputs, prefs, std::make_shared<NetworkErrorClient>(std::make_shared<QtHttpClient>()),
                            clock);
    services.releases = &releases;
    services.clock = &clock;
    DesktopAbout *about = openAbout();
    ASSERT_TRUE(about);
    // Drops whatever was requested before the press, so the count below belongs to this check.
    config.clearAsked();

    about->updateButton()->click();
    // The flag is already set when click() returns, before any event is handled. That is what lets
    // a second call find the first one running.
    EXPECT_TRUE(about->checking());
    EXPECT_FALSE(about->updateButton()->isEnabled());
    EXPECT_EQ(about->updateButton()->text(), vx::tr(u"正在检查…"));
    // The button is disabled by now and would ignore a click, so the method is called directly to
    // reach its own guard.
    about->checkUpdates(); // a second press while the first runs
    ASSERT_TRUE(waitUntil([&] { return !about->checking(); }));
    EXPECT_EQ(config.asked().count(u"16"_qs), 1) << config.asked().join(u',').toStdString();
    EXPECT_EQ(about->updateButton()->text(), UiText::checkForUpdates());
    EXPECT_TRUE(about->updateButton()->isEnabled());
}

TEST(DesktopShortcutNotice, MarginsCentreAtMost520OverTheContentArea)
{
    struct Case {
        int width, sidebar;
        NoticeMargins expected;
    };
    // The content is the window less the sidebar and 16 on either side: 1200 - 232 - 32 = 936.
    // What exceeds 520 is halved, (936 - 520) / 2 = 208, and added to both sides: 232 + 16 + 208 =
    // 456 and 16 + 208 = 224. At 700 the content is 436, less than 520, so nothing is added and
    // the first margin stays at 232 + 16 = 248.
    const Case cases[] = {
        {1200, 232, {456, 224, 16}}, // content 936: 208 on each side of 520
        {784, 232, {248, 16, 16}}, // content exactly 520
        {700, 232, {248, 16, 16}}, // narrower: 16 on both sides
        {200, 232, {248, 16, 16}}, // window narrower than the sidebar
        {1000, 64, {64 + 16 + 192, 208, 16}}, // the narrow rail
    };
    for (const Case &c : cases)
        EXPECT_EQ(desktopShortcutNoticeMargins(c.width, c.sidebar), c.expected) << c.width << "/" << c.sidebar;
}

// Runs the offer once for each answer the host can give and checks the notice and the stored mark
// separately, because they do not go together: a launcher that is already there sets the mark
// without any notice.
TEST_F(ShellDialogTest, TheOfferFollowsTheHostsAnswer)
{
    struct Case {
        ScriptedHost::Answer exists;
        bool notice;
        bool offered;
    };
    const Case cases[] = {
        {ScriptedHost::Answer::no, true, true},
        {ScriptedHost::Answer::yes, false, true},
        {ScriptedHost::Answer::none, false, false}, // asked again next time
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.exists));
        // The mark and the notice both outlast a pass of the loop. A mark left from the first case
        // would end the next offer before the host was asked.
        prefs->remove(QString::fromLatin1(settings_key::desktopShortcutOffered));
        navigator.hideNotice();
        host.exists = c.exists;
        const std::optional<NoticeHandle> handle = test::runTask(offerDesktopShortcut(home, *settings, &host.app, 232));
        EXPECT_EQ(handle.has_value(), c.notice);
        EXPECT_EQ(navigator.noticeVisible(), c.notice);
        EXPECT_EQ(settings->desktopShortcutOffered(), c.offered);
        if (c.notice) {
            EXPECT_EQ(navigator.noticeText(), UiText::desktopShortcutOffer());
            // It waits for the user: no timer hides it.
            EXPECT_FALSE(navigator.noticeHidesItself());
            // The same sum as in the margins test, for a window of 1200 and a sidebar of 232.
            EXPECT_EQ(navigator.noticeMargins(), std::optional<NoticeMargins>(NoticeMargins{456, 224, 16}));
            handle->close();
            EXPECT_FALSE(navigator.noticeVisible());
        }
    }
    // Once offered, a later start does not even ask.
    const int asked = host.existsAsked;
    // With this answer the notice would appear, so the mark alone is what holds the offer back.
    host.exists = ScriptedHost::Answer::no;
    prefs->remove(QString::fromLatin1(settings_key::desktopShortcutOffered));
    settings->markDesktopShortcutOffered();
    EXPECT_FALSE(test::runTask(offerDesktopShortcut(home, *settings, &host.app, 232)).has_value());
    EXPECT_EQ(host.existsAsked, asked);
}

TEST_F(ShellDialogTest, CreateFromTheOfferReportsTheOutcomeInTheSamePlace)
{
    for (const bool succeeds : {true, false}) {
        // The offer of the first pass set the mark, and with it the second pass would get no
        // notice to click.
        prefs->remove(QString::fromLatin1(settings_key::desktopShortcutOffered));
        host.createSucceeds = succeeds;
        const std::optional<NoticeHandle> handle = test::runTask(offerDesktopShortcut(home, *settings, &host.app, 232));
        ASSERT_TRUE(handle);
        QPushButton *create = nullptr;
        for (QPushButton *button : navigator.findChildren<QPushButton *>()) {
            // A button of an earlier notice may still be a child of the navigator though hidden,
            // so the text alone is not enough to pick the right one.
            if (button->text() == UiText::createAction() && button->isVisibleTo(&navigator))
                create = button;
        }
        ASSERT_TRUE(create);
        create->click();
        const QString expected = succeeds ? UiText::desktopShortcutCreated() : UiText::desktopShortcutFailed();
        ASSERT_TRUE(waitUntil([&] { return navigator.noticeText() == expected; }));
        // The outcome takes the place of the offer: a notice is showing, but it is no longer the
        // one this handle stands for. Unlike the offer it goes away by itself.
        EXPECT_FALSE(handle->isShown());
        EXPECT_TRUE(navigator.noticeHidesItself());
        EXPECT_EQ(navigator.noticeMargins(), std::optional<NoticeMargins>(NoticeMargins{456, 224, 16}));
    }
    // One request per pass; the failed one reached the host as well.
    EXPECT_EQ(host.created, 2);
}

// The offer waits for the user, who may switch the language first: the notice, its action and its
// close icon are named again in each language, and so is the outcome the action reports.
TEST_F(ShellDialogTest, TheOfferAndItsOutcomeFollowAChangeOfLanguage)
{
    // Looks a button up by its text in the language of the moment, so one still bearing its old
    // name is not found and gives null.
    const auto shownButton = [&](const QString &text) -> QPushButton * {
        for (QPushButton *button : navigator.findChildren<QPushButton *>()) {
            if (button->text() == text && button->isVisibleTo(&navigator))
                return button;
        }
        return nullptr;
    };
    // Looked up afresh on each call, so the test does not depend on the icon staying the same
    // object through a change of language.
    const auto closeIcon = [&] { return navigator.findChild<QPushButton *>(QStringLiteral("vxNoticeClose")); };
    const std::optional<NoticeHandle> handle = test::runTask(offerDesktopShortcut(home, *settings, &host.app, 232));
    ASSERT_TRUE(handle);
    QStringList shown{navigator.noticeText()};
    for (const char *code : {"de", "ar", "en"}) {
        SCOPED_TRACE(code);
        setUiLocale(QString::fromLatin1(code), {});
        QCoreApplication::processEvents(); // the language change reaches the windows as a posted event
        EXPECT_EQ(navigator.noticeText(), UiText::desktopShortcutOffer());
        shown << navigator.noticeText();
        ASSERT_TRUE(shownButton(UiText::createAction()));
        ASSERT_TRUE(closeIcon());
        EXPECT_EQ(closeIcon()->toolTip(), vx::tr(u"关闭"));
        EXPECT_TRUE(handle->isShown());
    }
    // Four texts are expected, the Chinese one from the start plus de, ar and en. Comparing with
    // UiText alone would also pass if a language fell back to another one's words.
    shown.removeDuplicates();
    EXPECT_EQ(shown.size(), 4) << shown.join(u" | ").toStdString();
    shownButton(UiText::createAction())->click();
    ASSERT_TRUE(waitUntil([&] { return navigator.noticeText() == UiText::desktopShortcutCreated(); }));
    const QString english = navigator.noticeText();
    setUiLocale(QStringLiteral("de"), {});
    QCoreApplication::processEvents();
    EXPECT_EQ(navigator.noticeText(), UiText::desktopShortcutCreated());
    // Together with the line before, this shows that the text really changed and that the two
    // languages do not happen to share it.
    EXPECT_NE(navigator.noticeText(), english);
    // A hidden notice is not named again: a later one starts from its own texts.
    navigator.hideNotice();
    // This text was passed in as a plain string. If the navigator still held on to the offer's way
    // of naming itself, the change of language below would overwrite it.
    navigator.showNotice(QStringLiteral("plain"));
    setUiLocale(QStringLiteral("en"), {});
    QCoreApplication::processEvents();
    EXPECT_EQ(navigator.noticeText(), QStringLiteral("plain"));
}

TEST_F(ShellDialogTest, AGoneHomeGetsNoOfferAndTheSettingStaysUnset)
{
    auto *page = new QWidget(home);
    page->show();
    // The call returns a task that is not yet finished, which leaves a moment to remove the page
    // while the offer is under way.
    auto offer = offerDesktopShortcut(page, *settings, &host.app, 232);
    delete page; // the home ends before the host answers
    // The host's default answer is no, which would normally show the notice and set the mark, so
    // the missing page is what prevents both. With the mark unset, a later start can offer again.
    EXPECT_FALSE(test::runTask(std::move(offer)).has_value());
    EXPECT_FALSE(settings->desktopShortcutOffered());
    EXPECT_FALSE(navigator.noticeVisible());
}

TEST_F(ShellDialogTest, TheTileShowsWhetherTheLauncherIsThereAndRecreatesIt)
{
    host.exists = ScriptedHost::Answer::none;
    // The tile asks the host without being told to; the test merely waits for the question to
    // arrive.
    auto *unknown = new DesktopShortcutTile(&host.app, home);
    ASSERT_TRUE(waitUntil([&] { return host.existsAsked == 1; }));
    // The wait ends when the host has been asked, which may be before the tile has handled the
    // reply. Running the events once more makes the empty value below a result and not just a
    // matter of timing.
    QCoreApplication::processEvents();
    EXPECT_FALSE(unknown->exists().has_value());
    // An unknown state and a missing launcher show the same hint; a launcher known to exist
    // changes the text.
    EXPECT_EQ(unknown->subtitle(), UiText::desktopShortcutHint());

    host.exists = ScriptedHost::Answer::no;
    host.createSucceeds = false;
    auto *tile = new DesktopShortcutTile(&host.app, home);
    ASSERT_TRUE(waitUntil([&] { return tile->exists().has_value(); }));
    EXPECT_EQ(tile->subtitle(), UiText::desktopShortcutHint());
    tile->activate();
    // Busy is set before activate() returns, so the second call below meets it with no events in
    // between.
    EXPECT_TRUE(tile->busy());
    EXPECT_FALSE(tile->isEnabled());
    tile->activate(); // ignored while busy
    ASSERT_TRUE(waitUntil([&] { return !tile->busy(); }));
    // Two calls to activate() led to a single request.
    EXPECT_EQ(host.created, 1);
    // A failed attempt leaves the state as the host first reported it, so the tile can be used
    // again.
    EXPECT_EQ(tile->exists(), std::optional<bool>(false));
    EXPECT_EQ(navigator.noticeText(), UiText::desktopShortcutFailed());

    host.createSucceeds = true;
    tile->activate();
    ASSERT_TRUE(waitUntil([&] { return !tile->busy(); }));
    // The host's script still answers no to the question of existence, so this value comes from
    // the successful creation and not from asking again.
    EXPECT_EQ(tile->exists(), std::optional<bool>(true));
    EXPECT_EQ(tile->subtitle(), UiText::desktopShortcutExists());
    EXPECT_EQ(navigator.noticeText(), UiText::desktopShortcutCreated());
}

} // namespace
} // namespace vx
