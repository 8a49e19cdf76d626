/*
 * Offers once to put a launcher on the desktop, and provides a tile that writes one on request;
 * both wait in coroutines for the host's answer. The offer goes from the settings flag to a
 * question to the host and then to a floating notice, whose action starts a second coroutine that
 * reports the result in another notice. The tile keeps the last known answer and whether a request
 * is running, and render() turns both into what it shows. Widgets can go while a coroutine is
 * suspended, so those that touch one afterwards hold a QPointer and test it first.
 */
#include "src/ui/shell/desktop_shortcut_offer.h"

#include "base/spawn.h"
#include "src/i18n/ui_text.h"
#include "src/store/app_settings.h"
#include "src/ui/kit/busy_focus.h"
#include "src/ui/kit/desktop_window.h"
#include "src/ui/kit/theme.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QStyleOption>
#include <QVBoxLayout>

#include <algorithm>

namespace vx {

NoticeMargins desktopShortcutNoticeMargins(int width, int sidebarWidth)
{
    // Width 1000 beside a sidebar of 232 leaves 1000 - 232 - 32 = 736, which is 216 over the
    // maximum, so each side gets 108 more. The margins become 356 and 124, with 520 between them.
    // At 520 or less the side is 0 and the notice fills the content area up to the gaps.
    const int content = std::max(0, width - sidebarWidth - 2 * kShortcutNoticeGap);
    const int side = content > kShortcutNoticeMaxWidth ? (content - kShortcutNoticeMaxWidth) / 2 : 0;
    return {sidebarWidth + kShortcutNoticeGap + side, side + kShortcutNoticeGap, kShortcutNoticeGap};
}

namespace {

bool stillShown(const QPointer<QWidget> &view)
{
    return view && view->isVisible();
}

// The parameters are taken by value: the coroutine's frame keeps its own copies, so they outlast
// the lambda that spawned it.
QCoro::Task<void> createFromOffer(QPointer<Navigator> navigator, BinaryMessenger *messenger, NoticeMargins margins)
{
    const bool created = co_await createDesktopShortcut(*messenger);
    if (!navigator)
        co_return;
    FloatingNotice result;
    result.texts = [created] {
        return std::pair(created ? UiText::desktopShortcutCreated() : UiText::desktopShortcutFailed(), QString());
    };
    result.margins = margins;
    navigator->showFloatingNotice(std::move(result));
}

} // namespace

QCoro::Task<std::optional<NoticeHandle>> offerDesktopShortcut(QWidget *context, AppSettings &settings,
                                                              BinaryMessenger *messenger, int sidebarWidth)
{
    if (settings.desktopShortcutOffered() || !messenger)
        co_return std::nullopt;
    QPointer<QWidget> view = context;
    QPointer<AppSettings> settingsAlive = &settings;
    const std::optional<bool> exists = co_await desktopShortcutExists(*messenger);
    // All three exits leave the flag unset, so an offer cut short by a hidden view is tried again
    // later, just like one without an answer.
    if (!exists || !stillShown(view) || !settingsAlive)
        co_return std::nullopt;
    // The host answered: the offer counts as made, whatever follows.
    settings.markDesktopShortcutOffered();
    // The flag is already set here, so someone who has the launcher now and deletes it later gets
    // no offer.
    if (*exists)
        co_return std::nullopt;
    Navigator *navigator = Navigator::of(view);
    if (!navigator)
        co_return std::nullopt;
    const NoticeMargins margins = desktopShortcutNoticeMargins(navigator->width(), sidebarWidth);
    // It waits for the user, who may change the language meanwhile: it is named again then.
    FloatingNotice offer;
    offer.texts = [] { return std::pair(UiText::desktopShortcutOffer(), UiText::createAction()); };
    QPointer<Navigator> navigatorRef = navigator;
    // The notice outlives this coroutine, so the action captures copies and nothing from the frame
    // by reference. It reuses the margins, which puts the result where the offer stood.
    offer.action = [navigatorRef, messenger, margins] { spawn(createFromOffer(navigatorRef, messenger, margins)); };
    offer.margins = margins;
    offer.persistent = true;
    offer.closeIcon = true;
    offer.ms = kShortcutOfferNominalMs;
    co_return navigator->showFloatingNotice(std::move(offer));
}

QCoro::Task<std::optional<NoticeHandle>> offerDesktopShortcut(QWidget *context, const ShellServices &services,
                                                              int sidebarWidth)
{
    if (!services.settings)
        co_return std::nullopt;
    auto offer = offerDesktopShortcut(context, *services.settings, services.messenger, sidebarWidth);
    co_return co_await std::move(offer);
}

// _ask() comes last because its answer leads to render(), which writes to the labels created
// above. The render() before it gives the tile a subtitle for the time until then.
DesktopShortcutTile::DesktopShortcutTile(BinaryMessenger *messenger, QWidget *parent)
    : QWidget(parent), _messenger(messenger)
{
    setObjectName(QStringLiteral("vxDesktopShortcutTile"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(16);
    _icon = new QLabel(this);
    _icon->setFixedSize(24, 24);
    row->addWidget(_icon);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    _title = new QLabel(UiText::desktopShortcut(), this);
    _subtitle = new QLabel(this);
    _subtitle->setObjectName(QStringLiteral("vxTileSubtitle"));
    texts->addWidget(_title);
    texts->addWidget(_subtitle);
    row->addLayout(texts, 1);
    setAccessibleName(UiText::desktopShortcut());
    render();
    spawn(_ask());
}

QString DesktopShortcutTile::subtitle() const
{
    // No answer yet reads the same as no launcher: the hint.
    return _exists.value_or(false) ? UiText::desktopShortcutExists() : UiText::desktopShortcutHint();
}

namespace {

// A screen on a stand, drawn so it needs no icon font.
QPixmap desktopIcon(const QColor &color, qreal ratio)
{
    // The bitmap has physical pixels, 48 by 48 at a ratio of 2, while the drawing below keeps to
    // 24 by 24 logical units.
    QPixmap pixmap(QSize(24, 24) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawRoundedRect(QRectF(3, 4, 18, 12), 2, 2);
    painter.drawLine(QPointF(12, 16), QPointF(12, 20));
    painter.drawLine(QPointF(8, 20.5), QPointF(16, 20.5));
    return pixmap;
}

} // namespace

// The colours are baked into the style sheet and the pixmap here, so a palette change has to run
// this again.
void DesktopShortcutTile::render()
{
    _subtitle->setText(subtitle());
    const ThemeRoles &t = currentTheme().roles();
    _subtitle->setStyleSheet(QStringLiteral("color: %1;").arg(t.onSurfaceVariant.name()));
    _icon->setPixmap(desktopIcon(t.onSurfaceVariant, devicePixelRatioF()));
    setEnabled(!_busy);
}

QCoro::Task<void> DesktopShortcutTile::_ask()
{
    if (!_messenger)
        co_return;
    QPointer<DesktopShortcutTile> self = this;
    const std::optional<bool> exists = co_await desktopShortcutExists(*_messenger);
    if (!self || !exists)
        co_return;
    _exists = exists;
    render();
}

void DesktopShortcutTile::activate()
{
    // Disabling the tile stops its input events but not a direct call, so a second request is
    // refused here.
    if (_busy)
        return;
    spawn(_create());
}

QCoro::Task<void> DesktopShortcutTile::_create()
{
    QPointer<DesktopShortcutTile> self = this;
    // The tile is disabled while the host works: a key pressed meanwhile must not land on the
    // control after it (Settings' close button), and the focus comes back to the tile.
    BusyFocus focus(this);
    _busy = true;
    render();
    // Without a messenger this stays false and the user is told that it failed.
    bool created = false;
    if (_messenger)
        created = co_await createDesktopShortcut(*_messenger);
    if (!self)
        co_return;
    _busy = false;
    // A failure leaves `_exists` as it was: a launcher known from before still counts.
    if (created)
        _exists = true;
    // The tile must be enabled again before the focus is released to it, since a disabled widget
    // can't take the focus.
    render();
    focus.release();
    if (Navigator *navigator = Navigator::of(this))
        navigator->showNotice(created ? UiText::desktopShortcutCreated() : UiText::desktopShortcutFailed());
}

void DesktopShortcutTile::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        activate();
}

void DesktopShortcutTile::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)
        activate();
    else
        QWidget::keyPressEvent(event);
}

void DesktopShortcutTile::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        render();
}

void DesktopShortcutTile::paintEvent(QPaintEvent *)
{
    if (!underMouse() && !hasFocus())
        return;
    QPainter painter(this);
    QColor hover = currentTheme().roles().onSurface;
    hover.setAlpha(hasFocus() ? 30 : 18);
    painter.fillRect(rect(), hover);
}

} // namespace vx
