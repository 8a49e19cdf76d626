// The grid the player's signs are drawn on. Thread contract: UI thread only.
#pragma once

#include <QPainter>
#include <QPen>
#include <QRectF>

#include <algorithm>

namespace vx {

// Saves the painter (the caller restores it) and sets it up for a sign drawn on a 24-unit grid
// centred in `box`, with a round pen of two units and no fill; gives the unit.
inline double beginIconGrid(QPainter &p, const QRectF &box, const QColor &color)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const double side = std::min(box.width(), box.height());
    p.translate(box.center().x() - side / 2, box.center().y() - side / 2);
    const double u = side / 24.0;
    p.setPen(QPen(color, std::max(1.0, 2.0 * u), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    return u;
}

} // namespace vx
