// The library and Settings in a right-to-left interface: the sidebar, the cards and what is
// painted in them, the settings navigation and its labels stand mirrored, and back left to right
// everything is where it was.
#include "src/store/app_settings.h"
#include "src/store/preferences_store.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/kit/theme.h"
#include "src/ui/shell/desktop_about.h"
#include "src/ui/shell/desktop_library.h"
#include "src/ui/shell/library_cards.h"
#include "src/ui/shell/settings_page.h"
#include "tests/ui/shell/shell_test_support.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

namespace vx {
namespace {

// `rect` (in a frame's coordinates) mirrored about the middle of a `width`-wide frame.
QRectF mirroredIn(int width, const QRectF &rect)
{
    return QRectF(width - rect.x() - rect.width(), rect.y(), rect.width(), rect.height());
}

// `part` of `widget` (all of it by default) in `frame`'s coordinates.
QRectF placeIn(const QWidget &frame, const QWidget *widget, std::optional<QRectF> part = std::nullopt)
{
    if (!widget)
        return {};
    const QRectF inside = part.value_or(QRectF(widget->rect()));
    return inside.translated(widget->mapTo(&frame, QPoint(0, 0)));
}

void settle(Qt::LayoutDirection direction)
{
    QGuiApplication::setLayoutDirection(direction);
    // Layouts place their widgets from the event loop.
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
}

// The horizontal middle of what is written on `image`: the mean x of the pixels in its middle
// band that differ from its most common colour (the background), inside the padding.
double inkMiddle(const QImage &image)
{
    std::map<QRgb, int> colours;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            ++colours[image.pixel(x, y)];
    }
    const QRgb background
        = std::max_element(colours.begin(), colours.end(), [](auto a, auto b) { return a.second < b.second; })->first;
    double sum = 0;
    int count = 0;
    for (int y = image.height() / 3; y < 2 * image.height() / 3; ++y) {
        for (int x = 8; x < image.width() - 8; ++x) {
            if (image.pixel(x, y) != background) {
                sum += x;
                ++count;
            }
        }
    }
    return count ? sum / count : -1;
}

struct Row {
    const char *name;
    std::function<QRectF()> place;
};

// Reads every row (a place in `frame`) left to right, mirrored, and left to right again.
void expectMirrored(const QWidget &frame, const std::vector<Row> &rows)
{
    settle(Qt::LeftToRight);
    std::vector<QRectF> leftToRight;
    for (const Row &row : rows) {
        leftToRight.push_back(row.place());
        ASSERT_FALSE(leftToRight.back().isEmpty()) << row.name;
        ASSERT_NE(mirroredIn(frame.width(), leftToRight.back()), leftToRight.back())
            << row.name << " stands in the middle: it shows nothing";
    }
    settle(Qt::RightToLeft);
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].place(), mirroredIn(frame.width(), leftToRight[i])) << rows[i].name;
    settle(Qt::LeftToRight);
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].place(), leftToRight[i]) << rows[i].name << " back left to right";
}

class ShellDirectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        applyTheme(brandTheme(Brightness::dark));
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    }
    void TearDown() override { QGuiApplication::setLayoutDirection(Qt::LeftToRight); }

    QTemporaryDir dir;
};

