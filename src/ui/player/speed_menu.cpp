#include "src/ui/player/speed_menu.h"

#include "base/number_format.h"
#include "src/i18n/tr.h"
#include "src/ui/kit/follow_language.h"
#include "src/ui/player/control_icons.h"

#include <QMenu>
#include <QPainter>
#include <QPixmap>

#include <cmath>

namespace vx {

namespace {

constexpr int kSpeedTextPx = 13;
constexpr int kCheckSide = 18;
constexpr int kSpeedPadX = 10;
constexpr int kMenuMinWidth = 150;

QIcon checkIcon(bool checked)
{
    // Every item carries an icon of the same size, so the labels line up whether checked or not.
    QPixmap pixmap(kCheckSide * 2, kCheckSide * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    if (checked) {
        QPainter p(&pixmap);
        paintControlIcon(p, QRectF(0, 0, kCheckSide, kCheckSide), ControlIcon::check, Qt::white);
    }
    QIcon icon;
    // The same picture in every mode: the highlighted item must not dim or tint it.
    for (const QIcon::Mode mode : {QIcon::Normal, QIcon::Active, QIcon::Selected, QIcon::Disabled})
        icon.addPixmap(pixmap, mode);
    return icon;
}

} // namespace

QString rateLabel(double rate)
{
    QString text = formatNumber(rate);
    if (!text.contains(u'.'))
        text += QStringLiteral(".0");
    return text + u'x';
}

QString speedOption(double rate)
{
    return formatNumber(rate);
}

QMenu *newControlsMenu(QWidget *parent)
{
    auto *menu = new QMenu(parent);
    // Rounded corners need a see-through window around them.
    menu->setWindowFlags(menu->windowFlags() | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    menu->setAttribute(Qt::WA_TranslucentBackground);
    // The least width as the widget's own, not the style sheet's: the menu widens its items to
    // the widget's minimum, so the highlight spans the menu; a style-sheet minimum widens only
    // the frame.
    menu->setMinimumWidth(kMenuMinWidth);
    menu->setStyleSheet(QStringLiteral("QMenu { background: #f2202124; color: #ffffff; border: 1px solid #2effffff;"
                                       " border-radius: 10px; padding: 6px 0px; font-size: 14px; }"
                                       "QMenu::item { min-height: %1px; max-height: %1px; padding: 0px 28px 0px 14px;"
                                       " background: transparent; }"
                                       "QMenu::item:selected { background: #24ffffff; }"
                                       "QMenu::icon { padding-left: 14px; }")
                            .arg(kMenuItemHeight));
    return menu;
}

SpeedMenuButton::SpeedMenuButton(std::function<void(double)> choose, QWidget *parent)
    : QAbstractButton(parent), _choose(std::move(choose)), _menu(newControlsMenu(this))
{
    setCursor(Qt::PointingHandCursor);
    // Tab reaches it; a click leaves the keys with the player.
    setFocusPolicy(Qt::TabFocus);
    followLanguage(this, [this] {
        setToolTip(vx::tr(u"播放速度"));
        setAccessibleName(vx::tr(u"播放速度"));
    });
    for (const double rate : kPlaybackRates) {
        QAction *action = _menu->addAction(rateLabel(rate));
        action->setData(rate);
        connect(action, &QAction::triggered, this, [this, rate] {
            if (_choose)
                _choose(rate);
        });
    }
    connect(this, &QAbstractButton::clicked, this, &SpeedMenuButton::openMenu);
    refreshMenu();
}

void SpeedMenuButton::setRate(double rate)
{
    if (rate == _rate)
        return;
    _rate = rate;
    refreshMenu();
    updateGeometry();
    update();
}

void SpeedMenuButton::setScale(double scale)
{
    if (scale == _scale)
        return;
    _scale = scale;
    updateGeometry();
    update();
}

void SpeedMenuButton::refreshMenu()
{
    setText(rateLabel(_rate));
    for (QAction *action : _menu->actions()) {
        const bool current = action->data().toDouble() == _rate;
        action->setIcon(checkIcon(current));
        action->setProperty("vxCurrent", current);
    }
}

void SpeedMenuButton::openMenu()
{
    QAction *current = nullptr;
    for (QAction *action : _menu->actions()) {
        if (action->property("vxCurrent").toBool())
            current = action;
    }
    _menu->setActiveAction(current);
    // The menu opens above the button: the button sits at the bottom of the picture.
    const QSize size = _menu->sizeHint();
    const QPoint at = mapToGlobal(QPoint(width() / 2 - size.width() / 2, -size.height() - 4));
    _menu->popup(at);
}

QFont SpeedMenuButton::labelFont() const
{
    QFont font = this->font();
    font.setPixelSize(int(std::lround(kSpeedTextPx * _scale)));
    font.setWeight(QFont::DemiBold);
    return font;
}

QSize SpeedMenuButton::sizeHint() const
{
    const QFontMetrics metrics(labelFont());
    // Wide enough for the widest label, so the row does not shift when the rate changes.
    const int text = metrics.horizontalAdvance(rateLabel(0.75));
    return {text + int(std::lround(2 * kSpeedPadX * _scale)), int(std::lround(40 * _scale))};
}

void SpeedMenuButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    if (_hover || isDown())
        paintHoverHighlight(p, QRectF(rect()).adjusted(0, 4 * _scale, 0, -4 * _scale), 8 * _scale);
    p.setFont(labelFont());
    paintShadowedText(p, QRectF(rect()), Qt::AlignCenter | Qt::TextSingleLine, text());
}

void SpeedMenuButton::enterEvent(QEnterEvent *event)
{
    _hover = true;
    update();
    QAbstractButton::enterEvent(event);
}

void SpeedMenuButton::leaveEvent(QEvent *event)
{
    _hover = false;
    update();
    QAbstractButton::leaveEvent(event);
}

} // namespace vx
