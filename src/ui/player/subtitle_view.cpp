#include "src/ui/player/subtitle_view.h"

#include "base/metrics.h"
#include "src/store/app_settings.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTextLayout>
#include <QTouchEvent>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace vx {
namespace {

constexpr double kEdge = 8; // the plate never rests closer to the bottom or top
constexpr double kStackGap = 6; // between the status strip and the plate
constexpr double kTopRows = 3; // the plate stays this many caption sizes below the top bar
constexpr double kWideMargin = 16;
constexpr double kNarrowMargin = 8;
constexpr double kMaxOffsetX = 0.4;
constexpr double kVerticalLatch = 4; // pixels before a drag counts as moving the plate up or down
constexpr double kMouseSlop = 2; // a precise pointer starts dragging this soon
constexpr double kTouchSlop = 18;
constexpr int kMinFontSize = 16;
constexpr int kMaxFontSize = 48;
constexpr int kWheelStep = 2;

// The families captions fall back to when the interface font has no glyph for a script; the
// setup installs the second, the first is preferred where present.
const QStringList &cjkFallbacks()
{
    static const QStringList families{QStringLiteral("Noto Sans CJK SC"), QStringLiteral("WenQuanYi Micro Hei")};
    return families;
}

// Repaints `region` (in `overlay`'s coordinates) of everything under the overlay. Qt leaves a
// widget that paints all of itself (the video's picture) as it was when only its parent is told
// to repaint, so each widget beneath, and each of theirs, is told itself.
void repaintBeneath(QWidget &overlay, const QRegion &region)
{
    QWidget *parent = overlay.parentWidget();
    if (!parent)
        return;
    const QRegion inParent = region.translated(overlay.pos());
    parent->update(inParent);
    for (QObject *child : parent->children()) {
        if (child == &overlay)
            break; // the rest lie above
        auto *below = qobject_cast<QWidget *>(child);
        if (!below || !below->isVisible() || !inParent.intersects(below->geometry()))
            continue;
        below->update(inParent.translated(-below->pos()));
        for (QWidget *inner : below->findChildren<QWidget *>()) {
            if (inner->isVisible())
                inner->update(inParent.translated(-inner->mapTo(parent, QPoint(0, 0))));
        }
    }
}

} // namespace

SubtitleView::SubtitleView(AppSettings &settings, QWidget *parent, Metrics *metrics)
    : QWidget(parent), _settings(settings), _plates(metrics), _status(new CaptionStatusBubble(this))
{
    setAttribute(Qt::WA_AcceptTouchEvents);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    _move.setDuration(kCaptionMoveAnimationMs);
    connect(&_move, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        _shown = value.toPointF();
        updateMask();
        update();
    });
    _wheelTimer.setSingleShot(true);
    _wheelTimer.setInterval(kWheelReportDelayMs);
    connect(&_wheelTimer, &QTimer::timeout, this, [this] {
        if (_input.changeReport)
            _input.changeReport(QStringLiteral("size"));
    });
    connect(&settings, &ChangeNotifier::changed, this, &SubtitleView::rebuild);
}

SubtitleView::~SubtitleView()
{
    _wheelTimer.stop();
}

void SubtitleView::setInput(SubtitleViewInput input)
{
    _input = std::move(input);
    rebuild();
}

CuePtr SubtitleView::previewCue()
{
    const QString text = UiText::previewCue();
    if (!_previewCue || _previewCue->text != text) {
        // The source row is the fixed English text in every interface language.
        _previewCue = std::make_shared<const Cue>(
            Cue{0, 0, text, QStringLiteral("Subtitle preview · drag to move, scroll to resize")});
    }
    return _previewCue;
}

CaptionStyle SubtitleView::shownStyle() const
{
    const CaptionStyle style = _settings.captionStyle();
    if (_dragBottom)
        return style.copyWith(_dragFontSize, _dragOffset);
    return style;
}

QFont SubtitleView::baseFont() const
{
    QFont base = font();
    QStringList families = base.families();
    if (families.isEmpty())
        families << base.family();
    for (const QString &family : cjkFallbacks()) {
        if (!families.contains(family))
            families << family;
    }
    base.setFamilies(families);
    return base;
}

double SubtitleView::freeWidth() const
{
    return std::max(0.0, width() - _input.leftInset - _input.rightInset);
}