TEST_F(ShellDirectionTest, TheLibraryMirrorsItsSidebarCardsAndWhatIsPaintedInThem)
{
    int64_t stamp = 0;
    std::unique_ptr<Library> library
        = Library::loadFrom(dir.filePath(QStringLiteral("library.json")), [stamp]() mutable { return ++stamp; });
    for (const char *path : {"/films/one.mkv", "/films/two.mkv"}) {
        library->touch(QString::fromLatin1(path), LibraryKind::local, std::nullopt,
                       QString::fromLatin1(path).section(u'/', -1));
        library->updateProgress(QString::fromLatin1(path), std::chrono::milliseconds(60'000),
                                std::chrono::milliseconds(20'000));
    }
    ShellServices services;
    services.library = library.get();
    services.account = test::scriptedAccount(std::make_shared<test::AccountScript>());
    Navigator navigator;
    auto *home = new DesktopLibrary(services, [](const QString &, const QString &) {});
    navigator.setHome(home);
    navigator.resize(1000, 700);
    navigator.show();
    QApplication::processEvents();
    ASSERT_FALSE(home->compact());
    ASSERT_EQ(home->cards().size(), 2u);
    _SidebarEntry *entry = home->entry(_SidebarEntry::Icon::library);

    const auto card = [home](size_t i) { return home->cards().at(i); };
    const std::vector<Row> rows{
        {"sidebar", [&] { return placeIn(navigator, home->sidebar()); }},
        {"open button", [&] { return placeIn(navigator, home->openButton()); }},
        {"library entry's label", [&] { return placeIn(navigator, entry, entry->labelRect()); }},
        {"first card", [&] { return placeIn(navigator, card(0)); }},
        {"second card", [&] { return placeIn(navigator, card(1)); }},
        {"first card's remove button",
         [&] { return placeIn(navigator, card(0)->findChild<QWidget *>(QStringLiteral("vxCardRemove"))); }},
        {"notice area", [&] { return QRectF(home->noticeArea()).translated(home->mapTo(&navigator, QPoint(0, 0))); }},
    };
    expectMirrored(navigator, rows);

    // The entry's icon is painted at the start of the reading direction: the same picture, moved.
    const QRect icon(12, entry->height() / 2 - 11, 22, 22);
    const QImage leftToRight = entry->grab().toImage();
    settle(Qt::RightToLeft);
    const QImage rightToLeft = entry->grab().toImage();
    const QRect mirroredIcon(entry->width() - icon.right() - 1, icon.top(), icon.width(), icon.height());
    EXPECT_TRUE(rightToLeft.copy(mirroredIcon) == leftToRight.copy(icon));
    EXPECT_FALSE(rightToLeft.copy(icon) == leftToRight.copy(icon)) << "nothing was painted at the left";
    // The cards' lines start at the right: the title's ink stands in the card's right half.
    const QImage firstCard = card(0)->grab().toImage();
    const QImage lines = firstCard.copy(0, firstCard.height() - 40, firstCard.width(), 40);
    EXPECT_GT(inkMiddle(lines), lines.width() / 2.0);
    settle(Qt::LeftToRight);
    const QImage leftCard = card(0)->grab().toImage();
    EXPECT_LT(inkMiddle(leftCard.copy(0, leftCard.height() - 40, leftCard.width(), 40)), lines.width() / 2.0);
}

TEST_F(ShellDirectionTest, SettingsMirrorsItsNavigationAndItsLabelsStartAtTheRight)
{
    std::shared_ptr<PreferencesStore> prefs = PreferencesStore::open(dir.filePath(QStringLiteral("settings.json")));
    AppSettings settings(prefs, [] { return QStringList{QStringLiteral("en-US")}; });
    ShellServices services;
    services.settings = &settings;
    Navigator navigator;
    auto *home = new QWidget;
    navigator.setHome(home);
    navigator.resize(1000, 720);
    navigator.show();
    ModalRoute *route = openDesktopSettings(home, services);
    ASSERT_TRUE(route);
    auto *page = route->panel()->findChild<SettingsPage *>();
    ASSERT_TRUE(page);
    QApplication::processEvents();

    // The dialog stands in the middle of the window; what is in it mirrors within it.
    QWidget &dialog = *route->panel();
    const auto named = [&dialog, page](const char *name) {
        return [&dialog, page, name] { return placeIn(dialog, page->findChild<QWidget *>(QString::fromLatin1(name))); };
    };
    const std::vector<Row> rows{
        {"title", named("vxSettingsTitle")},
        {"close button", named("vxSettingsClose")},
        {"first navigation entry", [&] { return placeIn(dialog, page->navigationButton(0)); }},
        {"about entry", [&] { return placeIn(dialog, page->navigationButton(3)); }},
        {"first entry", [&] { return placeIn(dialog, page->entry(settings_entry::uiLanguage)); }},
    };
    expectMirrored(dialog, rows);

    // The navigation's labels start where reading starts.
    QWidget *general = page->navigationButton(0);
    const double leftMiddle = inkMiddle(general->grab().toImage());
    EXPECT_LT(leftMiddle, general->width() / 2.0);
    settle(Qt::RightToLeft);
    const double rightMiddle = inkMiddle(general->grab().toImage());
    EXPECT_GT(rightMiddle, general->width() / 2.0);
    settle(Qt::LeftToRight);
}

// The About dialog's name and version line are Latin text: they start at the right with the rest
// of a right-to-left dialog, not at the left where a label puts Latin text by itself.
TEST_F(ShellDirectionTest, TheAboutDialogsNameAndVersionStartWhereReadingStarts)
{
    ShellServices services;
    services.appVersion = QStringLiteral("1.4.2");
    services.buildNumber = QStringLiteral("1402");
    Navigator navigator;
    auto *home = new QWidget;
    navigator.setHome(home);
    navigator.resize(1000, 720);
    navigator.show();
    ModalRoute *route = openDesktopAbout(home, services);
    ASSERT_TRUE(route);
    QApplication::processEvents();
    for (const char *name : {"vxAboutTitle", "vxAboutVersion"}) {
        SCOPED_TRACE(name);
        auto *label = route->panel()->findChild<QLabel *>(QString::fromLatin1(name));
        ASSERT_TRUE(label);
        ASSERT_FALSE(label->text().isEmpty());
        settle(Qt::LeftToRight);
        EXPECT_LT(inkMiddle(label->grab().toImage()), label->width() / 2.0);
        settle(Qt::RightToLeft);
        EXPECT_GT(inkMiddle(label->grab().toImage()), label->width() / 2.0);
        settle(Qt::LeftToRight);
        EXPECT_LT(inkMiddle(label->grab().toImage()), label->width() / 2.0) << "back left to right";
    }
    route->close();
}

} // namespace
} // namespace vx
