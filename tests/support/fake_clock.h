// Virtual time for tests: retries, back-offs and long polls run in milliseconds.
#pragma once

#include "base/clock.h"

#include <QObject>
#include <QTimer>

#include <coroutine>
#include <cstdint>
#include <vector>

namespace vx::test {

class FakeClock final : public Clock {
public:
    explicit FakeClock(int64_t wallMicros = 1'700'000'000'000'000, int64_t monotonicMs = 1'000'000);
    ~FakeClock() override;

    int64_t nowMicros() const override { return _wallMicros; }
    int64_t monotonicMs() const override { return _monotonicMs; }
    QCoro::Task<void> sleep(int64_t ms) override;

    // Moves time forward, resuming each sleeper whose time has come in due order (a sleeper
    // that sleeps again within the step is resumed again if its new time falls inside it).
    void advance(int64_t ms);
    // A suspend: wall and monotonic readings jump, but sleepers keep their remaining time,
    // as real timers do not count time the machine spent asleep.
    void jump(int64_t ms);
    // Moves time to the earliest sleeper and resumes it (and any due with it); false when nobody
    // sleeps. Work that starts sleeping during the step is not run past.
    bool advanceToNextSleeper();
    // Whenever the event loop has nothing else to do, moves time to the next sleeper.
    void setAutoAdvance(bool on);

    int sleeperCount() const { return int(_sleepers.size()); }
    // Wall time can be set on its own (a clock change) without touching the monotonic reading.
    void setWallMicros(int64_t micros) { _wallMicros = micros; }

private:
    struct Sleeper {
        int64_t due;
        uint64_t order;
        std::coroutine_handle<> handle;
    };
    struct Awaiter {
        FakeClock *clock;
        int64_t due;
        bool await_ready() const noexcept { return due <= clock->_monotonicMs; }
        void await_suspend(std::coroutine_handle<> handle)
        {
            clock->_sleepers.push_back({due, clock->_nextOrder++, handle});
        }
        void await_resume() const noexcept {}
    };

    bool resumeNextDue(int64_t limit);

    int64_t _wallMicros;
    int64_t _monotonicMs;
    uint64_t _nextOrder = 0;
    std::vector<Sleeper> _sleepers;
    QTimer _autoTimer;
};

} // namespace vx::test
