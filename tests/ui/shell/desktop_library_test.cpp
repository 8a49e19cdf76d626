// The library home: sidebar widths, the cards and the empty drop zone, hover and removal, the
// single open dialog, the account entry's states, and the translations section's texts and
// buttons over the preparer's facts.
#include "src/ui/shell/desktop_library.h"

#include "src/i18n/tr.h"
#include "src/i18n/ui_format.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/kit/theme.h"
#include "src/ui/shell/library_cards.h"
#include "src/ui/shell/library_tasks.h"
#include "tests/captions/qstring_print.h"
#include "tests/support/fake_clock.h"
#include "tests/support/label_fit.h"
#include "tests/support/run_task.h"
#include "tests/support/visual_order.h"
#include "tests/translate/whole_video_fakes.h"
#include "tests/ui/shell/shell_test_support.h"
#include "tests/ui/tab_walk.h"

#include <QApplication>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QStyleHints>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cmath>

#include <chrono>

namespace vx {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;

// Checks the library home by building a real DesktopLibrary inside a Navigator and driving it with
// clicks and synthetic Qt events, then reading back its cards, labels, geometry and painted
// pixels. The first fixture shares one ShellServices among the temporary library, a scripted
// account and a scripted file dialog; a test adds videos and adjusts the services, calls start(),
// and finds what the home asked to open in `opens`. The services hold plain pointers into the
// fixture, so the navigator and its home have to go before what they point at. Further down, the
// status texts are tested as plain functions, and a second fixture feeds the translations section
// with whole-video runs.
class DesktopLibraryTest : public ::testing::Test {
protected:
    // Theme and language are process-wide, so both are set before a widget is built; the expected
    // texts in these tests are the Chinese ones. The previous locale is kept for TearDown.
    void SetUp() override
    {
        applyTheme(brandTheme(Brightness::dark));
        _locale = currentUiLocale();
        setUiLocale(QStringLiteral("zh-CN"), QString());
        int64_t stamp = 0;
        // The closure has its own copy of the counter and returns 1, 2, 3 and so on in place of
        // the time. Videos added in quick succession therefore get distinct, rising stamps, and
        // "newest first" cannot depend on how fast the test runs.
        library = Library::loadFrom(dir.filePath(QStringLiteral("library.json")), [stamp]() mutable { return ++stamp; });
        services.library = library.get();
        services.account = test::scriptedAccount(account);
        services.account.changes = &accountChanges;
        // The closure copies the shared pointer, not the script, so a test can still change the
        // dialog's answer through `pick` after the home has been built.
        services.pickFile = [script = pick](QWidget *) { return test::scriptedPick(script); };
    }
    void TearDown() override
    {
        // Destroys the home while the library, the account notifier and the services still exist,
        // and before the locale changes back, so no living view sees that change.
        navigator.reset();
        setUiLocale(_locale, QString());
    }

    // Shows a fresh home at the given window width. Fill in the services before the call. A second
    // call in the same test destroys the former navigator, so references and cards taken from the
    // earlier home are dead from then on; `opens` is not cleared.
    DesktopLibrary &start(int width = 1000)
    {
        navigator = std::make_unique<Navigator>();
        home = new DesktopLibrary(services, [this](const QString &path, const QString &via) {
            opens.push_back({path, via});
        });
        navigator->setHome(home);
        navigator->resize(width, 700);
        navigator->show();
        // Lets the show and resize events run, so callers can read widths and positions straight
        // away.
        QCoreApplication::processEvents();
        return *home;
    }

    // Adds a local video under its path as key, or touches it again, which makes the last one
    // added the newest. With a duration of 0 the progress is not written at all and `positionMs`
    // is ignored, which is how a test gets an entry without a known length.
    void addVideo(const QString &path, int64_t durationMs = 0, int64_t positionMs = 0)
    {
        library->touch(path, LibraryKind::local, std::nullopt, localTitle(path));
        if (durationMs > 0)
            library->updateProgress(path, std::chrono::milliseconds(durationMs), std::chrono::milliseconds(positionMs));
    }
    // The part after the last slash: "/films/one.mkv" gives "one.mkv", and a path without a slash
    // comes back whole.
    static QString localTitle(const QString &path) { return path.section(u'/', -1); }

