/*
 * Turns player ticks into orders to start windows. Each update compares the position with the
 * previous one to spot a seek, forgets windows behind the playhead, holds back while a seek
 * settles, then starts the current window and considers the next. _started keeps a window from
 * being ordered twice, while _finished, filled by markFinished between ticks, lets the next window
 * go without the fallback wait.
 */
#include "protocol/window_scheduler.h"

#include "protocol/window_grid.h"

#include <algorithm>

namespace vx {

namespace {

constexpr double kMicrosPerSecond = 1'000'000.0;

} // namespace

WindowScheduler::WindowScheduler(std::optional<AdaptivePrefetch> prefetch, RuntimePolicy policy, double duration)
    : _policy(std::move(policy))
    , _prefetch(std::move(prefetch))
    , _duration(duration)
    , _count(windowCountForDuration(duration))
{}

bool WindowScheduler::isSeek(double from, double to, int64_t elapsedMicros) const
{
    const double elapsedSeconds = double(elapsedMicros) / kMicrosPerSecond;
    // The limit grows with the time between ticks, so a late tick is not taken for a seek. With a
    // minimum of 2 s, a margin of 2 and a slack of 1 s, ticks 0.25 s apart give max(2, 1.5) = 2 s,
    // and ticks 3 s apart give 7 s.
    const double forwardLimit = std::max(_policy.seconds(policy::timing::seekForwardMinMs),
                                         elapsedSeconds * _policy.number(policy::timing::playbackRateMargin)
                                             + _policy.seconds(policy::timing::seekForwardSlackMs));
    const double moved = to - from;
    return moved < -_policy.seconds(policy::timing::seekBackwardMs) || moved > forwardLimit;
}

ScheduleUpdate WindowScheduler::update(int64_t nowMicros, bool playing, double position)
{
    // A clock that stepped back must not count as negative waiting.
    const int64_t elapsed = _lastTime ? std::max<int64_t>(0, nowMicros - *_lastTime) : 0;
    const std::optional<double> previous = _lastPosition;
    const int64_t current = windowIndexAt(position, _duration);
    // Stored before the early return below, so the next tick measures from here and one jump is
    // not reported again.
    _lastPosition = position;
    _lastTime = nowMicros;

    ScheduleUpdate result;
    result.window = current;

    if (previous && isSeek(*previous, position, elapsed)) {
        result.seek = true;
        // A further seek while settling moves the deadline on.
        _settleUntil = nowMicros + _policy.duration(policy::session::seekSettleMs).count();
        // After a seek to window 10, the marks of 10 and 11 survive and those windows are not
        // ordered again; others are forgotten so that they can restart.
        const auto elsewhere = [&](int64_t i) { return i != current && i != current + 1; };
        std::erase_if(_started, elsewhere);
        std::erase_if(_finished, elsewhere);
        _waitWindow.reset();
        _waitedMicros = 0;
    }

    const auto behind = [&](int64_t i) { return i < current; };
    std::erase_if(_started, behind);
    std::erase_if(_finished, behind);

    if (_settleUntil && nowMicros < *_settleUntil)
        return result;
    _settleUntil.reset();

    if (_started.insert(current).second)
        result.start.push_back(current);

    const int64_t next = current + 1;
    if (playing && next < _count && !_started.contains(next)) {
        const double untilEnd = windowRange(current, _duration).rangeEnd - position;
        if (untilEnd <= prefetchLeadSeconds()) {
            // The first tick inside the lead only arms the counter. Later ones add their elapsed
            // time, and ticks while paused do not reach this point.
            if (_waitWindow != current) {
                _waitWindow = current;
                _waitedMicros = 0;
            } else if (!result.seek) {
                _waitedMicros += elapsed;
            }
            if (_finished.contains(current)
                || _waitedMicros >= _policy.duration(policy::session::prefetchFallbackMs).count()) {
                _started.insert(next);
                result.start.push_back(next);
            }
        }
    }
    return result;
}

void WindowScheduler::markFinished(int64_t index)
{
    _finished.insert(index);
}

double WindowScheduler::prefetchLeadSeconds() const
{
    const double base = _policy.number(policy::session::prefetchLeadMs) / 1000.0;
    return _prefetch ? _prefetch->leadSeconds(base) : base;
}

} // namespace vx