CaptionPlateFrame SubtitleView::plateFrame(const CaptionStyle &style, double bottom) const
{
    const double W = freeWidth();
    const double H = height();
    CaptionPlateFrame frame;
    frame.style = style;
    frame.font = baseFont();
    // A caption runs in its own language's direction, whatever the interface's: each row takes it
    // from its text, so English stays left to right over a mirrored screen and Arabic runs right
    // to left over any.
    frame.direction = Qt::LayoutDirectionAuto;
    frame.sourceLanguage = _input.sourceLanguage.value_or(QString());
    frame.targetLanguage = _input.targetLanguage ? *_input.targetLanguage : _settings.targetLanguage();
    // The size the captions have over the whole picture, also while part of it is covered.
    frame.pixelSize = scaledCaptionPixels(style.fontSize, std::min(double(width()), H));
    frame.viewWidth = W;
    if (style.background > 0 && style.boxWidth > 0)
        frame.minWidth = std::clamp(style.boxWidth * W / 100, 0.0, std::max(W - 16, 0.0));
    frame.margin = frame.minWidth > W - 32 ? kNarrowMargin : kWideMargin;
    const double heightLeft = H - bottom - _input.topInset - kEdge;
    if (style.background >= 1 && style.boxHeight >= 1)
        frame.minHeight = std::clamp(H * style.boxHeight / 100, 0.0, std::max(heightLeft, 0.0));
    frame.border = _dragBottom.has_value() || _input.preview;
    frame.devicePixelRatio = devicePixelRatioF();
    return frame;
}

CuePtr SubtitleView::cueToShow()
{
    if (_input.cue) {
        _lastCue = _input.cue;
        return _input.cue;
    }
    if (_dragBottom)
        return _lastCue ? _lastCue : previewCue();
    if (_input.preview)
        return previewCue();
    return nullptr;
}

double SubtitleView::restingBottom(const CaptionStyle &style) const
{
    const double H = height();
    const double px = scaledCaptionPixels(style.fontSize, std::min(double(width()), H));
    const double top = std::clamp(H - _input.topInset - kTopRows * px, kEdge, H);
    const double bottom
        = _dragBottom ? *_dragBottom : std::max(_input.bottomInset, std::clamp(style.bottom * H, kEdge, top));
    return std::clamp(bottom, kEdge, top);
}

void SubtitleView::rebuild()
{
    const QRectF before = stackRect();
    const double W = freeWidth();
    const double H = height();
    const CaptionStyle style = shownStyle();

    const CuePtr shown = cueToShow();
    _status->setStatus(_input.status);
    if (!shown)
        _plates.forget();

    // Where the plate would rest and what it would be painted in, also between cues: the next
    // cue's plate is painted ahead in the same frame.
    std::optional<CaptionPlateFrame> frame;
    double bottom = 0;
    if (H > kEdge && W > 0) {
        bottom = restingBottom(style);
        frame = plateFrame(style, bottom);
        // A style, size or language change leaves what was painted ahead stale.
        _plates.dropStaleAhead(*frame);
    }
    const auto paintNextAhead = [&] {
        const CuePtr &next = _input.upcoming;
        if (frame && next && !_dragBottom && !_input.preview && !(shown && *shown == *next))
            _plates.paintAhead(next, *frame);
    };

    if (!frame || (!shown && !_status->status())) {
        _plates.hide();
        _status->clearSize();
        updateMask();
        if (!before.isEmpty())
            update(before.toAlignedRect());
        _painted.reset();
        paintNextAhead();
        return;
    }
    if (shown)
        _plates.paint(shown, *frame, _input.captionTime);
    else
        _plates.hide();
    paintNextAhead();
    _status->measure(frame->pixelSize, W - 2 * frame->margin, baseFont());
    place(QPointF(_input.leftInset + W / 2 + style.offsetX * W, bottom), before);
}

void SubtitleView::place(QPointF target, const QRectF &before)
{
    const bool wasShown = !before.isEmpty();
    if (target != _target || !wasShown) {
        _target = target;
        if (!wasShown || _dragBottom) {
            _move.stop();
            _shown = target;
        } else {
            _move.stop();
            _move.setStartValue(_shown);
            _move.setEndValue(target);
            _move.start();
        }
    }
    updateMask();
    const QRectF after = stackRect();
    // The screen feeds the overlay several times a second whether anything changed or not: only
    // a change of what shows, or of where, costs a repaint (over a paused picture, none at all).
    const std::optional<CaptionStatus> &status = _status->status();
    PaintedKey painted{plateImage().cacheKey(), after, status ? status->text : QString(), status && status->error,
                       _status->textSize()};
    if (_painted && *_painted == painted && before == after)
        return;
    _painted = std::move(painted);
    update(before.united(after).toAlignedRect().adjusted(-1, -1, 1, 1));
}

