/*
 * Keeps a widget's drawing in a pixmap sized in device pixels, has the caller's function draw it
 * again when it no longer matches, and blends it onto the widget's painter.
 */
#include "src/ui/player/painted_face.h"

#include <QPainter>
#include <QWidget>

namespace vx {

void PaintedFace::paint(const QWidget &widget, QPainter &painter, const QString &key,
                        const std::function<void(QPainter &)> &draw)
{
    const qreal ratio = widget.devicePixelRatioF();
    // At ratio 1.5 a side of 33 becomes 49.5, rounded to 50.
    const QSize pixels = (QSizeF(widget.size()) * ratio).toSize();
    if (pixels.isEmpty())
        return;
    if (_face.isNull() || _face.size() != pixels || _face.devicePixelRatio() != ratio || _key != key) {
        _face = QPixmap(pixels);
        _face.setDevicePixelRatio(ratio);
        _face.fill(Qt::transparent);
        QPainter face(&_face);
        face.setFont(widget.font());
        draw(face);
        _key = key;
        ++_draws;
    }
    painter.drawPixmap(0, 0, _face);
}

} // namespace vx