    // Declared before the library so that it is destroyed after it: the folder outlives the object
    // that was given a file in it.
    QTemporaryDir dir;
    std::unique_ptr<Library> library;
    ShellServices services;
    ValueNotifier<int> accountChanges{0};
    std::shared_ptr<test::PickScript> pick = std::make_shared<test::PickScript>();
    std::shared_ptr<test::AccountScript> account = std::make_shared<test::AccountScript>();
    // Each request to open a video, in order: the path and where it came from, such as "picker" or
    // "library".
    std::vector<std::pair<QString, QString>> opens;
    std::unique_ptr<Navigator> navigator;
    // Not owned here; it points into the navigator and dangles once that is reset.
    DesktopLibrary *home = nullptr;
    QString _locale;
};

TEST_F(DesktopLibraryTest, BelowSevenSixtyTheSidebarIsAnIconRail)
{
    // The two widths on either side of the limit: 759 gives the 64 pixel rail, 760 the full 232
    // pixel sidebar.
    for (const auto &[width, compact, sidebar] : {std::tuple{759, true, 64}, std::tuple{760, false, 232}}) {
        DesktopLibrary &view = start(width);
        ASSERT_EQ(view.width(), width);
        EXPECT_EQ(view.compact(), compact) << width;
        EXPECT_EQ(view._sidebarWidth(), sidebar) << width;
        EXPECT_EQ(view.sidebar()->width(), sidebar) << width;
        // Compact entries carry their label as a tooltip.
        EXPECT_EQ(!view.entry(_SidebarEntry::Icon::library)->toolTip().isEmpty(), compact) << width;
    }
}

TEST_F(DesktopLibraryTest, AnEmptyLibraryShowsTheDashedDropZone)
{
    // An entry does exist in the library, but of the web kind, so the home must still count itself
    // as empty.
    library->touch(QStringLiteral("https://site.example/watch/1"), LibraryKind::web,
                   QStringLiteral("https://site.example/watch/1"), QStringLiteral("web"));
    DesktopLibrary &view = start();
    ASSERT_NE(view.dropZone(), nullptr) << "entries of web pages are not shown here";
    EXPECT_TRUE(view.cards().empty());
    EXPECT_EQ(view.dropZone()->radius(), 16);
    EXPECT_EQ(view.dropZone()->findChild<QPushButton *>(QStringLiteral("vxChooseFile"))->text(),
              vx::tr(u"选择文件"));

    // Added while the home is already showing. No events are processed before the checks, so the
    // view has to rebuild during the library's own change notice.
    addVideo(QStringLiteral("/films/one.mkv"), 60'000, 30'000);
    ASSERT_EQ(view.cards().size(), 1u);
    EXPECT_EQ(view.dropZone(), nullptr);
    EXPECT_NE(view.findChild<QWidget *>(QStringLiteral("vxDropBanner")), nullptr);
    EXPECT_NE(view.findChild<QWidget *>(QStringLiteral("vxContinueWatching")), nullptr);
}

TEST_F(DesktopLibraryTest, AtMostTwentyFourCardsNewestFirst)
{
    // Six more than the limit. The stamps rise with i, so v29 comes first and the 24 cards end at
    // v6; v5 down to v0 are left out.
    for (int i = 0; i < 30; ++i)
        addVideo(QStringLiteral("/films/v%1.mkv").arg(i));
    DesktopLibrary &view = start(1400);
    const auto cards = view.cards();
    ASSERT_EQ(cards.size(), 24u);
    EXPECT_EQ(cards.front()->item().key, QStringLiteral("/films/v29.mkv"));
    for (const _VideoCard *card : cards) {
        EXPECT_LE(card->width(), kCardMaxWidth);
        // Card sizes are whole pixels, so the ratio can only be met approximately.
        EXPECT_NEAR(double(card->width()) / card->height(), kCardRatio, 0.02);
    }
    // Measures from the right edge of the first card to the left edge of the second. This only
    // works while both stand in one row, which the 1400 pixel window provides.
    EXPECT_EQ(cards[1]->x() - cards[0]->x() - cards[0]->width(), kCardGap);
}

TEST_F(DesktopLibraryTest, TheDetailLineAndTheProgressBar)
{
    // No length yet, so the detail is just the name of the folder holding the file.
    LibraryItem item;
    item.key = QStringLiteral("/films/Season 1/ep.mkv");
    EXPECT_EQ(videoCardDetail(item), QStringLiteral("Season 1"));
    // 3,723,000 ms is 3600 + 120 + 3 seconds, shown as 1:02:03; 65,000 ms is 01:05. The hour
    // appears only where there is one.
    item.durationMs = 3'723'000;
    item.positionMs = 65'000;
    EXPECT_EQ(videoCardDetail(item), QStringLiteral("Season 1 · ") + positionOfDuration(u"01:05"_qs, u"1:02:03"_qs));
    // Where the video was left, then its length, also in a line laid out right to left.
    for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft})
        EXPECT_TRUE(test::readsInOrder(videoCardDetail(item), {u"01:05"_qs, u"1:02:03"_qs}, direction)) << direction;
    // A key without a folder drops the folder and its separator, leaving the times alone.
    item.key = QStringLiteral("ep.mkv");
    EXPECT_EQ(videoCardDetail(item), positionOfDuration(u"01:05"_qs, u"1:02:03"_qs));

    // Added first, so it is the older one and becomes cards()[1]; the video with a length is
    // cards()[0].
    addVideo(QStringLiteral("/films/nolength.mkv"));
    addVideo(QStringLiteral("/films/long.mkv"), 90'000, 45'000);
    DesktopLibrary &view = start();
    ASSERT_EQ(view.cards().size(), 2u);
    EXPECT_TRUE(view.cards()[0]->hasProgressBar());
    EXPECT_FALSE(view.cards()[1]->hasProgressBar());
}

