/*
 * Draws the player's signs as vector shapes on a 24-unit grid and puts a blurred shadow under
 * them. paintControlIcon is the base: shadowImage calls it in black to get a mask, blurs that and
 * keeps the result in a static cache, and paintShadowedControlIcon draws the cached image and then
 * calls paintControlIcon again in white. ControlButton's paintEvent adds mirroring and the hover
 * highlight before it hands over to that pair. The shapes are given in grid units and multiplied
 * by u, so one set of numbers serves different sizes.
 */
#include "src/ui/player/control_icons.h"

#include "src/captions/caption_plate.h"
#include "src/ui/kit/focus_ring.h"
#include "src/ui/player/icon_grid.h"
#include "src/ui/player/status_icons.h"

#include <QFont>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace vx {

namespace {

// The shadow: dark, soft, a little below the sign, as over the rest of the picture's surfaces.
constexpr double kShadowSigmaUnits = 1.2; // in grid units of 24
constexpr double kShadowDropUnits = 0.6;
constexpr int kShadowAlpha = 150; // of 255, at the darkest

// A circular arrow around "10", open near the top, turning clockwise (forward) or
// counter-clockwise (back); the forward sign is the back sign mirrored.
void tenSeconds(QPainter &p, double u, bool forward, const QColor &color)
{
    constexpr double cx = 12, cy = 12.5, r = 8.5, endDeg = 100;
    p.save();
    // Mirrors about the box's middle: after the two calls x lands at 24u - x, so the arrow head
    // near x = 10.5 ends up near 13.5 and points left.
    if (!forward) {
        p.translate(24 * u, 0);
        p.scale(-1, 1);
    }
    // From the arrow's end at 100° round the left, bottom and right to 40°: the gap is upper right.
    p.drawArc(QRectF((cx - r) * u, (cy - r) * u, 2 * r * u, 2 * r * u), int(endDeg * 16), 300 * 16);
    // The sine is subtracted because Qt measures arc angles upwards while y grows downwards. With
    // these constants the arc ends near (10.5, 4.1), and the head's point goes 3 units to the
    // right of that, which makes the arrow run clockwise.
    const double tipX = cx + r * std::cos(endDeg * M_PI / 180), tipY = cy - r * std::sin(endDeg * M_PI / 180);
    QPainterPath head;
    head.moveTo((tipX + 3) * u, tipY * u);
    head.lineTo((tipX - 0.5) * u, (tipY - 3) * u);
    head.lineTo((tipX - 0.5) * u, (tipY + 3) * u);
    head.closeSubpath();
    p.setBrush(color);
    p.setPen(Qt::NoPen);
    p.drawPath(head);
    // Drops the mirroring before the digits are drawn; otherwise the back sign would show a
    // reversed "10".
    p.restore();
    QFont font;
    font.setPixelSize(std::max(1, int(std::lround(7.5 * u))));
    font.setBold(true);
    p.save();
    p.setFont(font);
    p.setPen(color);
    p.drawText(QRectF((cx - 6) * u, (cy - 5) * u, 12 * u, 10 * u), Qt::AlignCenter, QStringLiteral("10"));
    p.restore();
}

void corners(QPainter &p, double u, bool inward)
{
    // Four corner brackets, pointing out of the frame (enter) or into it (exit).
    const double a = 4 * u, b = 20 * u, l = 5 * u;
    // sx and sy are the directions from the corner towards the frame's middle. For the top left
    // corner, enter puts the bend at (4, 4) with arms to (4, 9) and (9, 4); exit keeps those arm
    // ends and moves the bend to (9, 9).
    auto bracket = [&](double x, double y, double sx, double sy) {
        QPainterPath path;
        if (!inward) {
            path.moveTo(x, y + sy * l);
            path.lineTo(x, y);
            path.lineTo(x + sx * l, y);
        } else {
            const double cx = x + sx * l, cy = y + sy * l;
            path.moveTo(x, cy);
            path.lineTo(cx, cy);
            path.lineTo(cx, y);
        }
        p.drawPath(path);
    };
    bracket(a, a, 1, 1);
    bracket(b, a, -1, 1);
    bracket(a, b, 1, -1);
    bracket(b, b, -1, -1);
}

// The icon, the side in device pixels and the pixel ratio × 100, packed.
using ShadowKey = quint64;

QImage shadowImage(ControlIcon icon, double side, double dpr)
{
    static QHash<ShadowKey, QImage> cache;
    const int devSide = int(std::ceil(side * dpr));
    // Icon from bit 40, side in bits 20 to 39, ratio in the low 20 bits. The fields stay apart
    // only while the side and the ratio × 100 are below 2^20.
    const ShadowKey key = (quint64(icon) << 40) | (quint64(devSide) << 20) | quint64(std::lround(dpr * 100));
    if (const auto found = cache.constFind(key); found != cache.constEnd())
        return *found;
    // A blur reaches about three sigma, so the margin leaves room for it to fade out before the
    // image's edge. For a side of 36 pixels sigma is 1.8, the margin 6 + 1 = 7 and the mask 50
    // pixels wide.
    const double sigma = kShadowSigmaUnits * devSide / 24.0;
    const int margin = int(std::ceil(3 * sigma)) + 1;
    QImage alpha(devSide + 2 * margin, devSide + 2 * margin, QImage::Format_Alpha8);
    alpha.fill(0);
    {
        // The inner block ends the painter before the mask is read. The mask has no pixel ratio
        // set, so the box is in device pixels.
        QPainter p(&alpha);
        paintControlIcon(p, QRectF(margin, margin, devSide, devSide), icon, Qt::black);
    }
    const QImage soft = blurredAlpha(alpha, sigma);
    QImage shadow(soft.size(), QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < soft.height(); ++y) {
        // The colour stays black and only alpha varies, so the premultiplied value needs no
        // further scaling. Full coverage of 255 becomes 150, and 128 becomes 75.
        const uchar *in = soft.constScanLine(y);
        auto *out = reinterpret_cast<QRgb *>(shadow.scanLine(y));
        for (int x = 0; x < soft.width(); ++x)
            out[x] = qRgba(0, 0, 0, in[x] * kShadowAlpha / 255);
    }
    shadow.setDevicePixelRatio(dpr);
    if (cache.size() > 256)
        cache.clear(); // a handful of signs at two scales; this never fills in practice
    cache.insert(key, shadow);
    return shadow;
}

} // namespace

