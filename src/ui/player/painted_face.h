// The look of a small control laid over the video, kept as a picture. Every frame of a playing
// video repaints whatever lies over it; drawing a control's antialiased shapes and text again
// each time costs more than the frame's own copy, while blending a ready picture costs next to
// nothing. The picture is drawn again only when the control's state (the key), size or device
// pixel ratio changes.
// Thread contract: UI thread only.
#pragma once

#include <QPixmap>
#include <QString>

#include <functional>

class QPainter;
class QWidget;

namespace vx {

class PaintedFace {
public:
    // Paints `widget`'s face with `painter`, first drawing it with `draw` (over transparency, in
    // the widget's own coordinates) when nothing current is kept for `key`.
    void paint(const QWidget &widget, QPainter &painter, const QString &key,
               const std::function<void(QPainter &)> &draw);
    // Forgets the picture (a change the key does not tell, such as the palette).
    void clear() { _face = QPixmap(); }
    // How many times the face was drawn (each time the picture was made again).
    int draws() const { return _draws; }

private:
    QPixmap _face;
    QString _key;
    int _draws = 0;
};

} // namespace vx
