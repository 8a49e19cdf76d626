#include "src/ui/kit/language_pickers.h"

#include "src/store/languages.h"
#include "src/ui/kit/dialogs.h"
#include "src/ui/kit/focus_ring.h"
#include "src/ui/kit/theme.h"
#include "tests/support/run_task.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::waitUntil;

TEST(LanguageListTest, MarksTheSelectedCodeAndDividesTheCommonLanguages)
{
    LanguageList ja(QStringLiteral("ja"));
    EXPECT_EQ(ja.list()->count(), 76);
    EXPECT_EQ(ja.rowOf(QStringLiteral("ja")), 3) << "the fourth row";
    EXPECT_EQ(ja.markedCode(), QStringLiteral("ja"));
    EXPECT_EQ(ja.rowOf(QStringLiteral("id")), 12);
    EXPECT_EQ(ja.list()->item(13)->data(Qt::UserRole + 1), QVariant()) << "the divider";
    EXPECT_EQ(ja.rowOf(QStringLiteral("it")), 14);

    LanguageList unknown(QStringLiteral("xx"));
    EXPECT_EQ(unknown.markedCode(), std::nullopt);
}

class TargetSheetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        navigator.resize(800, 600);
        navigator.setHome(new QWidget);
        navigator.show();
    }
    Navigator navigator;
};

TEST_F(TargetSheetTest, StartWithoutTouchingTheListGivesTheFirstSuggestion)
{
    auto asking = confirmTargetLanguage(navigator, {QStringLiteral("de"), QStringLiteral("en")});
    ASSERT_EQ(navigator.modalRoutes().size(), 1u);
    auto *start = navigator.findChild<QPushButton *>(QStringLiteral("vxStartTranslation"));
    ASSERT_NE(start, nullptr);
    start->click();
    EXPECT_EQ(test::runTask(std::move(asking)), QStringLiteral("de"));
}

TEST_F(TargetSheetTest, MoreLanguagesSelectsOrAddsAndANoneChangesNothing)
{
    TargetLanguageSheet sheet({QStringLiteral("de"), QStringLiteral("en")});
    sheet.adoptPicked(QStringLiteral("en"));
    EXPECT_EQ(sheet.choices(), (QStringList{"de", "en"}));
    EXPECT_EQ(sheet.selected(), QStringLiteral("en"));
    sheet.adoptPicked(QStringLiteral("ja"));
    EXPECT_EQ(sheet.choices(), (QStringList{"de", "en", "ja"}));
    EXPECT_EQ(sheet.selected(), QStringLiteral("ja"));
    sheet.adoptPicked(std::nullopt);
    EXPECT_EQ(sheet.choices(), (QStringList{"de", "en", "ja"}));
    EXPECT_EQ(sheet.selected(), QStringLiteral("ja"));

    // Every row shows whole: the list never scrolls inside the sheet.
    sheet.resize(360, 400);
    sheet.show();
    auto *rows = sheet.findChild<QListWidget *>();
    ASSERT_NE(rows, nullptr);
    ASSERT_EQ(rows->count(), 4);
    EXPECT_GE(rows->visualItemRect(rows->item(3)).bottom(), 3 * 32);
    EXPECT_LE(rows->visualItemRect(rows->item(3)).bottom(), rows->viewport()->height());
    EXPECT_EQ(rows->verticalScrollBar()->maximum(), 0);
}

TEST_F(TargetSheetTest, ASheetGrowsWithALanguageAdded)
{
    auto asking = confirmTargetLanguage(navigator, {QStringLiteral("de")});
    auto *sheet = navigator.findChild<TargetLanguageSheet *>();
    ASSERT_NE(sheet, nullptr);
    QCoreApplication::processEvents();
    const int before = sheet->height();
    sheet->adoptPicked(QStringLiteral("ja"));
    // The new row is shown in a taller sheet, not squeezed into the old one.
    EXPECT_TRUE(waitUntil([&] { return sheet->height() >= before + 30; })) << before << " " << sheet->height();
    auto *rows = sheet->findChild<QListWidget *>();
    EXPECT_EQ(rows->height(), rows->maximumHeight());
}

TEST_F(TargetSheetTest, TappingALanguageClosesThePickerWithItsCode)
{
    auto picking = pickLanguage(navigator, QStringLiteral("en"), QStringLiteral("Subtitle language"));
    auto *list = navigator.findChild<LanguageList *>();
    ASSERT_NE(list, nullptr);
    QListWidgetItem *row = list->list()->item(list->rowOf(QStringLiteral("ko")));
    Q_EMIT list->list()->itemClicked(row);
    EXPECT_EQ(test::runTask(std::move(picking)), QStringLiteral("ko"));
    EXPECT_TRUE(waitUntil([&] { return navigator.modalRoutes().empty(); }));
}

