// The small signs of the player's status surfaces, drawn with the painter so that they look the
// same on every machine (no icon theme is assumed), and a small busy indicator.
// Thread contract: UI thread only.
#pragma once

#include "src/ui/player/painted_face.h"

#include <QColor>
#include <QWidget>

class QPainter;
class QRectF;
class QTimer;

namespace vx {

enum class StatusIcon {
    none,
    error, // a circle with an exclamation mark
    hourglass,
    subtitles, // a caption frame with two lines
    signIn, // a person
    info,
    mutedSpeaker,
    translate, // two characters with a swap between them
    swapArrows,
    videoOff, // a crossed-out video camera
    volume,
    volumeOff,
    captionsOff,
    fastForward, // two triangles pointing ahead
    fastRewind,
    speed, // a dial with its needle far over
    aspectFill, // a frame with arrows out to its corners
    aspectFit, // a picture inside a frame
    document, // a page with a folded corner and two lines
};

// The colours of the status surfaces in the look in use: the text, a muted text, the error
// colour, and the raised surface and outline of a card.
struct StatusColors {
    QColor text, muted, error, surface, outline;
    static StatusColors current();
};

// Pieces that the status signs and the controls' signs share, on a 24-unit grid of `u` pixels:
// the speaker's body (drawn with the painter's brush), its two sound waves, the cross of a muted
// speaker.
void paintSpeakerBody(QPainter &painter, double u);
void paintSoundWaves(QPainter &painter, double u);
void paintMutedCross(QPainter &painter, double u);

// Draws `icon` into `box` with `color`, strokes scaled to the box.
void paintStatusIcon(QPainter &painter, const QRectF &box, StatusIcon icon, const QColor &color);

// One sign at a fixed square size.
class StatusIconView : public QWidget {
    Q_OBJECT
public:
    explicit StatusIconView(int size, QWidget *parent = nullptr);
    void setIcon(StatusIcon icon);
    void setColor(const QColor &color);
    StatusIcon icon() const { return _icon; }
    QColor color() const { return _color; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    StatusIcon _icon = StatusIcon::none;
    QColor _color = Qt::white;
    PaintedFace _face;
};

// A turning arc; it turns only while shown.
class BusyIndicator : public QWidget {
    Q_OBJECT
public:
    explicit BusyIndicator(int size, QWidget *parent = nullptr);
    void setColor(const QColor &color);

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QTimer *_timer;
    int _angle = 0;
    QColor _color = Qt::white;
};

} // namespace vx
