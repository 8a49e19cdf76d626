/*
 * Stacks the player's layers over the picture and is the surface for pointer input they let
 * through. Mouse and touch events both end in pointer(), which feeds every pointer to the pinch
 * tracker and only the primary one to the gesture arbiter. The arbiter's callbacks, helped by the
 * long-press timer, become taps, seeks and a held speed on the host, and a finished pinch switches
 * the picture's fit. The tracker's pinching() is the shared veto: while it holds, drags do not
 * seek and holds do not start.
 */
#include "src/ui/player/video_layer.h"

#include "protocol/window_grid.h"
#include "src/store/app_settings.h"
#include "src/translate/translation_session.h"

#include <QMouseEvent>
#include <QTouchEvent>

#include <cmath>

namespace vx {
namespace {

constexpr int kMousePointer = -1; // the mouse's id among touch points for the pinch detector
constexpr double kBubbleRise = 0.45; // of the way from the middle to the top

} // namespace

// The callbacks are filled in by position, so their order has to match the fields of Callbacks. A
// drag's end and its cancellation share one handler, told apart by the flag.
VideoLayer::VideoLayer(AppSettings &settings, VideoLayerHost &host, QWidget *parent)
    : QWidget(parent)
    , _settings(settings)
    , _host(host)
    , _gestures(VideoGestureArbiter::Callbacks{
          [this](QPointF at) { _host.tap(at); },
          [this](QPointF at) { onHorizontalStart(at); },
          [this](QPointF at) { onHorizontalUpdate(at); },
          [this] { onHorizontalEnd(false); },
          [this] { onHorizontalEnd(true); },
          [this] { onLongPressStart(); },
          [this] { onLongPressEnd(); },
      })
{
    // Without this attribute Qt delivers no touch events to the widget, and pinches could not be
    // seen.
    setAttribute(Qt::WA_AcceptTouchEvents);
    setAutoFillBackground(true);
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);
    _longPress.setSingleShot(true);
    _longPress.setInterval(VideoGestureArbiter::longPressDelay);
    connect(&_longPress, &QTimer::timeout, this, [this] { _gestures.longPressTimeout(); });
    _captions = new SubtitleView(settings, this);
    _captions->hide();
    restack();
}

VideoLayer::~VideoLayer()
{
    // A hold in progress gives the player its speed back.
    onLongPressEnd();
}

// Puts a widget into one of the layer slots. The previous one is hidden, not deleted, and only if
// it is still a child here; setting the same widget again does nothing, and null empties the slot.
void VideoLayer::setSlot(QPointer<QWidget> &slot, QWidget *layer)
{
    if (slot == layer)
        return;
    if (slot && slot->parentWidget() == this)
        slot->hide();
    // Stored before placing, because placeLayer() recognises the bubble, the library button and
    // the chip by comparing with the slots.
    slot = layer;
    if (layer) {
        // Changing the parent hides a widget, so it is shown again once it has its place.
        layer->setParent(this);
        placeLayer(layer);
        layer->show();
    }
    restack();
}

