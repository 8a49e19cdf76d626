// The desktop shell over a tabs model: which content shows, when a player screen is kept or
// replaced, where the focus goes as screens come and go (a dialog keeps it, the library gives it
// to the video just left), the menu bar in and out of full screen, the menu's entries, its open
// dialog, the account entry and the support mail.
#include "src/ui/shell/desktop_shell.h"

#include "engine/binary_messenger.h"
#include "src/i18n/tr.h"
#include "src/tabs/tabs_model.h"
#include "src/ui/kit/desktop_window.h"
#include "src/ui/kit/dialogs.h"
#include "src/ui/kit/focus_ring.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/kit/theme.h"
#include "src/ui/shell/desktop_app_menu.h"
#include "src/ui/shell/desktop_library.h"
#include "src/ui/shell/library_cards.h"
#include "src/ui/shell/shell_open.h"
#include "tests/captions/qstring_print.h"
#include "tests/support/run_task.h"
#include "tests/ui/shell/shell_test_support.h"
#include "tests/ui/tab_walk.h"

#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <set>

namespace vx {
namespace {

using test::waitUntil;

// A player screen stand-in that, like the player, keeps notices over the whole of itself and
// holds the keys without being a Tab stop.
class FakeScreen final : public QWidget, public NoticeArea {
public:
    explicit FakeScreen(QWidget *parent) : QWidget(parent) { setFocusPolicy(Qt::ClickFocus); }
    QRect noticeArea() const override { return rect(); }
};

class DesktopShellTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        applyTheme(brandTheme(Brightness::dark));
        _locale = currentUiLocale();
        setUiLocale(QStringLiteral("zh-CN"), QString());
        desktopFullscreen().setValue(false);
        tabs = TabsModel::loadNow({});
        library = Library::loadFrom(dir.filePath(QStringLiteral("library.json")));
        services.library = library.get();
        services.account = test::scriptedAccount(account);
        services.pickFile = [script = pick](QWidget *) { return test::scriptedPick(script); };
        services.openExternal = [this](const QString &url) { opened.push_back(url); };
        services.appVersion = QStringLiteral("1.4.2");
    }
    void TearDown() override
    {
        takePendingLaunchFile();
        navigator.reset();
        desktopFullscreen().setValue(false);
        setUiLocale(_locale, QString());
    }

    DesktopShell &start()
    {
        navigator = std::make_unique<Navigator>();
        auto *shell = new DesktopShell(services, *tabs, [this](const ShellScreenRequest &request, QWidget *parent) {
            made.push_back(request);
            if (failScreens)
                throw std::runtime_error("no player on this machine");
            auto *screen = new FakeScreen(parent);
            screen->setObjectName(QStringLiteral("fakeScreen"));
            return screen;
        });
        navigator->setHome(shell);
        navigator->resize(1000, 700);
        navigator->show();
        _shell = shell;
        return *shell;
    }

    // Focus events reach only the widgets of the active window.
    void activate()
    {
        QApplication::setActiveWindow(navigator.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(navigator.get()));
    }

    QStringList menuTexts()
    {
        _shell->menu()->fillMenu();
        QStringList texts;
        for (QAction *action : _shell->menu()->menu()->actions())
            texts << (action->isSeparator() ? QStringLiteral("—") : action->text());
        return texts;
    }
    void trigger(const QString &objectName)
    {
        _shell->menu()->fillMenu();
        auto *action = _shell->menu()->menu()->findChild<QAction *>(objectName);
        ASSERT_NE(action, nullptr) << objectName.toStdString();
        action->trigger();
    }

    QTemporaryDir dir;
    std::unique_ptr<TabsModel> tabs;
    std::unique_ptr<Library> library;
    ShellServices services;
    std::shared_ptr<test::PickScript> pick = std::make_shared<test::PickScript>();
    std::shared_ptr<test::AccountScript> account = std::make_shared<test::AccountScript>();
    std::vector<QString> opened;
    std::vector<ShellScreenRequest> made;
    bool failScreens = false;
    std::unique_ptr<Navigator> navigator;
    DesktopShell *_shell = nullptr;
    QString _locale;
};

TEST_F(DesktopShellTest, ALocalTabWithoutAPathShowsTheLibrary)
{
    tabs->activeTab().kind = TabKind::local;
    DesktopShell &shell = start();
    EXPECT_NE(shell.library(), nullptr);
    EXPECT_EQ(shell.currentScreen(), nullptr);
    EXPECT_TRUE(made.empty());
}

