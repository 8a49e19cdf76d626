/*
 * Draws the player's status signs as strokes on a 24-unit grid and shows them in two small
 * widgets. paintStatusIcon sets up the grid for a box, draws the status signs itself and hands the
 * remaining ones to paintPlaybackSign; `u` is the size of one grid unit in pixels throughout.
 * StatusIconView keeps an icon and a colour and paints through its PaintedFace with a key made of
 * both. BusyIndicator holds an angle that its timer advances, and each tick asks for a repaint.
 */
#include "src/ui/player/status_icons.h"

#include "src/ui/kit/theme.h"
#include "src/ui/player/icon_grid.h"

#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include <cmath>

namespace vx {

namespace {

// One step of the busy arc and how often it moves.
constexpr int kBusyStepDegrees = 30;
// At 30 degrees every 80 ms a full turn takes 12 steps, 960 ms.
constexpr int kBusyStepMs = 80;

} // namespace

// The body ends at x 12, which leaves the right half of the grid free for the waves or the cross.
// Pen and brush are the caller's, so the body is hollow or filled as the caller set them.
void paintSpeakerBody(QPainter &p, double u)
{
    QPainterPath body;
    body.moveTo(3 * u, 9 * u);
    body.lineTo(7 * u, 9 * u);
    body.lineTo(12 * u, 4.5 * u);
    body.lineTo(12 * u, 19.5 * u);
    body.lineTo(7 * u, 15 * u);
    body.lineTo(3 * u, 15 * u);
    body.closeSubpath();
    p.drawPath(body);
}

void paintSoundWaves(QPainter &p, double u)
{
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock: a
    // start of -60 and a span of 120 give a bow on the right-hand side. The inner one reaches x
    // 17, the outer one x 21.
    p.drawArc(QRectF(9 * u, 8 * u, 8 * u, 8 * u), -60 * 16, 120 * 16);
    p.drawArc(QRectF(7 * u, 4.5 * u, 14 * u, 15 * u), -60 * 16, 120 * 16);
}

void paintMutedCross(QPainter &p, double u)
{
    p.drawLine(QPointF(15.5 * u, 9 * u), QPointF(21.5 * u, 15 * u));
    p.drawLine(QPointF(21.5 * u, 9 * u), QPointF(15.5 * u, 15 * u));
}

StatusColors StatusColors::current()
{
    const ThemeRoles &t = currentTheme().roles();
    // The values fill StatusColors by position, so their order must follow its fields: text,
    // muted, error, surface, outline. The result is a copy of the colours at this moment; a caller
    // has to ask again after a theme change.
    return {t.onSurface, t.onSurfaceVariant, t.error, t.surfaceContainerHigh, t.outlineVariant};
}

namespace {

// The signs of what playback does: sound, picture, speed and fit.
void paintPlaybackSign(QPainter &p, StatusIcon icon, double u, const QColor &color)
{
    switch (icon) {
    case StatusIcon::mutedSpeaker:
    case StatusIcon::volumeOff:
        paintSpeakerBody(p, u);
        paintMutedCross(p, u);
        break;
    case StatusIcon::volume:
        paintSpeakerBody(p, u);
        paintSoundWaves(p, u);
        break;
    case StatusIcon::videoOff: {
        p.drawRoundedRect(QRectF(2 * u, 7 * u, 14 * u, 10 * u), 2 * u, 2 * u);
        QPainterPath lens;
        lens.moveTo(16 * u, 10.5 * u);
        lens.lineTo(22 * u, 7.5 * u);
        lens.lineTo(22 * u, 16.5 * u);
        lens.lineTo(16 * u, 13.5 * u);
        p.drawPath(lens);
        p.drawLine(QPointF(2 * u, 2 * u), QPointF(22 * u, 22 * u));
        break;
    }
    case StatusIcon::fastForward:
    case StatusIcon::fastRewind: {
        // Rewind is the forward sign mirrored about the middle of the grid: x becomes 24 - x, so
        // the first triangle, from 2.5 to its tip at 12, turns into one from 21.5 to its tip at
        // 12.
        const bool ahead = icon == StatusIcon::fastForward;
        const auto x = [&](double at) { return (ahead ? at : 24 - at) * u; };
        QPainterPath arrows;
        for (const double left : {2.5, 12.0}) {
            arrows.moveTo(x(left), 6 * u);
            arrows.lineTo(x(left + 9.5), 12 * u);
            arrows.lineTo(x(left), 18 * u);
            arrows.closeSubpath();
        }
        p.setBrush(color);
        p.drawPath(arrows);
        break;
    }
    case StatusIcon::speed:
        p.drawArc(QRectF(3 * u, 5 * u, 18 * u, 18 * u), -30 * 16, 240 * 16);
        p.drawLine(QPointF(12 * u, 14 * u), QPointF(17 * u, 8.5 * u));
        p.setBrush(color);
        p.drawEllipse(QPointF(12 * u, 14 * u), 1.5 * u, 1.5 * u);
        break;
    case StatusIcon::aspectFill:
        p.drawRoundedRect(QRectF(3 * u, 5 * u, 18 * u, 14 * u), 2 * u, 2 * u);
        // `corner` only selects a side; the drawn ends come from the tests against 12. For (7, 9)
        // the stroke runs from (10, 11) to (6.5, 8.5), for (17, 15) from (14, 13) to (17.5, 15.5).
        for (const QPointF corner : {QPointF(7, 9), QPointF(17, 9), QPointF(7, 15), QPointF(17, 15)}) {
            const QPointF tip(corner.x() < 12 ? 6.5 : 17.5, corner.y() < 12 ? 8.5 : 15.5);
            const QPointF from(corner.x() < 12 ? 10 : 14, corner.y() < 12 ? 11 : 13);
            p.drawLine(from * u, tip * u);
        }
        break;
    case StatusIcon::aspectFit:
        p.drawRoundedRect(QRectF(3 * u, 5 * u, 18 * u, 14 * u), 2 * u, 2 * u);
        p.drawRect(QRectF(7.5 * u, 8.5 * u, 9 * u, 7 * u));
        break;
    default:
        break;
    }
}

} // namespace

void paintStatusIcon(QPainter &p, const QRectF &box, StatusIcon icon, const QColor &color)
{
    // Leaves before beginIconGrid, because the restore at the end of the function must meet a
    // painter state saved for it. For the same reason a case has to leave with break and not with
    // return.
    if (icon == StatusIcon::none)
        return;
    const double u = beginIconGrid(p, box, color);
    switch (icon) {
    case StatusIcon::none:
        break;
    case StatusIcon::error:
    case StatusIcon::info: {
        p.drawEllipse(QPointF(12 * u, 12 * u), 9 * u, 9 * u);
        // Both signs use the same parts turned over: error has its stroke from y 7 to 13 and the
        // dot at 16.5, info the dot at 7.5 and the stroke from 11 to 17.
        const bool error = icon == StatusIcon::error;
        p.drawLine(QPointF(12 * u, (error ? 7 : 11) * u), QPointF(12 * u, (error ? 13 : 17) * u));
        // Set only after the ring is drawn, so that this brush does not fill it. Without a pen the
        // dot keeps its radius of 1.3 units instead of growing by half a stroke.
        p.setBrush(color);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(12 * u, (error ? 16.5 : 7.5) * u), 1.3 * u, 1.3 * u);
        break;
    }
    case StatusIcon::hourglass: {
        p.drawLine(QPointF(6 * u, 3 * u), QPointF(18 * u, 3 * u));
        p.drawLine(QPointF(6 * u, 21 * u), QPointF(18 * u, 21 * u));
        QPainterPath glass;
        glass.moveTo(7 * u, 3 * u);
        glass.cubicTo(7 * u, 9 * u, 12 * u, 10 * u, 12 * u, 12 * u);
        glass.cubicTo(12 * u, 14 * u, 7 * u, 15 * u, 7 * u, 21 * u);
        glass.moveTo(17 * u, 3 * u);
        glass.cubicTo(17 * u, 9 * u, 12 * u, 10 * u, 12 * u, 12 * u);
        glass.cubicTo(12 * u, 14 * u, 17 * u, 15 * u, 17 * u, 21 * u);
        p.drawPath(glass);
        break;
    }
    case StatusIcon::subtitles:
    case StatusIcon::captionsOff:
        p.drawRoundedRect(QRectF(2.5 * u, 5 * u, 19 * u, 14 * u), 2.5 * u, 2.5 * u);
        p.drawLine(QPointF(6 * u, 11.5 * u), QPointF(14 * u, 11.5 * u));
        p.drawLine(QPointF(6 * u, 15 * u), QPointF(18 * u, 15 * u));
        if (icon == StatusIcon::captionsOff)
            p.drawLine(QPointF(3 * u, 3 * u), QPointF(21 * u, 21 * u));
        break;
    case StatusIcon::document: {
        QPainterPath page;
        page.moveTo(14 * u, 2.5 * u);
        page.lineTo(6 * u, 2.5 * u);
        page.quadTo(4.5 * u, 2.5 * u, 4.5 * u, 4 * u);
        page.lineTo(4.5 * u, 20 * u);
        page.quadTo(4.5 * u, 21.5 * u, 6 * u, 21.5 * u);
        page.lineTo(18 * u, 21.5 * u);
        page.quadTo(19.5 * u, 21.5 * u, 19.5 * u, 20 * u);
        page.lineTo(19.5 * u, 8 * u);
        page.closeSubpath();
        page.moveTo(14 * u, 2.5 * u);
        page.lineTo(14 * u, 8 * u);
        page.lineTo(19.5 * u, 8 * u);
        p.drawPath(page);
        p.drawLine(QPointF(8 * u, 13 * u), QPointF(16 * u, 13 * u));
        p.drawLine(QPointF(8 * u, 17 * u), QPointF(16 * u, 17 * u));
        break;
    }
    case StatusIcon::signIn:
        p.drawEllipse(QPointF(12 * u, 8 * u), 4 * u, 4 * u);
        p.drawArc(QRectF(4.5 * u, 14 * u, 15 * u, 14 * u), 0, 180 * 16);
        break;
    case StatusIcon::translate: {
        // A square glyph and a letter, with an arrow between them.
        p.drawRect(QRectF(2.5 * u, 3 * u, 9 * u, 9 * u));
        p.drawLine(QPointF(7 * u, 5 * u), QPointF(7 * u, 10 * u));
        p.drawLine(QPointF(4.5 * u, 7 * u), QPointF(9.5 * u, 7 * u));
        QPainterPath a;
        a.moveTo(13 * u, 21 * u);
        a.lineTo(17 * u, 11 * u);
        a.lineTo(21 * u, 21 * u);
        a.moveTo(14.6 * u, 17.5 * u);
        a.lineTo(19.4 * u, 17.5 * u);
        p.drawPath(a);
        p.drawLine(QPointF(4 * u, 15 * u), QPointF(4 * u, 19 * u));
        p.drawLine(QPointF(4 * u, 19 * u), QPointF(9 * u, 19 * u));
        p.drawLine(QPointF(9 * u, 19 * u), QPointF(7.5 * u, 17.5 * u));
        p.drawLine(QPointF(9 * u, 19 * u), QPointF(7.5 * u, 20.5 * u));
        break;
    }
    case StatusIcon::swapArrows:
        p.drawLine(QPointF(3 * u, 8 * u), QPointF(20 * u, 8 * u));
        p.drawLine(QPointF(20 * u, 8 * u), QPointF(16 * u, 4 * u));
        p.drawLine(QPointF(20 * u, 8 * u), QPointF(16 * u, 12 * u));
        p.drawLine(QPointF(21 * u, 16 * u), QPointF(4 * u, 16 * u));
        p.drawLine(QPointF(4 * u, 16 * u), QPointF(8 * u, 12 * u));
        p.drawLine(QPointF(4 * u, 16 * u), QPointF(8 * u, 20 * u));
        break;
    default:
        paintPlaybackSign(p, icon, u, color);
        break;
    }
    p.restore();
}