QRectF SubtitleView::plateRect() const
{
    const CaptionPlatePicture &picture = _plates.picture();
    if (picture.image.isNull())
        return {};
    const QSizeF size = picture.plate.size();
    return QRectF(_shown.x() - size.width() / 2, height() - _shown.y() - size.height(), size.width(), size.height());
}

QRectF SubtitleView::statusRect() const
{
    const QSizeF size = _status->stripSize();
    if (!_status->status() || size.isEmpty())
        return {};
    const QRectF plate = plateRect();
    const double bottom = plate.isEmpty() ? height() - _shown.y() : plate.top() - kStackGap;
    return QRectF(_shown.x() - size.width() / 2, bottom - size.height(), size.width(), size.height());
}

bool SubtitleView::statusVisible() const
{
    return _status->showing();
}

QRectF SubtitleView::stackRect() const
{
    QRectF out = statusRect();
    const QRectF plate = plateRect();
    if (!plate.isEmpty()) {
        // The picture reaches past the plate by the shadow's blur.
        const CaptionPlatePicture &shown = _plates.picture();
        const QRectF picture(plate.topLeft() - shown.plate.topLeft(), shown.logicalSize());
        out = out.isEmpty() ? picture : out.united(picture);
    }
    return out;
}

void SubtitleView::updateMask()
{
    _status->place(statusRect());
    const QRectF stack = stackRect();
    const bool interactive = takesGestures() && !stack.isEmpty();
    setAttribute(Qt::WA_TransparentForMouseEvents, !interactive);
    const QRegion before = mask();
    if (stack.isEmpty())
        clearMask();
    else
        setMask(QRegion(stack.toAlignedRect()));
    // What the old mask covered and the new one does not is repainted from beneath: over a
    // picture that does not redraw (paused), a moving or shrinking plate would otherwise leave
    // copies behind.
    const QRegion uncovered = before.subtracted(mask());
    if (!uncovered.isEmpty())
        repaintBeneath(*this, uncovered);
}

void SubtitleView::paintPlate(QPainter &painter)
{
    const QRectF plate = plateRect();
    if (!plate.isEmpty())
        painter.drawImage(plate.topLeft() - _plates.picture().plate.topLeft(), _plates.picture().image);
}

void SubtitleView::paintOverlay(QPainter &painter)
{
    paintPlate(painter);
    _status->paintStrip(painter, statusRect());
}

void SubtitleView::paintEvent(QPaintEvent *)
{
    // The strip paints itself, over the plate's shadow where the two meet.
    QPainter painter(this);
    paintPlate(painter);
}

void SubtitleView::resizeEvent(QResizeEvent *)
{
    rebuild();
}

void SubtitleView::changeEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::FontChange:
    case QEvent::LayoutDirectionChange:
    case QEvent::LanguageChange:
        rebuild();
        break;
    default:
        break;
    }
    QWidget::changeEvent(event);
}

// ---- gestures ----

void SubtitleView::scaleStart(QPointF focal)
{
    const CaptionStyle style = _settings.captionStyle();
    _startBottom = std::max(_input.bottomInset, style.bottom * height());
    _startOffset = style.offsetX;
    _startFontSize = style.fontSize;
    _startFocal = focal;
    _movedVertically = false;
    _dragBottom = _startBottom;
    _dragOffset = _startOffset;
    _dragFontSize = _startFontSize;
    rebuild();
}

void SubtitleView::scaleUpdate(QPointF focal, double scale, int pointers)
{
    if (!_dragBottom)
        return;
    const QPointF delta = focal - _startFocal;
    if (std::abs(delta.y()) > kVerticalLatch)
        _movedVertically = true;
    _dragBottom = _startBottom - delta.y();
    const double W = std::max(1.0, freeWidth());
    _dragOffset = std::clamp(_startOffset + delta.x() / W, -kMaxOffsetX, kMaxOffsetX);
    if (pointers > 1 && std::isfinite(scale))
        _dragFontSize = std::clamp(int(std::lround(_startFontSize * scale)), kMinFontSize, kMaxFontSize);
    rebuild();
}

void SubtitleView::scaleEnd()
{
    if (!_dragBottom)
        return;
    const double bottom = *_dragBottom;
    const double offset = _dragOffset;
    const int fontSize = _dragFontSize.value_or(_startFontSize);
    _dragBottom.reset();
    _dragFontSize.reset();
    const double H = std::max(1, height());
    // Each setter tells the settings' listeners, this view among them, which rebuilds.
    if (_movedVertically)
        _settings.setSubtitleBottom(bottom / H);
    _settings.setCaptionOffsetX(offset);
    _settings.setCaptionFontSize(fontSize);
    rebuild();
    if (!_input.changeReport)
        return;
    if (fontSize != _startFontSize)
        _input.changeReport(QStringLiteral("size"));
    else if (_movedVertically || offset != _startOffset)
        _input.changeReport(QStringLiteral("drag"));
}

