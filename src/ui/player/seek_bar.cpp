/*
 * Draws a seek bar, turns mouse input into a drag and shows a time bubble over the hovered place.
 * A changed position, duration or list of marks goes through rebuild(), which turns the marks into
 * fractions of the duration, starts or stops the pulse and places the bubble. While
 * `_dragFraction` is set it replaces the playback position in the drawing and hides the bubble.
 * Press and move set it and report the place through `_changing`; release hands the last place to
 * `_seek`, then reports nullopt to end the drag.
 */
#include "src/ui/player/seek_bar.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace vx {
namespace {

constexpr int kTrackAlpha = 61;
constexpr int kReadyAlpha = 153;
constexpr int kPendingLowAlpha = 61;
constexpr int kPendingHighAlpha = 97;
constexpr int kPendingSteadyAlpha = 77;
constexpr double kThinTrack = 3;
constexpr double kHoverTrack = 5;
constexpr double kDragTrack = 6;
constexpr double kThumbRadius = 6;
constexpr double kDragThumbRadius = 9;
constexpr double kCentreBelowMiddle = 4;
constexpr int kBubbleLift = 30; // the bubble's bottom above the bar's bottom
constexpr int kBubbleEdge = 80; // nearer an edge than this, the bubble hangs inwards
constexpr int kBubbleTextPx = 13;
constexpr int kBubblePadX = 10;
constexpr int kBubblePadY = 5;
constexpr double kBubbleRadius = 6;
constexpr QRgb kBubbleColour = qRgba(0x20, 0x20, 0x20, 230);

QFont bubbleFont(const QFont &base)
{
    QFont font = base;
    font.setPixelSize(kBubbleTextPx);
    return font;
}

} // namespace

// The hover bubble: a sibling above the bar (so the bar does not clip it) that takes no input.
class SeekHoverBubble : public QWidget {
public:
    explicit SeekHoverBubble(QWidget *parent) : QWidget(parent)
    {
        // Mouse events pass through to what lies below, so the bubble cannot take the hover away
        // from the bar.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        hide();
    }

    void setText(const QString &text)
    {
        if (text == _text)
            return;
        _text = text;
        // Measured with the font that paintEvent() uses, or the text would not fit. A text 40 px
        // wide and 16 px high gives a bubble of 60 by 26.
        const QFontMetrics metrics(bubbleFont(font()));
        resize(metrics.horizontalAdvance(_text) + 2 * kBubblePadX, metrics.height() + 2 * kBubblePadY);
        update();
    }
    const QString &text() const { return _text; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgba(kBubbleColour));
        painter.drawRoundedRect(QRectF(rect()), kBubbleRadius, kBubbleRadius);
        painter.setPen(Qt::white);
        painter.setFont(bubbleFont(font()));
        painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, _text);
    }

private:
    QString _text;
};

SeekBar::SeekBar(QWidget *parent) : QWidget(parent), _accent(palette().color(QPalette::Highlight))
{
    // Without tracking, moves arrive only while a button is held, and the bubble would not follow
    // the pointer.
    setMouseTracking(true);
    // Tab reaches it (the arrows then seek, as anywhere on the screen); a click leaves the keys
    // with the player.
    setFocusPolicy(Qt::TabFocus);
    setMinimumHeight(kSeekBarHeight);
    setMaximumHeight(kSeekBarHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // 0 → 1 → 0 over twice the pulse, for ever.
    _pulse.setStartValue(0.0);
    _pulse.setKeyValueAt(0.5, 1.0);
    _pulse.setEndValue(0.0);
    _pulse.setDuration(2 * kSeekPulseMs);
    _pulse.setLoopCount(-1);
    connect(&_pulse, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        _pulseValue = value.toDouble();
        update();
    });
}

SeekBar::~SeekBar()
{
    _pulse.stop();
    // The bubble's parent is normally the window, so it would not be deleted along with the bar.
    delete _bubble;
}

void SeekBar::setPosition(std::chrono::microseconds position)
{
    if (position == _position)
        return;
    _position = position;
    rebuild();
}

void SeekBar::setDuration(std::chrono::microseconds duration)
{
    if (duration == _duration)
        return;
    _duration = duration;
    rebuild();
}

void SeekBar::setMarks(std::vector<SegmentMark> marks)
{
    if (marks == _marks)
        return;
    _marks = std::move(marks);
    rebuild();
}