void paintControlIcon(QPainter &p, const QRectF &box, ControlIcon icon, const QColor &color)
{
    const double u = beginIconGrid(p, box, color);
    p.setRenderHint(QPainter::TextAntialiasing);
    QPen pen = p.pen();
    switch (icon) {
    case ControlIcon::play: {
        QPainterPath tri;
        tri.moveTo(7 * u, 4.5 * u);
        tri.lineTo(19.5 * u, 12 * u);
        tri.lineTo(7 * u, 19.5 * u);
        tri.closeSubpath();
        p.setBrush(color);
        p.drawPath(tri);
        break;
    }
    case ControlIcon::pause:
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawRoundedRect(QRectF(6 * u, 4.5 * u, 4 * u, 15 * u), u, u);
        p.drawRoundedRect(QRectF(14 * u, 4.5 * u, 4 * u, 15 * u), u, u);
        break;
    case ControlIcon::replay10:
    case ControlIcon::forward10:
        // Replaces the grid's stroke width with one that never falls below 1: at u = 0.5, 1.8u
        // would be 0.9.
        pen.setWidthF(std::max(1.0, 1.8 * u));
        p.setPen(pen);
        tenSeconds(p, u, icon == ControlIcon::forward10, color);
        break;
    case ControlIcon::volume:
        p.setBrush(color);
        paintSpeakerBody(p, u);
        p.setBrush(Qt::NoBrush);
        paintSoundWaves(p, u);
        break;
    case ControlIcon::muted:
        p.setBrush(color);
        paintSpeakerBody(p, u);
        p.setBrush(Qt::NoBrush);
        paintMutedCross(p, u);
        break;
    case ControlIcon::captions:
    case ControlIcon::captionsOff:
        p.drawRoundedRect(QRectF(2.5 * u, 5 * u, 19 * u, 14 * u), 2.5 * u, 2.5 * u);
        p.drawLine(QPointF(6 * u, 11 * u), QPointF(10 * u, 11 * u));
        p.drawLine(QPointF(12.5 * u, 11 * u), QPointF(18 * u, 11 * u));
        p.drawLine(QPointF(6 * u, 15 * u), QPointF(14 * u, 15 * u));
        p.drawLine(QPointF(16.5 * u, 15 * u), QPointF(18 * u, 15 * u));
        if (icon == ControlIcon::captionsOff)
            p.drawLine(QPointF(3 * u, 3 * u), QPointF(21 * u, 21 * u));
        break;
    case ControlIcon::sidePanel:
    case ControlIcon::sidePanelOpen:
        p.drawRoundedRect(QRectF(3 * u, 4.5 * u, 18 * u, 15 * u), 2 * u, 2 * u);
        if (icon == ControlIcon::sidePanelOpen) {
            p.setBrush(color);
            p.drawRoundedRect(QRectF(14 * u, 4.5 * u, 7 * u, 15 * u), 2 * u, 2 * u);
        } else {
            p.drawLine(QPointF(14 * u, 5 * u), QPointF(14 * u, 19 * u));
        }
        break;
    case ControlIcon::enterFullscreen:
        corners(p, u, false);
        break;
    case ControlIcon::exitFullscreen:
        corners(p, u, true);
        break;
    case ControlIcon::back:
        p.drawLine(QPointF(19.5 * u, 12 * u), QPointF(5 * u, 12 * u));
        p.drawLine(QPointF(5 * u, 12 * u), QPointF(11 * u, 6 * u));
        p.drawLine(QPointF(5 * u, 12 * u), QPointF(11 * u, 18 * u));
        break;
    case ControlIcon::more:
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        for (const double y : {5.5, 12.0, 18.5})
            p.drawEllipse(QPointF(12 * u, y * u), 2 * u, 2 * u);
        break;
    case ControlIcon::check:
        p.drawLine(QPointF(5 * u, 12.5 * u), QPointF(10 * u, 17.5 * u));
        p.drawLine(QPointF(10 * u, 17.5 * u), QPointF(19.5 * u, 7 * u));
        break;
    }
    // Pairs with a save in beginIconGrid, as this function makes none itself; a case must
    // therefore break to here and not return.
    p.restore();
}