TEST_F(DesktopLibraryTest, RemoveShowsOnlyWhileThePointerIsOverTheCard)
{
    addVideo(QStringLiteral("/films/a.mkv"));
    addVideo(QStringLiteral("/films/b.mkv"));
    DesktopLibrary &view = start();
    // The card of b.mkv, the newer of the two; that is why b is the one missing at the end.
    _VideoCard *card = view.cards().front();
    // isHidden() reads the button's own hidden flag, so the answer does not depend on whether its
    // parents are on screen.
    EXPECT_TRUE(card->removeButton()->isHidden());
    // Sent straight to the card: the real pointer stays where it is, and the outcome does not hang
    // on where the window was placed.
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
    QApplication::sendEvent(card, &enter);
    EXPECT_TRUE(card->hovered());
    EXPECT_FALSE(card->removeButton()->isHidden());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(card, &leave);
    EXPECT_TRUE(card->removeButton()->isHidden());

    // The Leave above hid the button again, so the pointer has to enter once more before the
    // click.
    QApplication::sendEvent(card, &enter);
    card->removeButton()->click();
    ASSERT_TRUE(waitUntil([&] { return view.cards().size() == 1u; }));
    EXPECT_FALSE(library->find(QStringLiteral("/films/b.mkv")));
    EXPECT_EQ(view.cards().front()->item().key, QStringLiteral("/films/a.mkv"));
}

