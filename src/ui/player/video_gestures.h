// Pointer gestures on the picture, apart from the widgets that receive the events: the pinch
// detector that switches the picture between fill and fit, the arbitration between a tap, a
// horizontal drag and a long press of one pointer (Qt has none between its recognisers), and
// the arithmetic of drag to seek. Pure state machines; UI thread.
#pragma once

#include <QPointF>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace vx {

enum class PinchResult { fill, fit };

class PinchTracker {
public:
    static constexpr double zoomIn = 1.15;  // a finished pinch at or above: fill
    static constexpr double zoomOut = 0.87; // at or below: fit

    void down(int id, QPointF position);
    void move(int id, QPointF position);
    std::optional<PinchResult> up(int id);
    void reset();

    // A pinch began and no new touch sequence has started since; keeps drag to seek and hold
    // for speed from acting until then.
    bool pinching() const { return _pinching; }
    double scale() const { return _scale; }

private:
    double _distance() const;

    std::vector<std::pair<int, QPointF>> _pointers; // in the order they went down
    std::optional<double> _startDistance;
    double _scale = 1;
    bool _pinching = false;
};

// What one pointer on the picture turns into. Fed press, move, release and cancel, plus the
// long-press timeout from the owner's timer; calls back the gesture that won.
class VideoGestureArbiter {
public:
    static constexpr std::chrono::milliseconds longPressDelay{500};
    static constexpr double mouseSlop = 2;  // a precise pointer starts dragging this soon
    static constexpr double touchSlop = 18;

    struct Callbacks {
        std::function<void(QPointF)> tap;                   // on release
        std::function<void(QPointF)> horizontalStart;       // where the drag started
        std::function<void(QPointF)> horizontalUpdate;      // the pointer now
        std::function<void()> horizontalEnd;
        std::function<void()> horizontalCancel;             // the system took the pointer
        std::function<void()> longPressStart;
        std::function<void()> longPressEnd;
    };

    explicit VideoGestureArbiter(Callbacks callbacks) : _on(std::move(callbacks)) {}

    // True when the press starts a gesture here (the owner then starts the long-press timer).
    bool press(QPointF at, bool precise);
    void move(QPointF at);
    void release(QPointF at);
    void cancel();
    // The owner's timer ran out while the press was still undecided.
    void longPressTimeout();

    enum class State { idle, undecided, dragging, longPressing, rejected };
    State state() const { return _state; }

private:
    Callbacks _on;
    State _state = State::idle;
    QPointF _start;
    double _slop = touchSlop;
};

// A drag over the whole width moves this far: 90 s, or the whole length of a video shorter
// than three minutes (whole seconds).
std::chrono::milliseconds dragSeekSpan(std::chrono::microseconds duration);

// The position a horizontal drag of `dx` pixels over an area `width` wide asks for, from
// `start`, kept within 0..duration.
std::chrono::microseconds dragSeekTarget(std::chrono::microseconds start, double dx, double width,
                                         std::chrono::microseconds duration);

} // namespace vx
