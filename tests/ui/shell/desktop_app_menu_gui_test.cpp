// The menu bar's button on a real display: the open menu holds the pointer, so once it closes
// with the pointer elsewhere the button must not be left drawn as hovered.
#include "src/ui/kit/theme.h"
#include "src/ui/shell/desktop_app_menu.h"
#include "tests/support/run_task.h"

#include <QCursor>
#include <QMenu>
#include <QToolButton>

#include <gtest/gtest.h>

namespace vx {
namespace {

using test::waitUntil;

TEST(DesktopAppMenuGuiTest, TheButtonIsNotLeftHoveredWhenTheMenuCloses)
{
    applyTheme(brandTheme(Brightness::dark));
    DesktopAppMenu bar(ShellServices{}, [] {});
    bar.resize(600, kAppMenuHeight);
    bar.show();
    ASSERT_TRUE(waitUntil([&] { return bar.isVisible() && bar.button()->isVisible(); }));
    QToolButton *button = bar.button();
    QCursor::setPos(button->mapToGlobal(QPoint(button->width() + 300, button->height() + 300)));
    // As the pointer leaves it for the menu below.
    button->setAttribute(Qt::WA_UnderMouse, true);
    bar.menu()->popup(button->mapToGlobal(QPoint(0, button->height())));
    ASSERT_TRUE(waitUntil([&] { return bar.menu()->isVisible(); }));
    bar.menu()->hide();
    EXPECT_TRUE(waitUntil([&] { return !button->underMouse(); }));
}

} // namespace
} // namespace vx
