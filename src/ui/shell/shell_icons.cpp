/*
 * Draws each sign as strokes and fills in a 24 by 24 coordinate space that is moved and scaled
 * onto the caller's box. Painter state is saved on entry and restored at the end, so a case may
 * change pen or brush freely and the caller's painter comes back unchanged. Icons take the same
 * path: a transparent pixmap is painted through the same routine, then wrapped, so both forms
 * share one set of shapes.
 */
#include "src/ui/shell/shell_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace vx {

void paintShellIcon(QPainter &painter, const QRectF &box, ShellIcon icon, const QColor &color)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Moving comes before scaling, so the offset is still in the caller's units.
    painter.translate(box.topLeft());
    // The shorter side sets the scale: a 48 by 24 box gives a unit of 1, with the sign at the left
    // rather than centred.
    const qreal unit = std::min(box.width(), box.height()) / 24.0;
    painter.scale(unit, unit);
    QPen pen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    switch (icon) {
    case ShellIcon::folder: {
        QPainterPath path;
        path.moveTo(3, 7);
        path.lineTo(3, 18.5);
        path.quadTo(3, 20, 4.5, 20);
        path.lineTo(19.5, 20);
        path.quadTo(21, 20, 21, 18.5);
        path.lineTo(21, 9.5);
        path.quadTo(21, 8, 19.5, 8);
        path.lineTo(12, 8);
        path.lineTo(10, 5.5);
        path.lineTo(4.5, 5.5);
        path.quadTo(3, 5.5, 3, 7);
        painter.drawPath(path);
        break;
    }
    case ShellIcon::library:
        painter.drawRoundedRect(QRectF(3.5, 4, 7, 7), 1.5, 1.5);
        painter.drawRoundedRect(QRectF(13.5, 4, 7, 7), 1.5, 1.5);
        painter.drawRoundedRect(QRectF(3.5, 14, 7, 7), 1.5, 1.5);
        painter.drawRoundedRect(QRectF(13.5, 14, 7, 7), 1.5, 1.5);
        break;
    case ShellIcon::tasks:
        painter.drawLine(QPointF(9, 6.5), QPointF(20.5, 6.5));
        painter.drawLine(QPointF(9, 12), QPointF(20.5, 12));
        painter.drawLine(QPointF(9, 17.5), QPointF(20.5, 17.5));
        painter.setBrush(color);
        for (qreal y : {6.5, 12.0, 17.5})
            painter.drawEllipse(QPointF(4.8, y), 1.1, 1.1);
        break;
    case ShellIcon::account:
        painter.drawEllipse(QPointF(12, 8.5), 4, 4);
        // Qt counts arc angles in sixteenths of a degree, so this is the upper half of the
        // ellipse: shoulders rising from y 20 to 14.
        painter.drawArc(QRectF(4.5, 14, 15, 12), 0, 180 * 16);
        break;
    case ShellIcon::settings: {
        painter.drawEllipse(QPointF(12, 12), 3, 3);
        // Eight teeth around a ring.
        painter.drawEllipse(QPointF(12, 12), 6.5, 6.5);
        for (int i = 0; i < 8; ++i) {
            // Each tooth starts from the unrotated grid; without this pair the moves and turns
            // would add up from one pass to the next.
            painter.save();
            painter.translate(12, 12);
            painter.rotate(i * 45.0);
            painter.drawLine(QPointF(0, -6.8), QPointF(0, -9.2));
            painter.restore();
        }
        break;
    }
    case ShellIcon::upload:
        painter.drawLine(QPointF(12, 15), QPointF(12, 4));
        painter.drawLine(QPointF(7.5, 8.5), QPointF(12, 4));
        painter.drawLine(QPointF(16.5, 8.5), QPointF(12, 4));
        painter.drawLine(QPointF(4, 14), QPointF(4, 19));
        painter.drawLine(QPointF(4, 19), QPointF(20, 19));
        painter.drawLine(QPointF(20, 19), QPointF(20, 14));
        break;
    case ShellIcon::play:
    case ShellIcon::resume: {
        QPainterPath path;
        path.moveTo(8, 5);
        path.lineTo(19, 12);
        path.lineTo(8, 19);
        path.closeSubpath();
        painter.fillPath(path, color);
        break;
    }
    case ShellIcon::close:
        painter.drawLine(QPointF(6.5, 6.5), QPointF(17.5, 17.5));
        painter.drawLine(QPointF(17.5, 6.5), QPointF(6.5, 17.5));
        break;
    case ShellIcon::pause:
        // Without a pen the bars stay 3.5 units wide; a stroke would widen them to 5.3.
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawRoundedRect(QRectF(6.5, 5, 3.5, 14), 1, 1);
        painter.drawRoundedRect(QRectF(14, 5, 3.5, 14), 1, 1);
        break;
    }
    painter.restore();
}

QIcon shellIcon(ShellIcon icon, const QColor &color, int side)
{
    // Twice the pixels at a ratio of 2: side 24 gives a 48-pixel pixmap that is still painted in
    // coordinates 0 to 24.
    QPixmap pixmap(side * 2, side * 2);
    pixmap.setDevicePixelRatio(2);
    // A new pixmap's content is undefined until filled.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paintShellIcon(painter, QRectF(0, 0, side, side), icon, color);
    painter.end();
    return QIcon(pixmap);
}

} // namespace vx