void SubtitleView::onWheel(int deltaY)
{
    const int size = _settings.captionFontSize();
    const int next = std::clamp(size + (deltaY > 0 ? kWheelStep : -kWheelStep), kMinFontSize, kMaxFontSize);
    if (next == size)
        return;
    _settings.setCaptionFontSize(next);
    _wheelTimer.start(); // restarts: a burst of steps gives one report
}

void SubtitleView::mousePressEvent(QMouseEvent *event)
{
    if (!takesGestures() || event->button() != Qt::LeftButton || !plateRect().contains(event->position())) {
        event->ignore();
        return;
    }
    _pressAt = event->position();
    event->accept();
}

void SubtitleView::mouseMoveEvent(QMouseEvent *event)
{
    if (!_pressAt) {
        event->ignore();
        return;
    }
    if (!_dragBottom) {
        const QPointF moved = event->position() - *_pressAt;
        if (std::max(std::abs(moved.x()), std::abs(moved.y())) <= kMouseSlop)
            return;
        scaleStart(*_pressAt);
    }
    scaleUpdate(event->position(), 1, 1);
}

void SubtitleView::mouseReleaseEvent(QMouseEvent *event)
{
    if (!_pressAt) {
        event->ignore();
        return;
    }
    _pressAt.reset();
    if (_dragBottom) {
        scaleEnd();
    } else if (_input.tapAction) {
        const auto tap = _input.tapAction; // the action may hand this view new inputs
        tap();
    }
}

void SubtitleView::wheelEvent(QWheelEvent *event)
{
    const int deltaY = event->angleDelta().y();
    if (!takesGestures() || deltaY == 0 || !plateRect().contains(event->position())) {
        event->ignore();
        return;
    }
    // Claimed here, so the player's own wheel handling (volume) does not see the same scroll.
    event->accept();
    onWheel(deltaY);
}

bool SubtitleView::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel: {
        auto *touch = static_cast<QTouchEvent *>(event);
        QList<QPointF> down;
        for (const QEventPoint &point : touch->points()) {
            if (point.state() != QEventPoint::Released)
                down << point.position();
        }
        const bool taken = touchPoints(event->type(), down);
        event->setAccepted(taken);
        return taken || QWidget::event(event);
    }
    default:
        return QWidget::event(event);
    }
}

bool SubtitleView::touchPoints(QEvent::Type type, const QList<QPointF> &down)
{
    if (type == QEvent::TouchCancel) {
        // The system took the touch: whatever was dragged so far is kept, nothing is tapped.
        _touchActive = false;
        _pressAt.reset();
        scaleEnd();
        return true;
    }
    QPointF focal;
    for (const QPointF &point : down)
        focal += point;
    if (!down.isEmpty())
        focal /= down.size();
    double span = 0;
    for (const QPointF &point : down)
        span += QLineF(point, focal).length();
    if (!down.isEmpty())
        span /= down.size();
    const int count = int(down.size());

    if (type == QEvent::TouchBegin) {
        if (!takesGestures() || count == 0 || !plateRect().contains(focal))
            return false;
        _touchActive = true;
        _touchPointers = count;
        _touchFocal = focal;
        _touchSpan = span;
        _pressAt = focal;
        return true;
    }
    if (!_touchActive)
        return false;
    if (count == 0) {
        // The last finger lifted: a tap when it never became a drag.
        _touchActive = false;
        const bool wasDragging = _dragBottom.has_value();
        _pressAt.reset();
        if (wasDragging) {
            scaleEnd();
        } else if (_input.tapAction && type == QEvent::TouchEnd) {
            const auto tap = _input.tapAction; // the action may hand this view new inputs
            tap();
        }
        return true;
    }
    if (count != _touchPointers) {
        // A finger more or less starts a new gesture from the values just stored; focal point
        // and span are measured afresh from here.
        scaleEnd();
        _touchPointers = count;
        _touchFocal = focal;
        _touchSpan = span;
    }
    if (!_dragBottom) {
        const QPointF moved = focal - _touchFocal;
        if (count < 2 && std::max(std::abs(moved.x()), std::abs(moved.y())) <= kTouchSlop)
            return true;
        scaleStart(_touchFocal);
    }
    scaleUpdate(focal, _touchSpan > 0 ? span / _touchSpan : 1, count);
    return true;
}

} // namespace vx