// A file named at launch opens from the event loop: the start page is not built first only to
// be thrown away; when no screen can be made for the file, the start page comes after all.
TEST_F(DesktopShellTest, ALaunchFileOpensWithoutBuildingTheStartPageFirst)
{
    const QString clip = dir.filePath(QStringLiteral("launch.mkv"));
    QFile(clip).open(QIODevice::WriteOnly);
    BinaryMessenger messenger;
    services.messenger = &messenger;
    for (const bool fail : {false, true}) {
        failScreens = fail;
        made.clear();
        tabs = TabsModel::loadNow({});
        rememberLaunchArguments({QStringLiteral("--x"), clip}, true);
        DesktopShell &shell = start();
        EXPECT_EQ(shell.library(), nullptr) << fail;
        ASSERT_TRUE(waitUntil([&] { return !made.empty(); })) << fail;
        EXPECT_EQ(made[0].path, clip);
        if (!fail) {
            EXPECT_NE(shell.currentScreen(), nullptr);
            // Another turn of the loop: still no start page behind the screen.
            QCoreApplication::processEvents();
            EXPECT_EQ(shell.library(), nullptr);
        } else {
            EXPECT_TRUE(waitUntil([&] { return shell.library() != nullptr; }));
            EXPECT_EQ(shell.currentScreen(), nullptr);
        }
    }
}

// The same path keeps the running screen; another path replaces it; leaving brings the library
// back and ends the screen. The screen is handed the tab's slot, the open label and a running
// callback that marks the tab.
TEST_F(DesktopShellTest, ScreensFollowTheTabsPath)
{
    DesktopShell &shell = start();
    EXPECT_FALSE(shell.menu()->hasLibraryEntry());
    EXPECT_FALSE(menuTexts().contains(vx::tr(u"媒体库")));

    shell._open(QStringLiteral("/v/a.mkv"), QStringLiteral("drop"));
    QPointer<QWidget> first = shell.currentScreen();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].path, QStringLiteral("/v/a.mkv"));
    EXPECT_EQ(made[0].via, QStringLiteral("drop"));
    EXPECT_EQ(made[0].tab.get(), &tabs->activeTab());
    EXPECT_EQ(first->parentWidget(), static_cast<QWidget *>(shell.findChild<QStackedWidget *>()));
    EXPECT_TRUE(waitUntil([&] { return shell.library() == nullptr; }));
    EXPECT_TRUE(menuTexts().contains(vx::tr(u"媒体库")));

    made[0].onWholeVideoRunning(true);
    EXPECT_TRUE(tabs->activeTab().wholeVideoRunning);
    made[0].onWholeVideoRunning(false);
    EXPECT_FALSE(tabs->activeTab().wholeVideoRunning);

    shell._open(QStringLiteral("/v/a.mkv"), QStringLiteral("system_open"));
    EXPECT_EQ(shell.currentScreen(), first.data());
    EXPECT_EQ(made.size(), 1u);

    shell._open(QStringLiteral("/v/b.mkv"), QStringLiteral("picker"));
    EXPECT_TRUE(first.isNull());
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(shell.screenCount(), 1);
    QPointer<QWidget> second = shell.currentScreen();

    made[1].leave();
    EXPECT_TRUE(second.isNull());
    EXPECT_NE(shell.library(), nullptr);
    EXPECT_EQ(tabs->activeTab().kind, TabKind::start);
    EXPECT_FALSE(menuTexts().contains(vx::tr(u"媒体库")));
}

// A screen left with a notice on its way out (a whole-video run going on in the background):
// the notice stands over the library's content, clear of the sidebar and its divider.
TEST_F(DesktopShellTest, ANoticeFromALeftScreenStandsBesideTheSidebar)
{
    DesktopShell &shell = start();
    shell._open(QStringLiteral("/v/a.mkv"), QStringLiteral("drop"));
    QWidget *screen = shell.currentScreen();
    ASSERT_NE(screen, nullptr);
    ASSERT_TRUE(waitUntil([&] { return screen->isVisible() && screen->width() == navigator->width(); }));
    auto *notice = navigator->findChild<QWidget *>(QStringLiteral("vxNotice"));
    ASSERT_NE(notice, nullptr);
    navigator->showNotice(QStringLiteral("Full video translation continues in the background"));
    made.back().leave();
    ASSERT_NE(shell.library(), nullptr);
    DesktopLibrary *home = shell.library();
    ASSERT_TRUE(waitUntil([&] { return home->isVisible() && home->sidebar()->width() > 0; }));
    QCoreApplication::processEvents();

    ASSERT_TRUE(notice->isVisible());
    const QRect sidebar(home->sidebar()->mapTo(navigator.get(), QPoint(0, 0)), home->sidebar()->size());
    const QRect content(home->mapTo(navigator.get(), QPoint(0, 0)), home->size());
    EXPECT_GT(notice->geometry().left(), sidebar.right() + 1) << "clear of the sidebar and its divider";
    EXPECT_LE(notice->geometry().right(), content.right());
    // Centred over the content beside the sidebar.
    EXPECT_NEAR(notice->geometry().center().x(), (sidebar.right() + 2 + content.right()) / 2.0, 2);
}

