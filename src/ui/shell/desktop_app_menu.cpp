#include "src/ui/shell/desktop_app_menu.h"

#include "base/spawn.h"
#include "src/i18n/tr.h"
#include "src/ui/kit/focus_ring.h"
#include "src/ui/kit/theme.h"
#include "src/ui/player/desktop_shortcuts.h"
#include "src/ui/shell/desktop_about.h"
#include "src/ui/shell/release_gate.h"
#include "src/ui/shell/settings_page.h"
#include "src/ui/shell/shell_icons.h"
#include "src/ui/shell/shell_open.h"

#include <QCursor>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QToolButton>

namespace vx {

DesktopAppMenu::DesktopAppMenu(ShellServices services, std::function<void()> onOpen, QWidget *parent)
    : QWidget(parent), _services(std::move(services)), _onOpen(std::move(onOpen))
{
    setObjectName(QStringLiteral("vxAppMenu"));
    setFixedHeight(kAppMenuHeight);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(8, 4, 8, 4);
    _button = new QToolButton(this);
    _button->setObjectName(QStringLiteral("vxAppMenuButton"));
    _button->setText(QStringLiteral("Veltrano ▾"));
    _button->setAutoRaise(true);
    _button->setPopupMode(QToolButton::InstantPopup);
    _button->setCursor(Qt::PointingHandCursor);
    // The label carries its own arrow.
    _button->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    // Drawn as a drop-down, it answers the keys of one: Up and Down open its menu, the arrows
    // across leave the ring on it. A plain button hands the focus on at an arrow, over a video to
    // the player's own controls, where the arrows that followed set the volume.
    _button->setProperty(kDropDownButtonProperty, true);
    QFont font = _button->font();
    font.setPixelSize(14);
    font.setWeight(QFont::DemiBold);
    _button->setFont(font);
    _menu = new QMenu(this);
    _button->setMenu(_menu);
    connect(_menu, &QMenu::aboutToShow, this, &DesktopAppMenu::fillMenu);
    // The menu held the pointer while it was open: the button never hears that the pointer left
    // it, and would stay drawn as hovered until the pointer passes over it again.
    connect(_menu, &QMenu::aboutToHide, this, [this] {
        QTimer::singleShot(0, _button, [button = _button] {
            if (!button->rect().contains(button->mapFromGlobal(QCursor::pos()))) {
                button->setAttribute(Qt::WA_UnderMouse, false);
                button->update();
            }
        });
    });
    row->addWidget(_button);
    row->addStretch(1);
    fillMenu();
}

void DesktopAppMenu::setOnLibrary(std::function<void()> onLibrary)
{
    _onLibrary = std::move(onLibrary);
    fillMenu();
}

void DesktopAppMenu::fillMenu()
{
    _menu->clear();
    const ThemeRoles &t = currentTheme().roles();
    const QColor ink = t.onSurface;
    _menu->setStyleSheet(
        QStringLiteral("QMenu { background: %1; border: 1px solid %2; padding: 6px; }"
                       "QMenu::item { color: %3; padding: 7px 28px 7px 10px; border-radius: 6px; }"
                       "QMenu::item:selected { background: %4; }"
                       "QMenu::icon { padding-left: 8px; }"
                       "QMenu::separator { height: 1px; background: %2; margin: 5px 6px; }")
            .arg(t.surfaceContainerHigh.name(), t.outline.name(), t.onSurface.name(),
                 t.surfaceContainerHighest.name()));
    // Actions run from the event loop: an entry may replace the content this menu stands over.
    QPointer<DesktopAppMenu> self(this);
    const auto later = [self](std::function<void(DesktopAppMenu &)> action) {
        return [self, action = std::move(action)] {
            QMetaObject::invokeMethod(
                self.data(),
                [self, action] {
                    if (self)
                        action(*self);
                },
                Qt::QueuedConnection);
        };
    };
    QAction *open = _menu->addAction(shellIcon(ShellIcon::folder, ink), vx::tr(u"打开本地视频"));
    open->setObjectName(QStringLiteral("vxMenuOpen"));
    connect(open, &QAction::triggered, this, later([](DesktopAppMenu &m) {
                if (m._onOpen)
                    m._onOpen();
            }));
    if (_onLibrary) {
        QAction *library = _menu->addAction(vx::tr(u"媒体库"));
        library->setObjectName(QStringLiteral("vxMenuLibrary"));
        connect(library, &QAction::triggered, this, later([](DesktopAppMenu &m) {
                    if (m._onLibrary)
                        m._onLibrary();
                }));
    }
    _menu->addSeparator();
    QAction *settings = _menu->addAction(vx::tr(u"设置"));
    settings->setObjectName(QStringLiteral("vxMenuSettings"));
    connect(settings, &QAction::triggered, this,
            later([](DesktopAppMenu &m) { spawn(showDesktopSettings(&m, m._services)); }));
    QAction *account = _menu->addAction(vx::tr(u"账户"));
    account->setObjectName(QStringLiteral("vxMenuAccount"));
    connect(account, &QAction::triggered, this,
            later([](DesktopAppMenu &m) { openDesktopAccount(&m, m._services); }));
    // The "?" at the end is the key that opens the same dialog over the player.
    QAction *shortcuts = _menu->addAction(vx::tr(u"快捷键") + QStringLiteral("\t?"));
    shortcuts->setObjectName(QStringLiteral("vxMenuShortcuts"));
    connect(shortcuts, &QAction::triggered, this, later([](DesktopAppMenu &m) { showDesktopShortcuts(&m); }));
    QAction *update = _menu->addAction(vx::tr(u"检查更新"));
    update->setObjectName(QStringLiteral("vxMenuUpdate"));
    connect(update, &QAction::triggered, this,
            later([](DesktopAppMenu &m) { spawn(checkForUpdate(&m, m._services)); }));
    QAction *about = _menu->addAction(vx::tr(u"关于") + QStringLiteral(" Veltrano"));
    about->setObjectName(QStringLiteral("vxMenuAbout"));
    connect(about, &QAction::triggered, this,
            later([](DesktopAppMenu &m) { spawn(showDesktopAbout(&m, m._services)); }));
    QAction *support = _menu->addAction(vx::tr(u"联系支持"));
    support->setObjectName(QStringLiteral("vxMenuSupport"));
    connect(support, &QAction::triggered, this,
            later([](DesktopAppMenu &m) { sendDesktopFeedback(m._services); }));
}

void DesktopAppMenu::paintEvent(QPaintEvent *)
{
    const ThemeRoles &t = currentTheme().roles();
    QPainter painter(this);
    painter.fillRect(rect(), t.titleBarBackground());
    painter.setPen(t.outlineVariant);
    painter.drawLine(0, height() - 1, width(), height() - 1);
}

} // namespace vx