// The full list opens with the focus on the current language, scrolled to it however far down it
// stands, and the keys choose as a click does: Enter or Space on the row the arrows reached.
TEST_F(TargetSheetTest, TheLanguageListOpensOnItsChoiceAndEnterOrSpaceChooses)
{
    const auto languages = targetLanguages();
    const QString last = QString::fromLatin1(languages.back().code);
    const QString beforeLast = QString::fromLatin1(languages[languages.size() - 2].code);
    const QString first = QString::fromLatin1(languages.front().code);
    const QString second = QString::fromLatin1(languages[1].code);
    const struct {
        QString selected;
        Qt::Key move;
        Qt::Key choose;
        QString expected;
    } cases[] = {{last, Qt::Key_Up, Qt::Key_Return, beforeLast},
                 {last, Qt::Key_Up, Qt::Key_Enter, beforeLast},
                 {first, Qt::Key_Down, Qt::Key_Space, second}};
    for (const auto &c : cases) {
        SCOPED_TRACE((c.selected + u' ' + QKeySequence(c.choose).toString()).toStdString());
        auto picking = pickLanguage(navigator, c.selected, QStringLiteral("Subtitle language"));
        auto *holder = navigator.findChild<LanguageList *>();
        ASSERT_NE(holder, nullptr);
        QListWidget *list = holder->list();
        EXPECT_EQ(navigator.focusWidget(), list);
        ASSERT_EQ(list->currentRow(), holder->rowOf(c.selected));
        EXPECT_TRUE(waitUntil(
            [&] {
                return list->isVisible()
                    && list->viewport()->rect().contains(list->visualItemRect(list->currentItem()));
            },
            std::chrono::seconds(5)))
            << "the current language is out of view";
        QTest::keyClick(list, c.move);
        QTest::keyClick(list, c.choose);
        EXPECT_EQ(test::runTask(std::move(picking)), c.expected);
        ASSERT_TRUE(waitUntil([&] { return navigator.modalRoutes().empty(); }));
    }
}

// The first-translation sheet: the keyboard starts on the suggestion chosen, Space or Enter
// chooses another row, and on "More languages" opens the full list.
TEST_F(TargetSheetTest, TheSuggestionsAnswerTheKeyboard)
{
    auto asking = confirmTargetLanguage(navigator, {QStringLiteral("de"), QStringLiteral("en")});
    auto *sheet = navigator.findChild<TargetLanguageSheet *>();
    ASSERT_NE(sheet, nullptr);
    auto *rows = sheet->findChild<QListWidget *>();
    ASSERT_EQ(navigator.focusWidget(), rows);
    EXPECT_EQ(rows->currentRow(), 0);
    QTest::keyClick(rows, Qt::Key_Down);
    QTest::keyClick(rows, Qt::Key_Space);
    EXPECT_EQ(sheet->selected(), QStringLiteral("en"));
    EXPECT_EQ(rows->currentRow(), 1) << "the keyboard stays on the row it chose";
    QTest::keyClick(rows, Qt::Key_Down);
    QTest::keyClick(rows, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return navigator.modalRoutes().size() == 2u; }));
    QTest::keyClick(navigator.focusWidget(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return navigator.modalRoutes().size() == 1u; }));
    navigator.findChild<QPushButton *>(QStringLiteral("vxStartTranslation"))->click();
    EXPECT_EQ(test::runTask(std::move(asking)), QStringLiteral("en"));
}

