/*
 * Takes one status line through its states in turn: hidden at first, then text with an action, the
 * action alone, text alone, and hidden again.
 */
#include "src/ui/kit/desktop_caption_status_line.h"

#include "src/ui/kit/theme.h"

#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

namespace vx {
namespace {

TEST(CaptionStatusLineTest, NothingWithoutTextOrActionElseTextAndButton)
{
    applyTheme(brandTheme(Brightness::dark));
    QWidget host;
    DesktopCaptionStatusLine line(&host);
    // A child of a hidden parent is never visible, so the host must be shown for the checks to
    // mean anything.
    host.show();
    EXPECT_FALSE(line.isVisible());

    int pressed = 0;
    line.setStatus(QStringLiteral("Translating 3/12"), true, QStringLiteral("Retry"), [&] { ++pressed; });
    EXPECT_TRUE(line.isVisible());
    EXPECT_TRUE(line.actionButton()->isVisible());
    // The true flag selects the error colour; false below returns to onSurface.
    EXPECT_EQ(line.label()->palette().color(QPalette::WindowText), brandTheme(Brightness::dark).error);
    line.actionButton()->click();
    EXPECT_EQ(pressed, 1);

    // An action alone keeps the line up, with the earlier text cleared.
    line.setStatus(std::nullopt, false, QStringLiteral("Turn on"), {});
    EXPECT_TRUE(line.isVisible());
    EXPECT_EQ(line.label()->text(), QString());
    EXPECT_EQ(line.label()->palette().color(QPalette::WindowText), brandTheme(Brightness::dark).onSurface);

    line.setStatus(QStringLiteral("Ready"), false, std::nullopt, {});
    EXPECT_FALSE(line.actionButton()->isVisible());
    line.setStatus(std::nullopt, false, std::nullopt, {});
    EXPECT_FALSE(line.isVisible());
}

} // namespace
} // namespace vx
