// The settings page's account tile: what its avatar and title show, and that a tap reaches the
// handler (mouse and keyboard).
#include "src/ui/account/account_tile.h"
#include "src/i18n/tr.h"

#include <QLabel>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>

#include <gtest/gtest.h>

namespace vx {
namespace {

// Calls accountAvatarText directly and drives AccountTile through its accessors, its title label
// and events sent straight to it, with no navigator or account service involved. Tests that expect
// Chinese text hold a UiLanguageScope, which switches the shared interface locale and puts the
// previous one back when it goes, so later tests do not inherit it. The event helpers deliver
// synchronously, so the tap counter can be read right after each call.
class UiLanguageScope {
public:
    explicit UiLanguageScope(const char *code) : _previous(currentUiLocale()) { setUiLocale(QString::fromLatin1(code), {}); }
    ~UiLanguageScope() { setUiLocale(_previous, {}); }

private:
    QString _previous;
};

TEST(AccountTile, TheAvatarShowsTheFirstCharacterOfTheAddress)
{
    struct Case {
        std::optional<QString> email;
        QString avatar;
    };
    const Case cases[] = {
        {QStringLiteral("reader@example.com"), QStringLiteral("R")},
        {QStringLiteral("Zed@example.com"), QStringLiteral("Z")},
        // e + combining acute: one letter on screen, kept whole.
        {QString::fromUtf8("e\xCC\x81lise@example.com"), QString::fromUtf8("E\xCC\x81")},
        // A letter outside the basic plane (two UTF-16 units).
        {QString::fromUtf8("\xF0\x9D\x90\x80x@example.com"), QString::fromUtf8("\xF0\x9D\x90\x80")},
        {QString::fromUtf8("读者@example.com"), QString::fromUtf8("读")},
        {QString(), QStringLiteral("?")},
        {std::nullopt, QStringLiteral("?")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.email.value_or(QStringLiteral("<none>")).toStdString());
        EXPECT_EQ(accountAvatarText(c.email), c.avatar);
    }
}

TEST(AccountTile, WithoutAnAddressItReadsSignedInAndShowsAQuestionMark)
{
    UiLanguageScope chinese("zh-CN");
    AccountTile tile(AccountInfo{}, {});
    EXPECT_EQ(tile.titleText(), QString::fromUtf8("已登录"));
    EXPECT_EQ(tile.avatarText(), QStringLiteral("?"));
    // No account at all must read the same as the account above that merely lacks an address.
    AccountTile none(std::nullopt, {});
    EXPECT_EQ(none.titleText(), QString::fromUtf8("已登录"));

    tile.setAccount(AccountInfo{QStringLiteral("reader@example.com"), std::nullopt});
    EXPECT_EQ(tile.titleText(), QStringLiteral("reader@example.com"));
    EXPECT_EQ(tile.avatarText(), QStringLiteral("R"));
}

TEST(AccountTile, ALongAddressEndsWithAnEllipsisOnOneLine)
{
    const QString email = QStringLiteral("a.very.long.address.that.does.not.fit@subscribers.example.com");
    AccountTile tile(AccountInfo{email, std::nullopt}, {});
    // Too narrow for the address, so the label is shortened while titleText() still returns the
    // whole of it.
    tile.resize(220, 64);
    tile.show();
    auto *label = tile.findChild<QLabel *>(QStringLiteral("account-tile-title"));
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->text().endsWith(QChar(0x2026))) << label->text().toStdString();
    EXPECT_FALSE(label->wordWrap());
    EXPECT_EQ(tile.titleText(), email);
    // Widening must bring the full address back, so the label has to be cut anew from the stored
    // address and not from its own shortened text.
    tile.resize(900, 64);
    EXPECT_EQ(label->text(), email);
}

void mouse(QWidget *widget, QEvent::Type type, QPoint at)
{
    // Qt reports the buttons still held after the event: none on a release, the left one
    // otherwise.
    QMouseEvent event(type, QPointF(at), widget->mapToGlobal(QPointF(at)), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

void key(QWidget *widget, int code)
{
    // Only the press is sent, with no release after it, so the tile has to act on the press
    // itself.
    QKeyEvent event(QEvent::KeyPress, code, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

TEST(AccountTile, ClickAndKeyboardReachTheHandler)
{
    int taps = 0;
    AccountTile tile(AccountInfo{QStringLiteral("reader@example.com"), std::nullopt}, [&] { ++taps; });
    tile.resize(360, 64);
    tile.show();
    mouse(&tile, QEvent::MouseButtonPress, QPoint(100, 30));
    mouse(&tile, QEvent::MouseButtonRelease, QPoint(100, 30));
    EXPECT_EQ(taps, 1);
    // A press that leaves the tile before the release is no tap.
    mouse(&tile, QEvent::MouseButtonPress, QPoint(100, 30));
    // x = 500 lies outside the 360 wide tile.
    mouse(&tile, QEvent::MouseButtonRelease, QPoint(500, 30));
    EXPECT_EQ(taps, 1);
    // Return and Space count one tap each, which takes the total from 1 to 3.
    key(&tile, Qt::Key_Return);
    key(&tile, Qt::Key_Space);
    EXPECT_EQ(taps, 3);
}

} // namespace
} // namespace vx