void paintShadowedControlIcon(QPainter &p, const QRectF &box, ControlIcon icon)
{
    const double side = std::min(box.width(), box.height());
    const double dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    const QImage shadow = shadowImage(icon, side, dpr);
    // The shadow is wider than the sign by its blur margins, so it is centred on the box, not laid
    // at its corner. An image of 50 pixels at a ratio of 1.5 takes 33.3 logical units.
    const double logical = shadow.width() / dpr;
    const QPointF centre = box.center() + QPointF(0, kShadowDropUnits * side / 24.0);
    p.drawImage(QPointF(centre.x() - logical / 2, centre.y() - logical / 2), shadow);
    paintControlIcon(p, box, icon, Qt::white);
}

void paintShadowedText(QPainter &p, const QRectF &box, int flags, const QString &text)
{
    p.save();
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setPen(QColor(0, 0, 0, 140));
    p.drawText(box.translated(0, 1), flags, text);
    p.setPen(Qt::white);
    p.drawText(box, flags, text);
    p.restore();
}

void paintHoverHighlight(QPainter &p, const QRectF &box, double radius)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 36));
    p.drawRoundedRect(box, radius, radius);
    p.restore();
}

ControlButton::ControlButton(ControlIcon icon, int size, QWidget *parent)
    : QAbstractButton(parent), _icon(icon), _size(size)
{
    setCursor(Qt::PointingHandCursor);
    // Tab reaches it; a click leaves the keys with the player.
    setFocusPolicy(Qt::TabFocus);
    // The ring follows the round hover highlight.
    setFocusShape(this, 999);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ControlButton::setIcon(ControlIcon icon)
{
    if (icon == _icon)
        return;
    _icon = icon;
    update();
}

void ControlButton::setScale(double scale)
{
    if (scale == _scale)
        return;
    _scale = scale;
    // The size policy is fixed, so the layout follows sizeHint alone and has to be told that it
    // changed; setIcon needs only a repaint because the hint does not depend on the icon.
    updateGeometry();
    update();
}

QSize ControlButton::sizeHint() const
{
    // The sign with a ring of 8 pixels around it to aim at.
    const int side = int(std::lround((_size + 16) * _scale));
    return {side, side};
}

bool controlIconFollowsReading(ControlIcon icon)
{
    return icon == ControlIcon::back || icon == ControlIcon::sidePanel || icon == ControlIcon::sidePanelOpen;
}

void ControlButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QRectF area(rect());
    if (isRightToLeft() && controlIconFollowsReading(_icon)) {
        // Flips the drawing about the button's middle: x lands at twice the centre minus x, so in
        // a button 40 wide 10 becomes 30.
        p.translate(2 * area.center().x(), 0);
        p.scale(-1, 1);
    }
    // isDown also covers a press from the keyboard, when the pointer may be elsewhere.
    if (_hover || isDown()) {
        const double d = std::min(area.width(), area.height());
        paintHoverHighlight(p, QRectF(area.center().x() - d / 2, area.center().y() - d / 2, d, d), d / 2);
    }
    const double side = iconSide();
    paintShadowedControlIcon(p, QRectF(area.center().x() - side / 2, area.center().y() - side / 2, side, side), _icon);
}

void ControlButton::enterEvent(QEnterEvent *event)
{
    _hover = true;
    update();
    QAbstractButton::enterEvent(event);
}

void ControlButton::leaveEvent(QEvent *event)
{
    _hover = false;
    update();
    QAbstractButton::leaveEvent(event);
}

} // namespace vx