void VideoLayer::setVideoView(QWidget *view)
{
    setSlot(_video, view);
    // The picture takes no input: the gesture surface (this layer) does.
    if (view)
        view->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void VideoLayer::setNoticeLayer(QWidget *layer)
{
    setSlot(_notice, layer);
}
void VideoLayer::setFeedbackBubble(QWidget *bubble)
{
    // The filter comes off while the slot still points to the old bubble; afterwards that one
    // could no longer be reached.
    if (_bubble)
        _bubble->removeEventFilter(this);
    setSlot(_bubble, bubble);
    if (bubble)
        bubble->installEventFilter(this);
}

bool VideoLayer::eventFilter(QObject *watched, QEvent *event)
{
    // The bubble is centred by its size, so a new size or a fresh show needs a new place.
    if (watched == _bubble && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
        placeBubble();
    return QWidget::eventFilter(watched, event);
}
void VideoLayer::setBannerLayer(QWidget *layer)
{
    setSlot(_banner, layer);
}
void VideoLayer::setControlsLayer(QWidget *layer)
{
    setSlot(_controls, layer);
}
void VideoLayer::setLibraryButton(QWidget *button)
{
    setSlot(_library, button);
}
void VideoLayer::setTranslateChip(QWidget *chip)
{
    setSlot(_chip, chip);
}

void VideoLayer::restack()
{
    // Raising in order leaves the last one on top. The controls cover the whole area and take the
    // pointer everywhere while they show, so the banner lies over them, or its close button could
    // not be reached; it takes the pointer only where it is.
    for (QWidget *layer : {_video.data(), _notice.data(), _bubble.data(), _controls.data(), _banner.data(),
                           _library.data(), static_cast<QWidget *>(_captions), _chip.data()}) {
        if (layer)
            layer->raise();
    }
}

void VideoLayer::placeLayer(QWidget *layer)
{
    if (layer == _bubble)
        placeBubble();
    else if (layer == _library || layer == _chip)
        return; // sized and placed by their owners
    else
        layer->setGeometry(rect());
}

void VideoLayer::placeBubble()
{
    if (!_bubble)
        return;
    // A bubble without a layout or a hint of its own reports an invalid size hint; its current
    // size is used then.
    const QSize size = _bubble->sizeHint().isValid() ? _bubble->sizeHint() : _bubble->size();
    // In a layer 400 high the bubble's centre lies at 200 - 0.45 * 200 = 110.
    const double centreY = height() / 2.0 - kBubbleRise * height() / 2.0;
    _bubble->setGeometry(int(std::lround(width() / 2.0 - size.width() / 2.0)),
                         int(std::lround(centreY - size.height() / 2.0)), size.width(), size.height());
}

void VideoLayer::resizeEvent(QResizeEvent *)
{
    // The library button and the chip are left out because their owners place them.
    for (QWidget *layer : {_video.data(), _notice.data(), _bubble.data(), _banner.data(), _controls.data()}) {
        if (layer)
            placeLayer(layer);
    }
    _captions->setGeometry(rect());
}

void VideoLayer::showCaptions(SubtitleViewInput input, bool visible)
{
    // The captions are laid out for the view's geometry, so it has to be current before the input
    // arrives.
    _captions->setGeometry(rect());
    _captions->setInput(std::move(input));
    _captions->setVisible(visible);
}

// ---- gestures ----

void VideoLayer::onHorizontalStart(QPointF at)
{
    // Each update counts from this fixed start, so playback going on during the drag does not
    // shift the target.
    _dragStart = at;
    _dragStartPosition = _host.position();
}

void VideoLayer::onHorizontalUpdate(QPointF at)
{
    // Once a second finger makes it a pinch, the preview stops following the pointer, and the end
    // of the drag drops it.
    if (!_dragStart || !_dragStartPosition || _pinch.pinching())
        return;
    _seekPreview = dragSeekTarget(*_dragStartPosition, at.x() - _dragStart->x(), width(), _host.duration());
    _host.seekPreview(_seekPreview);
}

void VideoLayer::onHorizontalEnd(bool cancelled)
{
    // Read before the state is reset below. A cancelled drag or one that turned into a pinch gives
    // no target, so only the preview is taken away.
    const std::optional<std::chrono::microseconds> target
        = cancelled || _pinch.pinching() ? std::nullopt : _seekPreview;
    _dragStart.reset();
    _dragStartPosition.reset();
    _seekPreview.reset();
    if (target)
        _host.userSeek(*target, QStringLiteral("swipe"));
    _host.seekPreview(std::nullopt);
}

void VideoLayer::onLongPressStart()
{
    if (_pinch.pinching())
        return;
    // Kept until the hold ends; its presence also marks a hold in progress.
    _rateBeforeHold = _host.rate();
    _host.setRate(kHoldRate);
    _host.flash(QString::fromUtf8(kHoldSpeedFlash));
}

void VideoLayer::onLongPressEnd()
{
    // A hold refused because of a pinch saved no rate, so its end must not touch the speed.
    // Clearing the rate also makes a second call, such as the destructor's, harmless.
    if (!_rateBeforeHold)
        return;
    const double rate = *_rateBeforeHold;
    _rateBeforeHold.reset();
    _host.setRate(rate);
}

void VideoLayer::onPinchEnd(std::optional<PinchResult> result)
{
    // Nothing to do while fingers are still down, after a single finger, or when the scale stayed
    // between the two thresholds.
    if (!result)
        return;
    const bool fill = *result == PinchResult::fill;
    _host.control(QStringLiteral("aspect"), fill ? QStringLiteral("fill") : QStringLiteral("fit"));
    _host.setFit(fill ? VideoFit::cover : VideoFit::contain);
    _host.flash(UiText::aspect() + QStringLiteral("：") + (fill ? UiText::aspectFill() : UiText::aspectFit()));
}

// The one entry for mouse and touch. The pinch tracker follows each pointer, while the first
// accepted press becomes the primary pointer and alone drives the arbiter and the long-press
// timer.
void VideoLayer::pointer(PointerPhase phase, int id, QPointF at, bool precise)
{
    switch (phase) {
    case PointerPhase::down:
        _pinch.down(id, at);
        if (!_primary && _gestures.press(at, precise)) {
            _primary = id;
            // The timer runs on when the pointer moves; the arbiter ignores the timeout once the
            // press is no longer undecided.
            _longPress.start();
        }
        break;
    case PointerPhase::move:
        _pinch.move(id, at);
        if (_primary == id)
            _gestures.move(at);
        break;
    case PointerPhase::up:
        // Other fingers lifting leave the primary gesture alone and matter only to the pinch.
        if (_primary == id) {
            _primary.reset();
            _longPress.stop();
            _gestures.release(at);
        }
        onPinchEnd(_pinch.up(id));
        break;
    case PointerPhase::cancel:
        // The system took the pointer: its gesture ends and a pinch changes nothing.
        if (_primary == id) {
            _primary.reset();
            _longPress.stop();
            _gestures.cancel();
        }
        // Still called so that the finger is forgotten and the next sequence starts empty; the
        // result is dropped on purpose.
        _pinch.up(id);
        break;
    }
}

void VideoLayer::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::BackButton) {
        _host.backToLibrary();
        return;
    }
    if (event->button() == Qt::LeftButton)
        pointer(PointerPhase::down, kMousePointer, event->position(), true);
}