StatusIconView::StatusIconView(int size, QWidget *parent) : QWidget(parent)
{
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void StatusIconView::setIcon(StatusIcon icon)
{
    if (icon == _icon)
        return;
    _icon = icon;
    update();
}

void StatusIconView::setColor(const QColor &color)
{
    if (color == _color)
        return;
    _color = color;
    update();
}

void StatusIconView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The key carries both values that the drawing reads besides the widget's size. rgba()
    // includes the alpha, so colours that differ only in opacity get different keys.
    const QString key = QStringLiteral("%1|%2").arg(int(_icon)).arg(_color.rgba());
    _face.paint(*this, painter, key, [this](QPainter &p) { paintStatusIcon(p, rect(), _icon, _color); });
}

BusyIndicator::BusyIndicator(int size, QWidget *parent) : QWidget(parent), _timer(new QTimer(this))
{
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    _timer->setInterval(kBusyStepMs);
    connect(_timer, &QTimer::timeout, this, [this] {
        _angle = (_angle + kBusyStepDegrees) % 360;
        update();
    });
}

void BusyIndicator::setColor(const QColor &color)
{
    _color = color;
    update();
}

void BusyIndicator::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A tenth of the width, but at least 1.5 pixels: a width of 30 gives 3, a width of 12 gives
    // 1.5. The box is inset by a whole stroke, since half of the stroke lies outside the drawn
    // line and would be cut off at the widget's edge.
    const double stroke = std::max(1.5, width() / 10.0);
    const QRectF box = QRectF(rect()).adjusted(stroke, stroke, -stroke, -stroke);
    QColor track = _color;
    track.setAlphaF(0.25);
    p.setPen(QPen(track, stroke));
    p.drawEllipse(box);
    p.setPen(QPen(_color, stroke, Qt::SolidLine, Qt::RoundCap));
    // The negative start turns the arc clockwise as the angle grows.
    p.drawArc(box, -_angle * 16, 100 * 16);
}

void BusyIndicator::showEvent(QShowEvent *)
{
    // The angle is kept while hidden, so the arc goes on from where it stopped.
    _timer->start();
}

void BusyIndicator::hideEvent(QHideEvent *)
{
    _timer->stop();
}

} // namespace vx