// What the window system delivers to the remove button of the card under the pointer: a press
// (or the second press of a double-click) and its release, at `local` in the button.
void pressRemove(_VideoCard &card, QPointF local, QEvent::Type press = QEvent::MouseButtonPress)
{
    QToolButton *button = card.removeButton();
    // The button shows only while the card is hovered, so the card must get its enter event before
    // the button is pressed.
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
    QApplication::sendEvent(&card, &enter);
    const QPointF global = button->mapToGlobal(local);
    // Qt's convention: a press lists its own button among those held down, while the release below
    // lists none. A double-click's second press arrives as MouseButtonDblClick instead of a press,
    // and a widget that does not handle it specially treats it as an ordinary press.
    QMouseEvent down(press, local, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(button, &down);
    QMouseEvent up(QEvent::MouseButtonRelease, local, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(button, &up);
}

TEST_F(DesktopLibraryTest, APressRightAfterARemovalRemovesNothingAndALaterOneAtTheSameSpotRemoves)
{
    test::FakeClock clock;
    // Has to be set before start(). The clock is local to the test and TearDown runs only after
    // the body has ended, so the test resets the navigator itself while the clock still exists.
    services.clock = &clock;
    for (const char *name : {"a", "b", "c", "d"})
        addVideo(QStringLiteral("/films/%1.mkv").arg(QLatin1String(name)));
    DesktopLibrary &view = start();
    const QPointF spot(14, 14);
    const QPointF aside(9, 17); // still on the button, but the pointer moved

    pressRemove(*view.cards().front(), spot);
    ASSERT_TRUE(waitUntil([&] { return view.cards().size() == 3u; }));
    EXPECT_FALSE(library->find(QStringLiteral("/films/d.mkv")));

    // The next card now lies under the pointer, its remove button showing.
    const int interval = QGuiApplication::styleHints()->mouseDoubleClickInterval();
    // Times are counted from the removal, not from the row before, so the rows must stay in rising
    // order. With an interval of 400 ms they fall at 0, 200 and 399.
    const struct {
        const char *name;
        int64_t later; // ms after the removal
        QPointF at;
        QEvent::Type press;
    } ignored[] = {
        {"the second press of a double-click", 0, spot, QEvent::MouseButtonDblClick},
        {"a quick press after a move", interval / 2, aside, QEvent::MouseButtonPress},
        {"the last moment of the double-click time", interval - 1, spot, QEvent::MouseButtonPress},
    };
    int64_t elapsed = 0;
    for (const auto &row : ignored) {
        SCOPED_TRACE(row.name);
        // Advances only by the difference to the previous row: 0, then 200, then 199 for an
        // interval of 400.
        clock.advance(row.later - elapsed);
        elapsed = row.later;
        _VideoCard *next = view.cards().front();
        int clicked = 0;
        // Counts the button's own clicks, so the test sees that the press was swallowed before it
        // became a click, not merely that no video went. The connection is cut inside the loop
        // because `clicked` lives for one row only.
        const QMetaObject::Connection counting
            = QObject::connect(next->removeButton(), &QToolButton::clicked, [&] { ++clicked; });
        pressRemove(*next, row.at, row.press);
        QObject::disconnect(counting);
        EXPECT_EQ(clicked, 0);
        // A removal may finish from the event loop. Running the pending events gives a wrong one
        // the chance to show before the cards are counted.
        QCoreApplication::processEvents();
        EXPECT_EQ(view.cards().size(), 3u);
        EXPECT_TRUE(library->find(QStringLiteral("/films/c.mkv")));
    }

    // Past the double-click time, presses at the very pixel of the last removal are the user's
    // own: videos are cleared one after another without moving the mouse.
    clock.advance(interval - elapsed);
    // The clock now stands exactly one interval after the removal, 1 ms past the last ignored
    // press. So the limit itself already counts as past, and ignored presses must not restart the
    // waiting time.
    for (const char *name : {"c", "b"}) {
        SCOPED_TRACE(name);
        const size_t before = view.cards().size();
        pressRemove(*view.cards().front(), spot);
        ASSERT_TRUE(waitUntil([&] { return view.cards().size() == before - 1; }));
        EXPECT_FALSE(library->find(QStringLiteral("/films/%1.mkv").arg(QLatin1String(name))));
        // Each successful removal starts a new waiting time, so the clock moves well beyond it
        // before the next press.
        clock.advance(interval * 10);
    }
    navigator.reset(); // the home goes before its clock
}

// What the window system delivers for a double-click on a card's remove button: the first press
// and release remove the card; the next card slides under the pointer with its button hidden (no
// enter event came), so the second press and its release land on the card itself.
TEST_F(DesktopLibraryTest, ADoubleClickOnRemoveRemovesOneVideoAndOpensNothing)
{
    test::FakeClock clock;
    services.clock = &clock;
    for (const char *name : {"a", "b", "c"})
        addVideo(QStringLiteral("/films/%1.mkv").arg(QLatin1String(name)));
    DesktopLibrary &view = start();
    _VideoCard *first = view.cards().front();
    // The button's centre in the card's coordinates, taken before the removal because the first
    // card is gone afterwards. The press on the line below needs the same point in the button's
    // own coordinates.
    const QPointF inCard = QPointF(first->removeButton()->geometry().center());
    pressRemove(*first, QPointF(first->removeButton()->rect().center()));
    ASSERT_TRUE(waitUntil([&] { return view.cards().size() == 2u; }));

    _VideoCard *next = view.cards().front();
    // A precondition of the case: with the button hidden, the window system would deliver the
    // second press to the card itself, as the events below do.
    ASSERT_TRUE(next->removeButton()->isHidden());
    const QPointF global = next->mapToGlobal(inCard);
    QMouseEvent second(QEvent::MouseButtonDblClick, inCard, inCard, global, Qt::LeftButton, Qt::LeftButton,
                       Qt::NoModifier);
    QApplication::sendEvent(next, &second);
    QMouseEvent up(QEvent::MouseButtonRelease, inCard, inCard, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(next, &up);
    // Gives an open queued by the second click time to arrive before `opens` is checked for being
    // empty.
    QCoreApplication::processEvents();
    EXPECT_TRUE(opens.empty()) << "the second click opened the card that slid under it";
    EXPECT_EQ(view.cards().size(), 2u);

    // Later, a click of its own opens that card.
    clock.advance(QGuiApplication::styleHints()->mouseDoubleClickInterval());
    // 40 pixels to the left of where the remove button was pressed, still inside the card.
    const QPointF elsewhere = inCard - QPointF(40, 0);
    QMouseEvent press(QEvent::MouseButtonPress, elsewhere, elsewhere, next->mapToGlobal(elsewhere), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(next, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, elsewhere, elsewhere, next->mapToGlobal(elsewhere), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(next, &release);
    ASSERT_TRUE(waitUntil([&] { return !opens.empty(); }));
    EXPECT_EQ(opens.front().first, next->item().key);
    navigator.reset(); // the home goes before its clock
}

TEST_F(DesktopLibraryTest, TwoQuickPressesOpenOneDialog)
{
    DesktopLibrary &view = start();
    // Keeps the scripted dialog open until the test completes it, so the second click comes while
    // the first dialog is still waiting.
    pick->hold.emplace();
    auto *choose = view.findChild<QPushButton *>(QStringLiteral("vxChooseFile"));
    ASSERT_NE(choose, nullptr);
    choose->click();
    choose->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(pick->opened, 1);
    EXPECT_TRUE(view.picking());
    // Answers the held dialog. Only now may the path be reported and picking() turn false, which
    // frees the button for the next round.
    pick->hold->complete(PlatformFile{QStringLiteral("/films/new.mkv")});
    ASSERT_TRUE(waitUntil([&] { return !opens.empty(); }));
    EXPECT_EQ(opens[0], std::make_pair(QStringLiteral("/films/new.mkv"), QStringLiteral("picker")));
    EXPECT_FALSE(view.picking());

    // Without a hold the script answers at once with `answer`. A file that is neither video nor
    // audio must end in a notice, and `opens` stays at the one entry from before.
    pick->hold.reset();
    pick->answer = QStringLiteral("/docs/readme.pdf");
    choose->click();
    ASSERT_TRUE(waitUntil([&] { return navigator->noticeVisible(); }));
    EXPECT_EQ(navigator->noticeText(), vx::tr(u"这个文件不是视频或音频，请选择视频或音频文件"));
    EXPECT_EQ(opens.size(), 1u);
}

TEST_F(DesktopLibraryTest, ACardOpensItsVideoFromTheLibrary)
{
    addVideo(QStringLiteral("/films/a.mkv"));
    DesktopLibrary &view = start();
    _VideoCard *card = view.cards().front();
    // The same point serves as local and global position. Press and release are both sent, as a
    // real click on the card would deliver them.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(20, 20), QPointF(20, 20), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(20, 20), QPointF(20, 20), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(card, &press);
    QApplication::sendEvent(card, &release);
    ASSERT_TRUE(waitUntil([&] { return !opens.empty(); }));
    EXPECT_EQ(opens[0], std::make_pair(QStringLiteral("/films/a.mkv"), QStringLiteral("library")));
}

TEST_F(DesktopLibraryTest, TheAccountEntryFollowsTheSignIn)
{
    DesktopLibrary &view = start();
    EXPECT_EQ(view.accountLabel(), vx::tr(u"登录 / 注册"));
    view.entry(_SidebarEntry::Icon::account)->click();
    EXPECT_EQ(account->signIns, 1);

    account->signingIn = true;
    // The script's flags are plain data that announce nothing; raising this number is what tells
    // the home to read them again. The number itself has no meaning, it only has to differ from
    // the last.
    accountChanges.setValue(accountChanges.value() + 1);
    EXPECT_EQ(view.accountLabel(), vx::tr(u"取消登录"));
    EXPECT_TRUE(view.entry(_SidebarEntry::Icon::account)->spinner());
    view.entry(_SidebarEntry::Icon::account)->click();
    EXPECT_EQ(account->cancels, 1);

    // Both flags change before the single notice, so the home is not told of a state in between.
    // The same entry has by now started a sign-in, cancelled one and opened the account page,
    // depending on the state at the click.
    account->signingIn = false;
    account->signedIn = true;
    accountChanges.setValue(accountChanges.value() + 1);
    EXPECT_EQ(view.accountLabel(), vx::tr(u"账户"));
    view.entry(_SidebarEntry::Icon::account)->click();
    EXPECT_EQ(account->pages, 1);
}

// Every language of the text table at the wide sidebar: no entry label is cut (a long one
// takes two lines), whatever the account entry says and with a count badge on the tasks entry;
// the open button and the library section beside it cut no text either.
TEST_F(DesktopLibraryTest, NoSidebarLabelIsCutInAnyLanguage)
{
    addVideo(QStringLiteral("/films/one.mkv"), 60'000, 30'000);
    struct AccountState {
        bool signingIn;
        bool signedIn;
    };
    // The language is set before each start(), so every home is built from the beginning in the
    // language under test.
    for (const UiLanguage &language : uiLanguages()) {
        setUiLocale(QString::fromUtf16(language.code), QString());
        for (const AccountState state :
             {AccountState{false, false}, AccountState{true, false}, AccountState{false, true}}) {
            account->signingIn = state.signingIn;
            account->signedIn = state.signedIn;
            DesktopLibrary &view = start(1082);
            SCOPED_TRACE(QStringLiteral("%1, account entry %2")
                             .arg(QString::fromUtf16(language.code), view.accountLabel())
                             .toStdString());
            // The badge and the selection are set before measuring, so the label's rectangle and
            // font below are those of the entry in this state.
            view.entry(_SidebarEntry::Icon::tasks)->setBadge(12);
            view.entry(_SidebarEntry::Icon::tasks)->setSelected(true);
            for (const auto icon : {_SidebarEntry::Icon::library, _SidebarEntry::Icon::tasks,
                                    _SidebarEntry::Icon::account, _SidebarEntry::Icon::settings}) {
                const _SidebarEntry *entry = view.entry(icon);
                ASSERT_TRUE(entry);
                const QRectF room = entry->labelRect();
                // Lays the text out in the room the entry gives it, with the entry's own font and
                // wrapping flags. If the result is wider or higher than that room, part of the
                // label would be cut.
                const QRectF needed
                    = QFontMetricsF(entry->labelFont()).boundingRect(room, _SidebarEntry::kLabelFlags, entry->text());
                EXPECT_LE(needed.width(), room.width()) << entry->text().toStdString();
                EXPECT_LE(needed.height(), room.height()) << entry->text().toStdString();
            }
            // Compared as one joined string so that a failure prints the cut texts, not just their
            // number.
            EXPECT_EQ(test::cutTexts(&view).join(u" | ").toStdString(), "");
        }
    }
}

// The grid and the banner over it follow the width at once: narrowing the window to 831 leaves
// no card and no button beyond the visible area, in a language with long texts too.
TEST_F(DesktopLibraryTest, TheGridReflowsOnEveryResize)
{
    for (int i = 0; i < 5; ++i)
        addVideo(QStringLiteral("/films/v%1.mkv").arg(i), 60'000, 30'000);
    for (const char *code : {"de", "fr", "en"}) {
        SCOPED_TRACE(code);
        setUiLocale(QString::fromLatin1(code), QString());
        DesktopLibrary &view = start(1400);
        const auto *scroll = view.findChild<QScrollArea *>();
        ASSERT_TRUE(scroll);
        // 831 is reached once from 1400 and once from 900, so the layout may not depend on the
        // width before it. 770 is just above the 760 limit, where the wide sidebar leaves the grid
        // the least room of these widths.
        for (const int width : {831, 1082, 900, 831, 1400, 770}) {
            navigator->resize(width, 700);
            QCoreApplication::processEvents();
            const QWidget *viewport = scroll->viewport();
            ASSERT_TRUE(scroll->widget());
            EXPECT_LE(scroll->widget()->width(), viewport->width()) << width;
            // The card's right edge in the viewport's coordinates; beyond the viewport's width it
            // would be out of sight.
            for (const _VideoCard *card : view.cards())
                EXPECT_LE(card->mapTo(viewport, QPoint(card->width(), 0)).x(), viewport->width()) << width;
            for (const auto *button : scroll->widget()->findChildren<QPushButton *>())
                EXPECT_LE(button->mapTo(viewport, QPoint(button->width(), 0)).x(), viewport->width()) << width;
            EXPECT_EQ(test::cutTexts(scroll->widget()).join(u" | ").toStdString(), "") << width;
        }
    }
}

// The track of a card's progress bar stands out from the page in the light look as in the dark
// one: the part not yet watched shows how much is left.
TEST_F(DesktopLibraryTest, TheProgressTrackShowsInBothLooks)
{
    // Relative luminance as WCAG defines it: each sRGB channel is made linear, then weighted by
    // how bright the eye sees it.
    const auto luminance = [](const QColor &c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    // Watched to 25%, so the point three quarters across the card, sampled below, lies in the
    // unwatched part of the bar.
    addVideo(QStringLiteral("/films/long.mkv"), 100'000, 25'000);
    for (const Brightness brightness : {Brightness::dark, Brightness::light}) {
        SCOPED_TRACE(brightness == Brightness::dark ? "dark" : "light");
        applyTheme(brandTheme(brightness));
        DesktopLibrary &view = start();
        ASSERT_EQ(view.cards().size(), 1u);
        const _VideoCard *card = view.cards().front();
        const QImage shot = navigator->grab().toImage();
        // One pixel below the picture is inside the bar; six pixels further down is the bare page,
        // the colour the track has to stand out from.
        const int bar = card->pictureHeight() + 1;
        const QColor track = shot.pixelColor(card->mapTo(navigator.get(), QPoint(card->width() * 3 / 4, bar)));
        const QColor page = shot.pixelColor(card->mapTo(navigator.get(), QPoint(card->width() * 3 / 4, bar + 6)));
        const double lighter = std::max(luminance(track), luminance(page));
        const double darker = std::min(luminance(track), luminance(page));
        // The WCAG contrast ratio, lighter over darker. Two equal colours give exactly 1.0, so 1.2
        // asks for a visible difference without demanding the contrast of text.
        EXPECT_GE((lighter + 0.05) / (darker + 0.05), 1.2)
            << track.name().toStdString() << " on " << page.name().toStdString();
    }
    applyTheme(brandTheme(Brightness::dark));
}

TEST_F(DesktopLibraryTest, TheDropZoneOutlineFollowsTheThemeAndRepaintsOnlyOnChange)
{
    EXPECT_NEAR(_DashedBorder::themeColor().alphaF(), 0.80, 0.01);
    applyTheme(brandTheme(Brightness::light));
    EXPECT_NEAR(_DashedBorder::themeColor().alphaF(), 0.65, 0.01);
    applyTheme(brandTheme(Brightness::dark));

    _DashedBorder border;
    border.resize(300, 200);
    border.show();
    ASSERT_TRUE(waitUntil([&] { return border.paints() > 0; }));
    // The baseline is taken only after the first paint has come; taken earlier, that paint would
    // be mistaken for a repaint caused by setColor().
    const int painted = border.paints();
    border.setColor(border.color());
    // A repaint would be queued rather than run at once, so several rounds of events pass before
    // concluding that none was asked for.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(border.paints(), painted);
    border.setColor(Qt::red);
    EXPECT_TRUE(waitUntil([&] { return border.paints() > painted; }));
}

// The translations section's status line and button for each state of a preparer.
TEST(TaskFactsTest, StatusAndButtonByState)
{
    // This test has no fixture, so it puts the locale back itself. The checks in between are
    // EXPECTs, which do not leave the function, so the last line is reached also when one fails.
    const QString saved = currentUiLocale();
    setUiLocale(QStringLiteral("zh-CN"), QString());
    struct Case {
        const char *name;
        TaskFacts facts;
        QString status;
        TaskButton button;
    };
    // The same progress for each case, 3 of 12 parts and 25 percent, so the texts differ only by
    // state, pausing, gaps and where the audio ended.
    const auto facts = [](WholeVideoState state, bool pausing, int64_t gaps = 0,
                          std::optional<double> audioEnd = std::nullopt) {
        TaskFacts f;
        f.state = state;
        f.pausing = pausing;
        f.prepared = 3;
        f.windows = 12;
        f.percent = 25;
        f.gaps = gaps;
        f.audioEnd = audioEnd;
        return f;
    };
    // While pausing, the state is still running but there is no button, as the pause has already
    // been asked for. An audio end of 754.9 seconds reads 12:34: 12 minutes are 720 seconds, 34
    // remain, and the fraction is dropped rather than rounded up.
    const std::vector<Case> cases{
        {"running", facts(WholeVideoState::running, false), QStringLiteral("整片 25% · 已完成 3/12 段"), TaskButton::pause},
        {"pausing", facts(WholeVideoState::running, true), QStringLiteral("整片 25% · 做完这一段后暂停"), TaskButton::none},
        {"paused", facts(WholeVideoState::paused, false), QStringLiteral("提前翻译已暂停 25%"), TaskButton::resume},
        {"done", facts(WholeVideoState::done, false), QStringLiteral("整片字幕已翻译完成"), TaskButton::none},
        {"done with gaps", facts(WholeVideoState::done, false, 3), QStringLiteral("整片字幕已翻译完成，3 段没有翻出"),
         TaskButton::none},
        {"done, unreadable", facts(WholeVideoState::done, false, 0, 754.9),
         QStringLiteral("已翻译到 12:34，之后读不出这个文件的音频，可能没下载完整或已损坏"), TaskButton::none},
        {"stopped", facts(WholeVideoState::stopped, false), QStringLiteral("提前翻译已停止"), TaskButton::none},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(taskStatusText(c.facts), c.status) << c.name;
        EXPECT_EQ(taskButtonFor(c.facts), c.button) << c.name;
    }
    EXPECT_DOUBLE_EQ(taskProgress(facts(WholeVideoState::running, false)), 0.25);
    // Facts nobody has filled in must give exactly 0, a value a progress bar can draw.
    TaskFacts empty;
    EXPECT_EQ(taskProgress(empty), 0.0);
    setUiLocale(saved, QString());
}

// The background host that WholeVideoRuns needs, without any effect: it answers false to each
// progress report and ignores the other calls.
class NoBackground final : public WholeVideoBackgroundHost {
public:
    bool progress(const QString &, const std::optional<QString> &, int64_t, const QString &, const QString &) override
    {
        return false;
    }
    void stop() override {}
    void result(const QString &, const QString &, const QString &) override {}
    void requestNotifications() override {}
};

// Runs built on the whole-video fakes of the base fixture, for the tests of the translations
// section. SetUp calls the base first and TearDown calls it last, so what the base prepares is
// there for as long as the runs are.
class LibraryTasksTest : public test::WholeVideoTest {
protected:
    void SetUp() override
    {
        WholeVideoTest::SetUp();
        applyTheme(brandTheme(Brightness::dark));
        _locale = currentUiLocale();
        setUiLocale(QStringLiteral("zh-CN"), QString());
    }
    void TearDown() override
    {
        // From the user to the used: the home reads the runs, and the runs hold preparers made by
        // the base fixture, so they go in that order.
        navigator.reset();
        runs.reset();
        setUiLocale(_locale, QString());
        WholeVideoTest::TearDown();
    }
    // Registers a run and returns its preparer, so a test can pause it from outside the home. An
    // empty `localPath` makes it the run of a web page, which the home does not list.
    std::shared_ptr<WholeVideoPreparer> add(const QString &key, const QString &localPath)
    {
        auto preparer = make(120);
        runs->add(std::make_shared<WholeVideoRun>(key, preparer, QStringLiteral("title ") + key, localPath,
                                                  QStringLiteral("g-") + key, QStringLiteral("m")));
        return preparer;
    }

    // Must stay above `runs`, which is constructed with it: members are built in this order and
    // destroyed in the reverse one.
    NoBackground host;
    std::unique_ptr<WholeVideoRuns> runs = std::make_unique<WholeVideoRuns>(host);
    std::unique_ptr<Navigator> navigator;
    QString _locale;
};

// Two running local runs, one paused and one of a web page: the badge counts 2, the section
// lists the three local ones, the paused one with its resume button.
TEST_F(LibraryTasksTest, TheBadgeCountsRunningLocalRuns)
{
    add(QStringLiteral("a"), QStringLiteral("/films/a.mkv"));
    add(QStringLiteral("b"), QStringLiteral("/films/b.mkv"));
    add(QStringLiteral("c"), QStringLiteral("/films/c.mkv"))->pause();
    add(QStringLiteral("web"), QString());
    ShellServices services;
    services.wholeVideoRuns = runs.get();
    navigator = std::make_unique<Navigator>();
    auto *home = new DesktopLibrary(services, [](const QString &, const QString &) {});
    navigator->setHome(home);
    navigator->resize(1000, 700);
    navigator->show();
    // The web page's run is left out here, and the paused one as well from the badge below: four
    // runs, three listed, two counted.
    EXPECT_EQ(home->_runs().size(), 3u);
    EXPECT_EQ(home->entry(_SidebarEntry::Icon::tasks)->badge(), 2);

    home->entry(_SidebarEntry::Icon::tasks)->click();
    ASSERT_TRUE(waitUntil([&] { return home->section() == DesktopLibrary::_Section::tasks; }));
    const auto shown = [&](const char *name) {
        QList<QWidget *> found;
        // findChildren() also returns hidden widgets, so only those really on screen are kept.
        for (QWidget *widget : home->findChildren<QWidget *>(QString::fromLatin1(name))) {
            if (widget->isVisible())
                found << widget;
        }
        return found;
    };
    EXPECT_EQ(shown("vxTaskCard").size(), 3);
    const auto resumes = shown("vxTaskResume");
    ASSERT_EQ(resumes.size(), 1);
    EXPECT_EQ(resumes[0]->toolTip(), vx::tr(u"继续提前翻译"));
    EXPECT_EQ(shown("vxTaskPause").size(), 2);

    // Pausing from the list turns the button into resume at once.
    static_cast<QToolButton *>(shown("vxTaskPause")[0])->click();
    ASSERT_TRUE(waitUntil([&] { return shown("vxTaskResume").size() == 2; }));
    // Two of the three local runs are paused now, and the badge follows without the section being
    // opened again.
    EXPECT_EQ(home->entry(_SidebarEntry::Icon::tasks)->badge(), 1);
}

// The translations section is read again while runs can move; when a card reads differently it
// is built again, and the focus and its ring stay where they were: on the button in the same
// place, or on the sidebar's entry, which is not built again for it.
TEST_F(LibraryTasksTest, TheRefreshKeepsTheFocusAndItsRingWhereTheyWere)
{
    for (const bool onTheSidebar : {false, true}) {
        SCOPED_TRACE(onTheSidebar ? "the translations entry" : "a task's button");
        // One run going and one paused, so each of the two cards has exactly one button: pause on
        // the first, resume on the second.
        const auto a = add(QStringLiteral("a"), QStringLiteral("/films/a.mkv"));
        add(QStringLiteral("b"), QStringLiteral("/films/b.mkv"))->pause();
        ShellServices services;
        services.wholeVideoRuns = runs.get();
        navigator = std::make_unique<Navigator>();
        auto *home = new DesktopLibrary(services, [](const QString &, const QString &) {});
        navigator->setHome(home);
        navigator->resize(1000, 700);
        navigator->show();
        QApplication::setActiveWindow(navigator.get());
        // A widget has the keyboard focus only in an active window, so the focus checks below
        // would mean nothing before this.
        ASSERT_TRUE(QTest::qWaitForWindowActive(navigator.get()));
        home->showSection(DesktopLibrary::_Section::tasks);
        QCoreApplication::processEvents();
        const auto buttons = [&] {
            std::vector<QWidget *> found;
            for (auto *button : home->findChildren<QToolButton *>()) {
                if (button->isVisible() && button->objectName().startsWith(u"vxTask"))
                    found.push_back(button);
            }
            // findChildren() follows the object tree, not the screen. The buttons sit in different
            // cards, so their heights are compared in the home's coordinates.
            std::sort(found.begin(), found.end(), [&](QWidget *l, QWidget *r) {
                return l->mapTo(home, QPoint()).y() < r->mapTo(home, QPoint()).y();
            });
            return found;
        };
        ASSERT_EQ(buttons().size(), 2u);
        // The button of the card that does not change. It is replaced all the same when the
        // section is rebuilt, so keeping the focus means finding its successor. After the rebuild
        // this pointer may only be compared, not used.
        QWidget *second = buttons()[1];
        QWidget *target = onTheSidebar ? static_cast<QWidget *>(home->entry(_SidebarEntry::Icon::tasks)) : second;
        ASSERT_TRUE(test::tabTo(navigator.get(), target));
        ASSERT_TRUE(test::showsFocusRing(target));

        // The first run is paused from elsewhere (its player's menu): its card reads differently.
        const int before = home->rebuilds();
        a->pause();
        ASSERT_TRUE(waitUntil([&] { return home->rebuilds() > before; }));
        QCoreApplication::processEvents();
        // processEvents() does not have to carry out deleteLater(); this does, so that the old
        // buttons are gone before the new ones are counted.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_EQ(buttons().size(), 2u);
        EXPECT_NE(buttons()[1], second) << "the section was built again";
        // The sidebar's entry is the same object as before, while the task's button is looked up
        // again by its place.
        QWidget *expected = onTheSidebar ? static_cast<QWidget *>(home->entry(_SidebarEntry::Icon::tasks)) : buttons()[1];
        EXPECT_EQ(navigator->focusWidget(), expected);
        EXPECT_TRUE(test::showsFocusRing(expected));
        // The home still points at these runs, so it goes first. The new, empty set keeps the
        // second pass from adding "a" and "b" beside those of the first.
        navigator.reset();
        runs = std::make_unique<WholeVideoRuns>(host);
    }
}

} // namespace
} // namespace vx
