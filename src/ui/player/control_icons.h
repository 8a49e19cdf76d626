// The signs of the player's controls, drawn with the painter on a 24-unit grid so that they look
// the same on every machine (no icon theme is assumed): white over the picture, with a soft dark
// shadow that keeps them readable over a bright frame; and the icon button every control is.
// Thread contract: UI thread only (the shadow cache is not shared).
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QRectF>
#include <QString>

class QPainter;

namespace vx {

enum class ControlIcon {
    play,
    pause,
    replay10, // a counter-clockwise arrow around "10"
    forward10, // a clockwise arrow around "10"
    volume,
    muted,
    captions,
    captionsOff,
    sidePanel, // a frame with a column on its right, outlined
    sidePanelOpen, // the same with the column filled
    enterFullscreen,
    exitFullscreen,
    back, // an arrow pointing left
    more, // three dots, one above the other
    check,
};

// Whether `icon` points along the reading direction (the back arrow, the side of the panel), so
// that a screen laid out right to left shows it mirrored. The signs of playing and seeking follow
// time, which runs left to right on the seek bar in every language, and stay as they are.
bool controlIconFollowsReading(ControlIcon icon);

// Draws `icon` into `box` with `color`, strokes scaled to the box.
void paintControlIcon(QPainter &painter, const QRectF &box, ControlIcon icon, const QColor &color);

// Draws `icon` in white over its blurred dark shadow.
void paintShadowedControlIcon(QPainter &painter, const QRectF &box, ControlIcon icon);

// Draws one line of `text` in white with a faint dark copy just below it, in the painter's font.
void paintShadowedText(QPainter &painter, const QRectF &box, int flags, const QString &text);

// The soft highlight under a control the pointer is over.
void paintHoverHighlight(QPainter &painter, const QRectF &box, double radius);

// The icon button of the controls: the sign `size` × scale pixels, a soft highlight under the
// pointer, the tooltip; always enabled, never takes the keyboard focus (the screen's keys stay
// with the screen).
class ControlButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit ControlButton(ControlIcon icon, int size = 24, QWidget *parent = nullptr);

    void setIcon(ControlIcon icon);
    ControlIcon icon() const { return _icon; }
    void setScale(double scale);
    double scale() const { return _scale; }
    // The sign's side in pixels.
    double iconSide() const { return _size * _scale; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    ControlIcon _icon;
    int _size;
    double _scale = 1.0;
    bool _hover = false;
};

} // namespace vx
