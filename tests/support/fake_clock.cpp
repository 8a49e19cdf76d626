#include "tests/support/fake_clock.h"

#include <algorithm>

namespace vx::test {

FakeClock::FakeClock(int64_t wallMicros, int64_t monotonicMs) : _wallMicros(wallMicros), _monotonicMs(monotonicMs)
{
    // A short real interval, not zero: sockets and posted events get their turn first.
    _autoTimer.setInterval(1);
    QObject::connect(&_autoTimer, &QTimer::timeout, [this] { advanceToNextSleeper(); });
}

namespace {

std::vector<std::coroutine_handle<>> &parkedSleepers()
{
    static std::vector<std::coroutine_handle<>> parked;
    return parked;
}

} // namespace

// Work still asleep on this clock (a time-out's expiry after the work it guarded finished, a
// poll the test did not run to its end) is parked for the rest of the process: never resumed,
// since what it would touch may be gone with the test, but still held, so the leak check at
// the end reports only memory nobody holds.
FakeClock::~FakeClock()
{
    for (const Sleeper &sleeper : _sleepers)
        parkedSleepers().push_back(sleeper.handle);
}

QCoro::Task<void> FakeClock::sleep(int64_t ms)
{
    co_await Awaiter{this, _monotonicMs + std::max<int64_t>(0, ms)};
}

bool FakeClock::resumeNextDue(int64_t limit)
{
    auto next = _sleepers.end();
    for (auto it = _sleepers.begin(); it != _sleepers.end(); ++it) {
        if (it->due <= limit
            && (next == _sleepers.end() || it->due < next->due || (it->due == next->due && it->order < next->order)))
            next = it;
    }
    if (next == _sleepers.end())
        return false;
    const Sleeper sleeper = *next;
    _sleepers.erase(next);
    if (sleeper.due > _monotonicMs) {
        _wallMicros += (sleeper.due - _monotonicMs) * 1000;
        _monotonicMs = sleeper.due;
    }
    sleeper.handle.resume();
    return true;
}

void FakeClock::advance(int64_t ms)
{
    const int64_t target = _monotonicMs + std::max<int64_t>(0, ms);
    while (resumeNextDue(target)) {}
    _wallMicros += (target - _monotonicMs) * 1000;
    _monotonicMs = target;
}

bool FakeClock::advanceToNextSleeper()
{
    if (_sleepers.empty())
        return false;
    const auto next = std::min_element(_sleepers.begin(), _sleepers.end(),
                                       [](const Sleeper &a, const Sleeper &b) { return a.due < b.due; });
    advance(std::max<int64_t>(0, next->due - _monotonicMs));
    return true;
}

void FakeClock::jump(int64_t ms)
{
    _wallMicros += ms * 1000;
    _monotonicMs += ms;
    for (auto &sleeper : _sleepers)
        sleeper.due += ms;
}

void FakeClock::setAutoAdvance(bool on)
{
    if (on)
        _autoTimer.start();
    else
        _autoTimer.stop();
}

} // namespace vx::test