// A file opened while a dialog is up (a second start of the program with a file) opens its video
// beneath the dialog, which stays on top with its keys: the focus the new screen takes goes back
// into the dialog, Tab goes round the dialog's own buttons, Escape closes it, and then the new
// screen has the focus.
TEST_F(DesktopShellTest, AFileOpenedUnderADialogLeavesTheDialogOnTopWithItsKeys)
{
    DesktopShell &shell = start();
    activate();
    auto *dialog = new AppAlertDialog(std::nullopt, QStringLiteral("Something to decide"),
                                      {{QStringLiteral("One"), {}}, {QStringLiteral("Two"), {}}});
    ModalRoute *route = openAppDialog(*navigator, dialog);
    const auto result = route->result();
    QTest::keyClick(navigator->focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(navigator->focusWidget(), dialog->buttons().front());

    shell._open(QStringLiteral("/v/a.mkv"), QStringLiteral("system_open"));
    QWidget *screen = shell.currentScreen();
    ASSERT_NE(screen, nullptr);
    EXPECT_FALSE(result.isCompleted()) << "the dialog stays";
    EXPECT_EQ(navigator->focusWidget(), dialog->buttons().front());
    const std::vector<QWidget *> round = test::tabStops(navigator.get());
    EXPECT_EQ(std::set<QWidget *>(round.begin(), round.end()),
              std::set<QWidget *>(dialog->buttons().begin(), dialog->buttons().end()));
    EXPECT_EQ(round.size(), dialog->buttons().size());
    QTest::keyClick(navigator->windowHandle(), Qt::Key_Escape);
    EXPECT_TRUE(result.isCompleted());
    ASSERT_TRUE(waitUntil([&] { return navigator->modalRoutes().empty(); }));
    EXPECT_EQ(navigator->focusWidget(), screen);
}

// Back in the library from a video, the focus is on that video's card, with the ring when the
// way back was taken with the keys.
TEST_F(DesktopShellTest, BackInTheLibraryTheVideoJustLeftHasTheFocus)
{
    library->touch(QStringLiteral("/v/a.mkv"), LibraryKind::local, std::nullopt, QStringLiteral("a"));
    library->touch(QStringLiteral("/v/b.mkv"), LibraryKind::local, std::nullopt, QStringLiteral("b"));
    DesktopShell &shell = start();
    activate();
    for (const bool keys : {true, false}) {
        SCOPED_TRACE(keys ? "by the keys" : "by a click");
        shell._open(QStringLiteral("/v/a.mkv"), QStringLiteral("library"));
        QWidget *screen = shell.currentScreen();
        ASSERT_NE(screen, nullptr);
        ASSERT_TRUE(waitUntil([&] { return screen->isVisible(); }));
        if (keys)
            QTest::keyClick(screen, Qt::Key_Backspace);
        else
            QTest::mouseClick(screen, Qt::LeftButton);
        made.back().leave();
        ASSERT_NE(shell.library(), nullptr);
        auto *card = qobject_cast<_VideoCard *>(navigator->focusWidget());
        ASSERT_NE(card, nullptr) << (navigator->focusWidget() ? navigator->focusWidget()->metaObject()->className()
                                                              : "no focus");
        EXPECT_EQ(card->item().key, QStringLiteral("/v/a.mkv"));
        if (keys)
            EXPECT_TRUE(test::showsFocusRing(card));
        else
            EXPECT_FALSE(focusRingShown(card));
    }
}

TEST_F(DesktopShellTest, TheLibraryEntryReturnsThePlayingTab)
{
    DesktopShell &shell = start();
    shell._open(QStringLiteral("/v/a.mkv"), QStringLiteral("drop"));
    trigger(QStringLiteral("vxMenuLibrary"));
    EXPECT_TRUE(waitUntil([&] { return shell.library() != nullptr; }));
    EXPECT_EQ(shell.currentScreen(), nullptr);
}

TEST_F(DesktopShellTest, FullScreenTakesTheMenuBarAway)
{
    DesktopShell &shell = start();
    EXPECT_TRUE(shell.menuShown());
    EXPECT_EQ(shell.menu()->height(), kAppMenuHeight);
    desktopFullscreen().setValue(true);
    EXPECT_FALSE(shell.menuShown());
    desktopFullscreen().setValue(false);
    EXPECT_TRUE(shell.menuShown());
}

TEST_F(DesktopShellTest, TheMenuListsItsEntriesInOrder)
{
    DesktopShell &shell = start();
    EXPECT_EQ(shell.menu()->button()->text(), QStringLiteral("Veltrano ▾"));
    const QStringList expected{vx::tr(u"打开本地视频"),
                               QStringLiteral("—"),
                               vx::tr(u"设置"),
                               vx::tr(u"账户"),
                               vx::tr(u"快捷键") + QStringLiteral("\t?"),
                               vx::tr(u"检查更新"),
                               vx::tr(u"关于") + QStringLiteral(" Veltrano"),
                               vx::tr(u"联系支持")};
    EXPECT_EQ(menuTexts(), expected);
}

// The menu's open dialog: cancelled changes nothing, a known non-media file is refused with a
// notice, a name without extension opens, a failing dialog says so.
TEST_F(DesktopShellTest, TheMenusOpenDialog)
{
    DesktopShell &shell = start();
    const QString nonMedia = vx::tr(u"这个文件不是视频或音频，请选择视频或音频文件");
    const QString unreadable = vx::tr(u"没能读取所选文件，请重试或换一个文件");

    trigger(QStringLiteral("vxMenuOpen"));
    ASSERT_TRUE(waitUntil([&] { return pick->opened == 1; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(tabs->activeTab().kind, TabKind::start);
    EXPECT_FALSE(navigator->noticeVisible());

    pick->answer = QStringLiteral("/docs/notes.txt");
    trigger(QStringLiteral("vxMenuOpen"));
    ASSERT_TRUE(waitUntil([&] { return navigator->noticeVisible(); }));
    EXPECT_EQ(navigator->noticeText(), nonMedia);
    EXPECT_EQ(tabs->activeTab().kind, TabKind::start);
    navigator->hideNotice();

    pick->fail = true;
    trigger(QStringLiteral("vxMenuOpen"));
    ASSERT_TRUE(waitUntil([&] { return navigator->noticeVisible(); }));
    EXPECT_EQ(navigator->noticeText(), unreadable);
    navigator->hideNotice();
    pick->fail = false;

    pick->answer = QStringLiteral("/v/clip");
    trigger(QStringLiteral("vxMenuOpen"));
    ASSERT_TRUE(waitUntil([&] { return shell.currentScreen() != nullptr; }));
    EXPECT_EQ(tabs->activeTab().localPath, QStringLiteral("/v/clip"));
    EXPECT_EQ(tabs->activeTab().via, QStringLiteral("picker"));
}

TEST_F(DesktopShellTest, TheAccountEntrySignsInOrOpensTheAccount)
{
    start();
    trigger(QStringLiteral("vxMenuAccount"));
    ASSERT_TRUE(waitUntil([&] { return account->signIns == 1; }));
    EXPECT_EQ(account->pages, 0);
    account->signedIn = true;
    trigger(QStringLiteral("vxMenuAccount"));
    ASSERT_TRUE(waitUntil([&] { return account->pages == 1; }));
    EXPECT_EQ(account->signIns, 1);
}

// The mail's subject and body come back whole however they are encoded: blanks, line breaks
// and a version text with "&" and "=" do not add or break parameters.
TEST_F(DesktopShellTest, TheSupportMailCarriesItsSubjectAndBody)
{
    for (const QString version : {QStringLiteral("1.4.2"), QStringLiteral("2.0 beta&x=1+2")}) {
        const QUrl url(desktopFeedbackUrl(QStringLiteral("help@veltrano.example"), version));
        EXPECT_EQ(url.scheme(), QStringLiteral("mailto"));
        EXPECT_EQ(url.path(), QStringLiteral("help@veltrano.example"));
        const QUrlQuery query(url);
        EXPECT_EQ(query.queryItems().size(), 2);
        EXPECT_EQ(query.queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded),
                  QStringLiteral("Veltrano App 联系支持"));
        EXPECT_EQ(query.queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded),
                  QStringLiteral("\n\nVeltrano ") + version);
    }
    start();
    trigger(QStringLiteral("vxMenuSupport"));
    ASSERT_TRUE(waitUntil([&] { return !opened.empty(); }));
    EXPECT_TRUE(opened[0].startsWith(QStringLiteral("mailto:") + supportMailbox() + u'?'));
}

TEST(SnapshotterHolderTest, AScreenTakesBackOnlyItsOwnOffer)
{
    SnapshotterHolder slot;
    const auto none = []() -> QCoro::Task<std::optional<QByteArray>> { co_return std::nullopt; };
    const uint64_t first = slot.set(none);
    const uint64_t second = slot.set(none);
    slot.clearIf(first);
    EXPECT_TRUE(bool(slot.get())) << "a later screen's offer stays";
    slot.clearIf(second);
    EXPECT_FALSE(bool(slot.get()));
}

} // namespace
} // namespace vx