void SeekBar::setHoverLabel(HoverLabel label)
{
    // Functions cannot be compared, so a new label always rebuilds.
    _hoverLabel = std::move(label);
    rebuild();
}

void SeekBar::setAccentColor(QColor accent)
{
    _accent = accent;
    update();
}

void SeekBar::setReducedMotion(bool reduced)
{
    _reducedMotion = reduced;
    rebuild();
}

void SeekBar::setOutOfSight(bool outOfSight)
{
    if (outOfSight == _outOfSight)
        return;
    _outOfSight = outOfSight;
    rebuild();
}

void SeekBar::setControlsShown(bool shown)
{
    if (shown == _controlsShown)
        return;
    _controlsShown = shown;
    // Only the bubble depends on this flag; the bar's own drawing does not.
    placeBubble();
}

int64_t SeekBar::durationMs() const
{
    // Cuts off parts of a millisecond, so a duration of 999 µs counts as none.
    return _duration.count() / 1000;
}

std::chrono::microseconds SeekBar::_at(double fraction) const
{
    // A fraction outside 0 to 1 is pulled to the nearer end; 0.25 of 120 s gives 30 s.
    return std::chrono::microseconds(std::llround(double(_duration.count()) * std::clamp(fraction, 0.0, 1.0)));
}

double SeekBar::playedFraction() const
{
    if (_dragFraction)
        return *_dragFraction;
    const int64_t d = durationMs();
    if (d <= 0)
        return 0;
    // Clamped because the position can run past the reported duration.
    return std::clamp(double(_position.count() / 1000) / double(d), 0.0, 1.0);
}

double SeekBar::thickness() const
{
    return _dragFraction ? kDragTrack : (_hovering ? kHoverTrack : kThinTrack);
}

bool SeekBar::pulsing() const
{
    return _pulse.state() == QAbstractAnimation::Running;
}

QColor SeekBar::pendingColor() const
{
    if (_reducedMotion)
        return QColor(255, 255, 255, kPendingSteadyAlpha);
    // The alpha moves between 61 and 97 with the pulse; an eased value of 0.5 gives 79.
    const double eased = easeInOutBezier(_pulseValue);
    return QColor(255, 255, 255, int(std::lround(kPendingLowAlpha + (kPendingHighAlpha - kPendingLowAlpha) * eased)));
}

void SeekBar::rebuild()
{
    const int64_t d = durationMs();
    _spans.clear();
    if (d > 0) {
        // Marks are in seconds and `d` in milliseconds: a start of 30 s in a 120 s video gives
        // 30000 / 120000 = 0.25. With no duration there are no spans.
        for (const SegmentMark &mark : mergeSegmentMarks(_marks))
            _spans.push_back({mark.start * 1000 / double(d), mark.end * 1000 / double(d), mark.ready});
    }
    const bool anyPending = std::any_of(_spans.begin(), _spans.end(), [](const Span &s) { return !s.ready; });
    // The pulse repaints the bar at each step, so it runs only while a pending span can be seen
    // and motion is allowed.
    const bool run = !_reducedMotion && !_outOfSight && anyPending;
    if (run && !pulsing())
        _pulse.start();
    else if (!run && pulsing())
        _pulse.stop();
    placeBubble();
    update();
}

void SeekBar::placeBubble()
{
    const int W = width();
    // The bubble is not a child of the bar, so it is shown only while the bar itself can be seen.
    const bool show
        = _hoverLabel && _hoverX && !_dragFraction && durationMs() > 0 && W > 0 && _controlsShown && isVisible();
    if (!show) {
        if (_bubble)
            _bubble->hide();
        return;
    }
    // A bar that is itself the window hosts its own bubble; otherwise the window does.
    QWidget *host = window() != this ? window() : this;
    // A bar moved to another window needs a new bubble there, as the old one belongs to the former
    // window.
    if (!_bubble || _bubble->parentWidget() != host) {
        delete _bubble;
        _bubble = new SeekHoverBubble(host);
    }
    const double x = *_hoverX;
    // The text is set before the width is read, since it decides the bubble's size.
    _bubble->setText(_hoverLabel(_at(x / W)));
    const int bw = _bubble->width();
    // On a bar 600 px wide with a 60 px bubble, x = 40 puts the left edge at 40, x = 300 centres
    // it at 270, and x = 580 puts it at 520 so that it ends at the pointer.
    int left = int(std::lround(x));
    if (x < kBubbleEdge)
        left -= 0;
    else if (x > W - kBubbleEdge)
        left -= bw;
    else
        left -= bw / 2;
    const QPoint topLeft(left, height() - kBubbleLift - _bubble->height());
    _bubble->move(host == this ? topLeft : mapTo(host, topLeft));
    _bubble->show();
    _bubble->raise();
}