void VideoLayer::mouseMoveEvent(QMouseEvent *event)
{
    // Moves without a left press, such as with the right button held, fall through: neither the
    // tracker nor the primary pointer knows the mouse's id then.
    pointer(PointerPhase::move, kMousePointer, event->position(), true);
}

void VideoLayer::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        pointer(PointerPhase::up, kMousePointer, event->position(), true);
}

bool VideoLayer::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel: {
        const bool cancel = event->type() == QEvent::TouchCancel;
        for (const QEventPoint &point : static_cast<QTouchEvent *>(event)->points()) {
            // A cancelled sequence ends for all its points, whatever state each one reports.
            if (cancel) {
                pointer(PointerPhase::cancel, point.id(), point.position(), false);
                continue;
            }
            switch (point.state()) {
            case QEventPoint::Pressed:
                pointer(PointerPhase::down, point.id(), point.position(), false);
                break;
            case QEventPoint::Updated:
                pointer(PointerPhase::move, point.id(), point.position(), false);
                break;
            case QEventPoint::Released:
                pointer(PointerPhase::up, point.id(), point.position(), false);
                break;
            default:
                break;
            }
        }
        // Qt sends the rest of a touch sequence to the widget that accepted its beginning. An
        // unaccepted touch could also come back as mouse events and feed the same finger in twice.
        event->accept();
        return true;
    }
    default:
        return QWidget::event(event);
    }
}

} // namespace vx
