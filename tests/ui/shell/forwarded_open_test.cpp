// A later start of the program opens its file in the running window, under whatever stands over
// the video: what belongs to the video being replaced goes with it or finishes what it was asked,
// what does not keeps its keys, and nothing the user asked for is dropped without a word.
#include "base/spawn.h"
#include "engine/window_control.h"
#include "src/i18n/tr.h"
#include "src/i18n/ui_format.h"
#include "src/store/app_settings.h"
#include "src/store/library.h"
#include "src/store/preferences_store.h"
#include "src/tabs/tabs_model.h"
#include "src/ui/account/account_page.h"
#include "src/ui/account/sign_in.h"
#include "src/ui/kit/desktop_window.h"
#include "src/ui/kit/focus_ring.h"
#include "src/ui/kit/language_pickers.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/kit/theme.h"
#include "src/ui/player/navigator_notices.h"
#include "src/ui/player/player_view.h"
#include "src/ui/player/resume_snack.h"
#include "src/ui/player/subtitle_export_controls.h"
#include "src/ui/player/whole_video_sheets.h"
#include "src/ui/shell/desktop_about.h"
#include "src/ui/shell/desktop_library.h"
#include "src/ui/shell/desktop_shell.h"
#include "src/ui/shell/settings_page.h"
#include "tests/auth/auth_test_harness.h"
#include "tests/support/fake_session_service.h"
#include "tests/ui/player/player_view_support.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::waitUntil;

// A player screen stand-in that holds the keys without being a Tab stop, as the player does.
class FakeScreen final : public QWidget {
public:
    explicit FakeScreen(QWidget *parent) : QWidget(parent) { setFocusPolicy(Qt::ClickFocus); }
};

class CuedSession final : public SubtitleExportSession {
public:
    QString mediaId() const override { return QStringLiteral("media-1"); }
    std::optional<QString> srcLang() const override { return QStringLiteral("en"); }
    QString tgtLang() const override { return QStringLiteral("ja"); }
    bool translatesTrack() const override { return false; }
    bool hasTranslatedCues() const override { return true; }
    std::shared_ptr<AnalyticsAttempt> attempt() const override { return nullptr; }
};

// Keeps what a question or sheet answered, once it has.
template<typename T>
QCoro::Task<void> keepAnswer(QCoro::Task<T> asked, std::shared_ptr<std::optional<T>> answer)
{
    *answer = co_await std::move(asked);
}

class ForwardedOpenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        applyTheme(brandTheme(Brightness::dark));
        _locale = currentUiLocale();
        setUiLocale(QString(), QStringLiteral("en-US"));
        desktopFullscreen().setValue(false);
        ASSERT_TRUE(exportService.start());
        exportService.setExport(QStringLiteral("media-1"), test::ExportScript::file("1\r\n00:00:01,000 --> "
                                                                                   "00:00:02,000\r\nHello\r\n"));
        auth = &h.make();
        tabs = TabsModel::loadNow({});
        library = Library::loadFrom(dir.filePath(QStringLiteral("library.json")));
        services.library = library.get();
        services.settings = &settings;
        services.auth = auth;
        services.account.changes = auth;
        services.account.signedIn = [this] { return auth->isSignedIn(); };
        services.account.signingIn = [this] { return auth->loggingIn(); };
        services.account.signIn = [this](QWidget *context) { spawn(startSignIn(context)); };
        services.account.cancelSignIn = [this] { auth->cancelLogin(); };
        services.account.openAccountPage = [this](QWidget *context) { openAccountPage(context, *auth); };
        services.openExternal = [](const QString &) {};
    }
    void TearDown() override
    {
        navigator.reset();
        auth->cancelLogin();
        desktopFullscreen().setValue(false);
        setUiLocale(_locale, QString());
    }

    QCoro::Task<void> startSignIn(QPointer<QWidget> context)
    {
        QCoro::Task<LoginOutcome> flow = signIn(context.data(), *auth);
        co_await std::move(flow);
    }

    // With the player screens of the application when `realScreens`, else stand-ins named after
    // their files.
    void start(bool realScreens = false)
    {
        navigator = std::make_unique<Navigator>();
        ShellScreenFactory fake = [](const ShellScreenRequest &request, QWidget *parent) {
            auto *screen = new FakeScreen(parent);
            screen->setObjectName(request.path);
            return screen;
        };
        shell = new DesktopShell(services, *tabs, realScreens ? ShellScreenFactory() : fake);
        navigator->setHome(shell);
        navigator->resize(1000, 700);
        navigator->show();
        QApplication::setActiveWindow(navigator.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(navigator.get()));
    }
    // What a forwarded start does: the window comes to the front, and the file opens in it.
    void forward(const QString &path)
    {
        bringWindowToFront(*navigator);
        shell->_open(path, QStringLiteral("system_open"));
    }
    QWidget *focus() const { return QApplication::focusWidget(); }
    // A Tab inside what is on top, so the keys stand on one of its controls with the ring.
    QWidget *tabInto()
    {
        QTest::keyClick(focus() ? focus() : navigator.get(), Qt::Key_Tab);
        return focus();
    }
    QFileDialog *saveDialog() const
    {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *d = qobject_cast<QFileDialog *>(w); d && d->isVisible())
                return d;
        }
        return nullptr;
    }

    QTemporaryDir dir;
    std::shared_ptr<PreferencesStore> prefs = PreferencesStore::open(dir.filePath(QStringLiteral("settings.json")));
    AppSettings settings{prefs, [] { return QStringList{QStringLiteral("en-US")}; }};
    test::AuthHarness h;
    AuthService *auth = nullptr;
    test::FakeSessionService exportService;
    std::unique_ptr<TabsModel> tabs;
    std::unique_ptr<Library> library;
    ShellServices services;
    std::unique_ptr<Navigator> navigator;
    DesktopShell *shell = nullptr;
    QString _locale;
};

