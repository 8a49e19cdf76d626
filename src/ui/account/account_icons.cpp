/*
 * Paints each icon with QPainter from fractions of the widget's width, so one set of coordinates
 * serves every size. The colour is settled at paint time, from the one set or else from the theme,
 * which is why a theme change needs no more than a repaint.
 */
#include "src/ui/account/account_icons.h"

#include "src/ui/kit/theme.h"

#include <QPainter>
#include <QPainterPath>

namespace vx {

AccountIcon::AccountIcon(Shape shape, int size, QWidget *parent) : QWidget(parent), _shape(shape)
{
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(&currentTheme(), &ChangeNotifier::changed, this, qOverload<>(&QWidget::update));
}

void AccountIcon::setColor(std::optional<QColor> color)
{
    _color = std::move(color);
    update();
}

void AccountIcon::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor color = _color.value_or(currentTheme().roles().onSurfaceVariant);
    const qreal s = width();
    // The stroke is a twelfth of the size but at least 1.5: size 24 gives 2, while size 16 would
    // give 1.33 and is raised.
    QPen pen(color, std::max<qreal>(1.5, s / 12.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    switch (_shape) {
    case Shape::person: {
        // The person is filled, so the pen goes off; its stroke would widen both shapes by half
        // the pen width.
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawEllipse(QRectF(s * 0.32, s * 0.10, s * 0.36, s * 0.36));
        QPainterPath body;
        body.moveTo(s * 0.12, s * 0.92);
        body.cubicTo(s * 0.12, s * 0.56, s * 0.88, s * 0.56, s * 0.88, s * 0.92);
        body.closeSubpath();
        painter.drawPath(body);
        break;
    }
    case Shape::wifiOff: {
        const QPointF centre(s * 0.5, s * 0.84);
        for (qreal r : {s * 0.70, s * 0.48, s * 0.26}) {
            // Angles are in sixteenths of a degree: from 45 degrees over 90 more, a quarter circle
            // centred on straight up. At size 20 the outer radius is 14, but the arc reaches only
            // 9.9 to either side of the centre at 10, so it stays inside the widget.
            painter.drawArc(QRectF(centre.x() - r, centre.y() - r, 2 * r, 2 * r), 45 * 16, 90 * 16);
        }
        painter.setBrush(color);
        painter.drawEllipse(centre, s * 0.05, s * 0.05);
        painter.drawLine(QPointF(s * 0.12, s * 0.12), QPointF(s * 0.88, s * 0.88));
        break;
    }
    case Shape::chevron:
        painter.drawPolyline(QPolygonF{QPointF(s * 0.38, s * 0.22), QPointF(s * 0.64, s * 0.5),
                                       QPointF(s * 0.38, s * 0.78)});
        break;
    case Shape::external:
        painter.drawPolyline(QPolygonF{QPointF(s * 0.46, s * 0.18), QPointF(s * 0.18, s * 0.18),
                                       QPointF(s * 0.18, s * 0.82), QPointF(s * 0.82, s * 0.82),
                                       QPointF(s * 0.82, s * 0.54)});
        painter.drawLine(QPointF(s * 0.46, s * 0.54), QPointF(s * 0.84, s * 0.16));
        painter.drawPolyline(QPolygonF{QPointF(s * 0.58, s * 0.16), QPointF(s * 0.84, s * 0.16),
                                       QPointF(s * 0.84, s * 0.42)});
        break;
    }
}

} // namespace vx