QRect SeekBar::hoverBubbleRect() const
{
    if (!_bubble || !_bubble->isVisible())
        return {};
    QWidget *host = _bubble->parentWidget();
    // Undoes the mapping in placeBubble(), so the result is in the bar's own coordinates.
    const QPoint at = host == this ? _bubble->pos() : mapFrom(host, _bubble->pos());
    return QRect(at, _bubble->size());
}

QString SeekBar::hoverBubbleText() const
{
    return _bubble && _bubble->isVisible() ? _bubble->text() : QString();
}

void SeekBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double W = width();
    const double cy = height() / 2.0 + kCentreBelowMiddle;
    const double th = thickness();
    const QRectF track(0, cy - th / 2, W, th);
    QPainterPath clip;
    clip.addRoundedRect(track, th / 2, th / 2);
    painter.save();
    // The clip gives the spans and the played part the track's rounded ends without shaping each
    // one.
    painter.setClipPath(clip);
    painter.fillRect(track, QColor(255, 255, 255, kTrackAlpha));
    const QColor pending = pendingColor();
    for (const Span &span : _spans) {
        const double a = W * std::clamp(span.start, 0.0, 1.0);
        // Marks that reach beyond the duration are cut at the end of the bar.
        const double b = W * std::clamp(span.end, 0.0, 1.0);
        painter.fillRect(QRectF(a, track.top(), b - a, th), span.ready ? QColor(255, 255, 255, kReadyAlpha) : pending);
    }
    const double played = playedFraction();
    // Painted after the spans, so the played part covers them.
    painter.fillRect(QRectF(0, track.top(), W * played, th), _accent);
    // Drops the clip, which would otherwise cut the thumb down to the height of the track.
    painter.restore();
    const double radius = _dragFraction ? kDragThumbRadius : kThumbRadius;
    painter.setPen(Qt::NoPen);
    painter.setBrush(_accent);
    painter.drawEllipse(QPointF(W * played, cy), radius, radius);
}

void SeekBar::_update(double x)
{
    // At least 1, so a bar without width does not divide by zero.
    const double W = std::max(1, width());
    _dragFraction = std::clamp(x / W, 0.0, 1.0);
    rebuild();
    if (_changing)
        _changing(_at(*_dragFraction));
}

void SeekBar::_end()
{
    // The drag fraction is reset only after both callbacks, so the thumb stays where it was
    // dropped even if `_seek` sets a new position meanwhile.
    if (_dragFraction && _seek)
        _seek(_at(*_dragFraction));
    if (_changing)
        _changing(std::nullopt);
    _dragFraction.reset();
    rebuild();
}

void SeekBar::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    _update(event->position().x());
}

void SeekBar::mouseMoveEvent(QMouseEvent *event)
{
    // Kept up to date during a drag too, so the bubble can come back under the pointer after
    // release. It is clamped because a drag may leave the bar.
    _hoverX = std::clamp(event->position().x(), 0.0, double(width()));
    if (_dragFraction && (event->buttons() & Qt::LeftButton))
        _update(event->position().x());
    else
        placeBubble();
}

void SeekBar::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !_dragFraction) {
        event->ignore();
        return;
    }
    _end();
}

void SeekBar::enterEvent(QEnterEvent *event)
{
    _hovering = true;
    _hoverX = std::clamp(event->position().x(), 0.0, double(width()));
    rebuild();
}

void SeekBar::leaveEvent(QEvent *)
{
    _hovering = false;
    // Without a hover place, the rebuild below hides the bubble.
    _hoverX.reset();
    rebuild();
}

void SeekBar::resizeEvent(QResizeEvent *)
{
    placeBubble();
}

void SeekBar::moveEvent(QMoveEvent *)
{
    // The bubble is placed in window coordinates, so it does not follow the bar by itself.
    placeBubble();
}

void SeekBar::showEvent(QShowEvent *)
{
    placeBubble();
}

void SeekBar::hideEvent(QHideEvent *)
{
    // Also when a widget around the bar hides (the screen leaves, the controls are taken away):
    // the bubble lives on the window and would stay behind.
    placeBubble();
}

} // namespace vx