// What stood on top as the file was forwarded.
struct OnTop {
    // What the user sees over the video; none when nothing covers it.
    QPointer<QWidget> shown;
    // Whether it is still shown once the file has opened beneath it.
    std::function<bool()> stillShown;
    // The control that had the keys: it keeps them when the thing stays.
    QPointer<QWidget> keys;
    // Checks of what the thing went on to do, after the open.
    std::function<void()> after;
};

// One table over everything that can stand on top. A thing that stays keeps the control that had
// the keys; one that goes hands them to the new video's screen.
TEST_F(ForwardedOpenTest, WhatStandsOnTopStaysWithItsKeysOrGoesWithTheVideo)
{
    const QString a = QStringLiteral("/v/a.mkv");
    const QString b = QStringLiteral("/v/b.mkv");
    const QString saved = dir.filePath(QStringLiteral("a.ja.srt"));
    const auto routeShown = [this](QPointer<ModalRoute> route) {
        return [this, route] {
            const auto open = navigator->modalRoutes();
            return route && std::find(open.begin(), open.end(), route.data()) != open.end();
        };
    };
    const struct {
        const char *name;
        bool fromVideo; // the first file is open beneath it (else the library is)
        bool stays;
        std::function<OnTop()> put;
    } cases[] = {
        {"Settings", true, true,
         [&] {
             QPointer<ModalRoute> route = openDesktopSettings(shell, services);
             return OnTop{route.data(), routeShown(route), tabInto(), {}};
         }},
        {"About", true, true,
         [&] {
             QPointer<ModalRoute> route = openDesktopAbout(shell, services);
             return OnTop{route.data(), routeShown(route), tabInto(), {}};
         }},
        {"the sign-in wait", false, true,
         [&] {
             // The browser opens and never comes back: the sign-in waits for it.
             h.browser.callsBack = false;
             services.account.signIn(shell->library());
             EXPECT_TRUE(waitUntil([&] { return auth->loggingIn(); }));
             // It is the account's, not a screen's: it goes on, and nothing covers the video.
             return OnTop{nullptr, {}, nullptr, [&] { EXPECT_TRUE(auth->loggingIn()) << "still signing in"; }};
         }},
        {"the whole-video sheet", true, false,
         [&] {
             auto answer = std::make_shared<std::optional<std::optional<QString>>>();
             spawn(keepAnswer(showWholeVideoConfirm(shell->currentScreen()), answer));
             EXPECT_EQ(navigator->modalRoutes().size(), 1u);
             QPointer<ModalRoute> route = navigator->modalRoutes().back();
             auto *sheet = route->findChild<WholeVideoConfirmSheet *>();
             sheet->startButton()->setFocus(Qt::TabFocusReason);
             return OnTop{route.data(), routeShown(route), sheet->startButton(), [answer] {
                              // A start confirmed now would start nothing for the video it was about.
                              ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
                              EXPECT_EQ(**answer, std::nullopt);
                          }};
         }},
        {"the export's save dialog", true, true,
         [&] {
             SubtitleExportServices exports;
             exports.settings = &settings;
             exports.serviceBase = [this] { return exportService.baseUrl(); };
             exports.token = [] { return std::optional<QString>(QStringLiteral("tok")); };
             auto session = std::make_shared<CuedSession>();
             auto *controls = new SubtitleExportControls(
                 exports, [session] { return session; }, QStringLiteral("local"),
                 [] { return QStringLiteral("a"); }, shell->currentScreen());
             controls->setGeometry(20, 20, 320, 80);
             controls->show();
             controls->exportButton()->setFocus(Qt::TabFocusReason);
             QTest::keyClick(controls->exportButton(), Qt::Key_Space);
             QPointer<QFileDialog> dialog;
             EXPECT_TRUE(waitUntil([&] { return (dialog = saveDialog()) != nullptr; }));
             QApplication::setActiveWindow(dialog);
             EXPECT_TRUE(QTest::qWaitForWindowActive(dialog));
             // It finishes what it was asked: Save writes the file, and the window says where.
             return OnTop{dialog.data(), [dialog] { return dialog && dialog->isVisible(); }, dialog->focusWidget(),
                          [this, dialog, saved] {
                              ASSERT_TRUE(dialog);
                              dialog->selectFile(saved);
                              static_cast<QDialog *>(dialog.data())->accept();
                              ASSERT_TRUE(waitUntil([&] { return QFile::exists(saved); }));
                              ASSERT_TRUE(waitUntil([&] { return navigator->noticeVisible(); }));
                              EXPECT_EQ(navigator->noticeText(), vx::tr("导出成功") + QStringLiteral(" \u00B7 ")
                                                                     + leftToRightText(QDir::toNativeSeparators(saved)));
                          }};
         }},
        {"the first-translation question", true, true,
         [&] {
             auto first = std::make_shared<std::optional<std::optional<QString>>>();
             spawn(keepAnswer(confirmTargetLanguage(*navigator, {QStringLiteral("ja"), QStringLiteral("en")}),
                              first));
             EXPECT_TRUE(waitUntil([&] { return navigator->modalRoutes().size() == 1u; }));
             QPointer<ModalRoute> route = navigator->modalRoutes().back();
             return OnTop{route.data(), routeShown(route), focus(), [this, first, route] {
                              // The new video's screen asks too: it shares the question on top.
                              auto second = std::make_shared<std::optional<std::optional<QString>>>();
                              spawn(keepAnswer(
                                  confirmTargetLanguage(*navigator, {QStringLiteral("ja"), QStringLiteral("en")}),
                                  second));
                              QCoreApplication::processEvents();
                              EXPECT_EQ(navigator->modalRoutes().size(), 1u) << "asked once";
                              route->close(QVariant(QStringLiteral("ja")));
                              ASSERT_TRUE(waitUntil([&] { return first->has_value() && second->has_value(); }));
                              EXPECT_EQ(**first, QStringLiteral("ja"));
                              EXPECT_EQ(**second, QStringLiteral("ja"));
                          }};
         }},
        {"the account page", true, true,
         [&] {
             h.store->entries[h.key()] = h.routes->issueToken();
             test::runTask(auth->load());
             openAccountPage(shell, *auth);
             QPointer<QWidget> page = navigator->currentPage();
             EXPECT_NE(page.data(), shell);
             return OnTop{page.data(), [this, page] { return page && navigator->currentPage() == page; }, tabInto(),
                          [this, page] {
                              // Once the page goes, the new video's screen has the keys.
                              ASSERT_TRUE(navigator->pop());
                              EXPECT_EQ(navigator->currentPage(), shell);
                              EXPECT_TRUE(waitUntil([&] { return focus() == shell->currentScreen(); }));
                          }};
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start();
        if (c.fromVideo)
            forward(a);
        ASSERT_EQ(QApplication::activeWindow(), navigator.get());
        const OnTop onTop = c.put();
        if (onTop.shown) {
            ASSERT_TRUE(onTop.stillShown());
            ASSERT_TRUE(onTop.keys && onTop.shown->isAncestorOf(onTop.keys)) << "the keys are on top";
        }
        const bool ringBefore = onTop.keys && focusRingShown(onTop.keys);

        forward(b);
        QWidget *screen = shell->currentScreen();
        ASSERT_TRUE(screen && screen->objectName() == b);
        // What stays is still shown; what goes has gone by the time the event loop turns.
        QCoreApplication::processEvents();
        if (onTop.shown)
            EXPECT_EQ(onTop.stillShown(), c.stays);
        if (c.stays && onTop.keys) {
            EXPECT_EQ(focus(), onTop.keys.data()) << "it keeps the keys";
            EXPECT_EQ(focusRingShown(onTop.keys), ringBefore);
        } else {
            EXPECT_TRUE(waitUntil([&] { return focus() == screen; })) << "the new video has the keys";
        }
        if (onTop.after)
            onTop.after();
        navigator.reset();
        auth->cancelLogin();
        tabs = TabsModel::loadNow({});
    }
}

// The first translation's question, asked by a video opened while Settings is open, waits: Settings
// keeps its keys, and the question opens with them once Settings has closed.
TEST_F(ForwardedOpenTest, TheFirstTranslationQuestionWaitsUntilSettingsCloses)
{
    start();
    forward(QStringLiteral("/v/a.mkv"));
    QPointer<ModalRoute> settingsRoute = openDesktopSettings(shell, services);
    QWidget *inSettings = tabInto();
    ASSERT_TRUE(settingsRoute && settingsRoute->isAncestorOf(inSettings));

    forward(QStringLiteral("/v/b.mkv"));
    auto answer = std::make_shared<std::optional<std::optional<QString>>>();
    spawn(keepAnswer(confirmTargetLanguage(*navigator, {QStringLiteral("ja"), QStringLiteral("en")}), answer));
    QCoreApplication::processEvents();
    EXPECT_EQ(navigator->modalRoutes().size(), 1u) << "no question over Settings";
    EXPECT_EQ(focus(), inSettings);

    QTest::keyClick(focus(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !settingsRoute || settingsRoute->isClosed(); }));
    ASSERT_TRUE(waitUntil([&] { return navigator->modalRoutes().size() == 1u; }));
    ModalRoute *question = navigator->modalRoutes().back();
    ASSERT_NE(question->findChild<TargetLanguageSheet *>(), nullptr);
    EXPECT_TRUE(question->isAncestorOf(focus()) || focus() == question) << "the question has the keys";
    QTest::keyClick(focus(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
    EXPECT_EQ(**answer, std::nullopt);
}

// A video opened while the account page stands over the shell is never heard unseen: it waits,
// paused at its resume point and without its notice, while the page keeps its keys; once the page
// goes (Escape), it plays from there and says so over the video.
TEST_F(ForwardedOpenTest, AVideoOpenedUnderTheAccountPageWaitsPausedUntilThePageGoes)
{
    VX_REQUIRE_FIXTURE("tone100.mp4");
    const QString path = test::fixturePath(QStringLiteral("tone100.mp4"));
    test::ScreenRig rig;
    rig.library->touch(path, LibraryKind::local, std::nullopt, QStringLiteral("tone100.mp4"));
    rig.library->updateProgress(path, std::chrono::seconds(100), std::chrono::seconds(30));
    std::unique_ptr<NavigatorNotices> notices;
    services.playerScreen = [&rig, &notices] {
        PlayerScreenServices screen = rig.services();
        screen.notices = notices.get();
        return screen;
    };
    start(true);
    notices = std::make_unique<NavigatorNotices>(navigator.get());
    h.store->entries[h.key()] = h.routes->issueToken();
    test::runTask(auth->load());
    openAccountPage(shell, *auth);
    QPointer<QWidget> page = navigator->currentPage();
    ASSERT_TRUE(qobject_cast<AccountPage *>(page.data()));
    // The page rebuilds its rows once the fresh account is in; the keys go to a row after that.
    ASSERT_TRUE(waitUntil([&] { return page && !static_cast<AccountPage *>(page.data())->refreshing(); }));
    QWidget *keys = tabInto();
    ASSERT_TRUE(keys && page->isAncestorOf(keys));

    forward(path);
    auto *view = qobject_cast<PlayerView *>(shell->currentScreen());
    ASSERT_TRUE(view);
    const PlayerScreenContext &screen = view->context();
    // The open goes as far as it can unseen: the file is in, at its resume point, and paused.
    ASSERT_TRUE(waitUntil([&] { return screen.playbackFacts().openFinished; }, std::chrono::seconds(30)));
    ASSERT_TRUE(waitUntil([&] { return screen.position() >= 30.0; }));
    ASSERT_TRUE(screen.player());
    EXPECT_TRUE(screen.player()->paused()) << "a video nobody sees is not heard";
    EXPECT_FALSE(screen.playing());
    EXPECT_NEAR(screen.position(), 30.0, 1.0);
    EXPECT_FALSE(navigator->noticeVisible()) << navigator->noticeText().toStdString();
    EXPECT_EQ(navigator->currentPage(), page.data());
    // The window's own record of its keys: the offscreen platform lets the window lose its
    // activation when the hidden video's native surface hides, which no X server does.
    EXPECT_EQ(navigator->focusWidget(), keys) << "the page keeps its keys";

    QTest::keyClick(keys, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return navigator->currentPage() == shell; }));
    ASSERT_TRUE(waitUntil([&] { return screen.playing() && screen.position() > 30.0; }, std::chrono::seconds(30)));
    ASSERT_TRUE(waitUntil([&] { return navigator->noticeVisible(); }));
    EXPECT_EQ(navigator->noticeText(), resumeSnackText(30.0));
    EXPECT_TRUE(waitUntil([&] { return navigator->focusWidget() == view; })) << "the video has the keys";

    // As the application ends: the screens go while the navigator and its notice strip stand.
    delete shell;
    navigator.reset();
    EXPECT_TRUE(waitUntil([] { return PlayerView::pendingDisposals() == 0; }));
}

} // namespace
} // namespace vx