// A drop-down with a picker's keys and marks: the open list starts on the value the box holds,
// the arrows move, and Enter or Space chooses as a click would (the list closes and the box
// reports the choice once); the row the keys stand on is ringed in the accent.
TEST(PickerSelectTest, TheOpenListChoosesWithEnterOrSpaceAndRingsItsRow)
{
    applyTheme(brandTheme(Brightness::dark));
    const struct {
        Qt::Key move;
        Qt::Key choose;
        int expected;
    } cases[] = {{Qt::Key_Down, Qt::Key_Space, 2},
                 {Qt::Key_Down, Qt::Key_Return, 2},
                 {Qt::Key_Up, Qt::Key_Enter, 0},
                 {Qt::Key_Up, Qt::Key_Space, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(QKeySequence(c.choose).toString().toStdString());
        QWidget window;
        auto *box = new QComboBox(&window);
        box->addItems({QStringLiteral("Bilingual"), QStringLiteral("Target only"), QStringLiteral("Original")});
        box->setCurrentIndex(1);
        makePickerSelect(box);
        std::vector<int> activated;
        QObject::connect(box, &QComboBox::activated, box, [&](int row) { activated.push_back(row); });
        window.resize(300, 200);
        window.show();
        QApplication::setActiveWindow(&window);
        box->setFocus();
        box->showPopup();
        QAbstractItemView *list = box->view();
        ASSERT_TRUE(waitUntil([&] { return list->isVisible(); }));
        EXPECT_EQ(list->currentIndex().row(), 1);
        QTest::keyClick(list, c.move);
        EXPECT_EQ(list->currentIndex().row(), c.expected);

        // The keys' row wears the ring: the accent along its start edge, where a plain row shows
        // the list's own background.
        const QImage shown = list->viewport()->grab().toImage();
        const auto edge = [&](int row) {
            const QRect r = list->visualRect(box->model()->index(row, 0));
            return shown.pixelColor(r.left() + 3, r.center().y());
        };
        const QColor accent = currentTheme().roles().primary;
        EXPECT_EQ(edge(c.expected).rgb(), accent.rgb());
        EXPECT_NE(edge(1).rgb(), accent.rgb()) << "only the keys' row is ringed";

        QTest::keyClick(list, c.choose);
        ASSERT_TRUE(waitUntil([&] { return !list->isVisible(); }));
        EXPECT_EQ(activated, std::vector<int>{c.expected});
        EXPECT_EQ(box->currentIndex(), c.expected);
    }
}

// The open list's rows read from the side their language starts: left to right the text from the
// left and the chosen row's mark at the right end, right to left the mirror of it (the text from
// the right, the mark at the left end).
TEST(PickerSelectTest, TheOpenListsRowsFollowTheLayoutDirection)
{
    applyTheme(brandTheme(Brightness::dark));
    for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
        SCOPED_TRACE(direction == Qt::LeftToRight ? "left to right" : "right to left");
        // The list is a window of its own: it takes the application's direction, as the
        // interface language sets it.
        QApplication::setLayoutDirection(direction);
        QWidget window;
        auto *box = new QComboBox(&window);
        box->addItems({QStringLiteral("Ab"), QStringLiteral("Cd"), QStringLiteral("Ef")});
        box->setCurrentIndex(1);
        box->setGeometry(10, 10, 260, 32);
        makePickerSelect(box);
        window.resize(300, 200);
        window.show();
        QApplication::setActiveWindow(&window);
        box->showPopup();
        QAbstractItemView *list = box->view();
        ASSERT_TRUE(waitUntil([&] { return list->isVisible(); }));
        // The keys off the chosen row, so its ring hides nothing.
        QTest::keyClick(list, Qt::Key_Down);
        const QImage shown = list->viewport()->grab().toImage();
        // The first and last columns of a row where something is drawn on its background.
        const auto ink = [&](int row) {
            const QRect r = list->visualRect(box->model()->index(row, 0));
            const QColor ground = shown.pixelColor(r.center().x(), r.top() + 2);
            int first = -1, last = -1;
            for (int x = r.left(); x <= r.right(); ++x) {
                for (int y = r.top(); y <= r.bottom(); ++y) {
                    const QColor c = shown.pixelColor(x, y);
                    if (std::abs(c.red() - ground.red()) + std::abs(c.green() - ground.green())
                            + std::abs(c.blue() - ground.blue())
                        > 120) {
                        if (first < 0)
                            first = x;
                        last = x;
                        break;
                    }
                }
            }
            return std::tuple{first, last, r};
        };
        const auto [plainFirst, plainLast, plain] = ink(0);
        ASSERT_GE(plainFirst, 0) << "no text drawn";
        const auto [chosenFirst, chosenLast, chosen] = ink(1);
        if (direction == Qt::LeftToRight) {
            EXPECT_LT(plainLast, plain.center().x()) << "the text starts at the left";
            EXPECT_GT(chosenLast, chosen.right() - 40) << "the mark stands at the right end";
        } else {
            EXPECT_GT(plainFirst, plain.center().x()) << "the text starts at the right";
            EXPECT_LT(chosenFirst, chosen.left() + 40) << "the mark stands at the left end";
        }
        box->hidePopup();
        ASSERT_TRUE(waitUntil([&] { return !list->isVisible(); }));
    }
    QApplication::setLayoutDirection(Qt::LeftToRight);
}

} // namespace
} // namespace vx
