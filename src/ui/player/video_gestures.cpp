/*
 * Turns raw pointer positions into pinch results, one-pointer gestures and seek targets, without
 * touching a widget or a timer. PinchTracker compares the distance between two fingers with the
 * distance at the start and gives its verdict when the last finger lifts. VideoGestureArbiter
 * moves one press from undecided to a drag, a long press or a rejection, and calls back
 * accordingly. The seek functions then map a drag's horizontal distance to a position in the
 * video.
 */
#include "src/ui/player/video_gestures.h"

#include <QLineF>

#include <algorithm>
#include <cmath>

namespace vx {
namespace {

constexpr std::chrono::seconds kDragSpan{90};
constexpr std::chrono::seconds kShortVideo{180};

} // namespace

// ---- PinchTracker ----

void PinchTracker::down(int id, QPointF position)
{
    // Cleared by the first finger of a new sequence, not by the last one lifting, so a gesture
    // that ends after the pinch still sees pinching() as true.
    if (_pointers.empty())
        _pinching = false;
    const auto it = std::find_if(_pointers.begin(), _pointers.end(), [id](const auto& p) { return p.first == id; });
    if (it != _pointers.end())
        it->second = position;
    else
        _pointers.emplace_back(id, position);
    // Measuring restarts whenever the count becomes two again; a third finger leaves the start
    // distance alone and freezes the scale, since move() only updates it for exactly two.
    if (_pointers.size() == 2) {
        _pinching = true;
        _startDistance = _distance();
        _scale = 1;
    }
}

void PinchTracker::move(int id, QPointF position)
{
    const auto it = std::find_if(_pointers.begin(), _pointers.end(), [id](const auto& p) { return p.first == id; });
    if (it == _pointers.end())
        return;
    it->second = position;
    // Two fingers that began on the same point have no distance to divide by; the scale then stays
    // 1.
    if (_pointers.size() == 2 && _startDistance && *_startDistance > 0)
        _scale = _distance() / *_startDistance;
}

std::optional<PinchResult> PinchTracker::up(int id)
{
    std::erase_if(_pointers, [id](const auto& p) { return p.first == id; });
    // A verdict needs all fingers up and a pinch begun. Fingers 100 apart that end 120 apart give
    // 1.2, fill; 85 apart give 0.85, fit; 105 apart change nothing.
    if (!_pointers.empty() || !_startDistance)
        return std::nullopt;
    const double s = _scale;
    _startDistance.reset();
    _scale = 1;
    if (s >= zoomIn)
        return PinchResult::fill;
    if (s <= zoomOut)
        return PinchResult::fit;
    return std::nullopt;
}

void PinchTracker::reset()
{
    _pointers.clear();
    _startDistance.reset();
    _pinching = false;
    _scale = 1;
}

double PinchTracker::_distance() const
{
    if (_pointers.size() < 2)
        return 0;
    return QLineF(_pointers[0].second, _pointers[1].second).length();
}

// ---- VideoGestureArbiter ----

bool VideoGestureArbiter::press(QPointF at, bool precise)
{
    if (_state != State::idle)
        return false; // one pointer decides; the others belong to the pinch
    _state = State::undecided;
    _start = at;
    _slop = precise ? mouseSlop : touchSlop;
    return true;
}

void VideoGestureArbiter::move(QPointF at)
{
    switch (_state) {
    case State::undecided: {
        const QPointF moved = at - _start;
        const double dx = std::abs(moved.x());
        const double dy = std::abs(moved.y());
        // A tie goes to the drag: with the touch slop of 18, a move of (20, 20) starts dragging,
        // while (20, 25) is rejected until the pointer is released.
        if (dx > _slop && dx >= dy) {
            _state = State::dragging;
            if (_on.horizontalStart)
                _on.horizontalStart(_start);
            // The first update follows at once, so the distance covered within the slop counts
            // towards the drag.
            if (_on.horizontalUpdate)
                _on.horizontalUpdate(at);
        } else if (dy > _slop) {
            // A vertical move is nobody's gesture here: no tap, no hold, no seek.
            _state = State::rejected;
        }
        break;
    }
    case State::dragging:
        if (_on.horizontalUpdate)
            _on.horizontalUpdate(at);
        break;
    default:
        break;
    }
}

void VideoGestureArbiter::release(QPointF at)
{
    const State was = _state;
    // Idle before the callback runs, so a callback that asks for the state or starts a press finds
    // the old gesture finished.
    _state = State::idle;
    switch (was) {
    case State::undecided:
        if (_on.tap)
            _on.tap(at);
        break;
    case State::dragging:
        if (_on.horizontalEnd)
            _on.horizontalEnd();
        break;
    case State::longPressing:
        if (_on.longPressEnd)
            _on.longPressEnd();
        break;
    default:
        break;
    }
}

void VideoGestureArbiter::cancel()
{
    const State was = _state;
    _state = State::idle;
    if (was == State::dragging && _on.horizontalCancel)
        _on.horizontalCancel();
    else if (was == State::longPressing && _on.longPressEnd)
        _on.longPressEnd(); // the speed goes back whatever ended the hold
}

void VideoGestureArbiter::longPressTimeout()
{
    // A timeout that comes after the press became a drag, was rejected or ended is ignored.
    if (_state != State::undecided)
        return;
    _state = State::longPressing;
    if (_on.longPressStart)
        _on.longPressStart();
}

// ---- drag to seek ----

std::chrono::milliseconds dragSeekSpan(std::chrono::microseconds duration)
{
    // Part seconds are cut off: 100.9 s spans 100 s, and 179.9 s still counts as short with 179 s,
    // while 180 s spans 90 s.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
    if (whole < kShortVideo)
        return std::chrono::duration_cast<std::chrono::milliseconds>(whole);
    return kDragSpan;
}

std::chrono::microseconds dragSeekTarget(std::chrono::microseconds start, double dx, double width,
                                         std::chrono::microseconds duration)
{
    // Written as a negation so that a width that is not a number also ends here; the start is
    // returned, kept in range.
    if (!(width > 0) || !std::isfinite(dx))
        return std::clamp(start, std::chrono::microseconds(0), std::max(duration, std::chrono::microseconds(0)));
    const double spanMs = double(dragSeekSpan(duration).count());
    // In a ten-minute video, 200 pixels of an 800 wide area are 0.25 * 90000 = 22500 ms forward; a
    // negative dx goes back.
    const auto offset = std::chrono::milliseconds(std::llround(dx / width * spanMs));
    auto target = start + std::chrono::duration_cast<std::chrono::microseconds>(offset);
    if (target.count() < 0)
        target = std::chrono::microseconds(0);
    // The inner maximum keeps a negative duration from giving a negative position.
    if (target > duration)
        target = std::max(duration, std::chrono::microseconds(0));
    return target;
}

} // namespace vx
