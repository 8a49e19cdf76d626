// Time for everything that waits or stamps: wall time, a suspend-proof monotonic reading, sleep.
#pragma once

#include <QCoro/QCoroTask>

#include <cstdint>

namespace vx {

class Clock {
public:
    virtual ~Clock() = default;

    // Wall time in microseconds since the Unix epoch: stamps, file ages, logs.
    virtual int64_t nowMicros() const = 0;
    // Monotonic milliseconds that keep counting while the machine sleeps, so a
    // deadline that passed during a suspend is seen as passed on resume.
    virtual int64_t monotonicMs() const = 0;
    // Resumes on the calling thread's event loop after at least `ms` (0 yields once).
    virtual QCoro::Task<void> sleep(int64_t ms) = 0;

    int64_t nowMs() const { return nowMicros() / 1000; }
};

class SystemClock final : public Clock {
public:
    int64_t nowMicros() const override;
    int64_t monotonicMs() const override;
    QCoro::Task<void> sleep(int64_t ms) override;
};

// The process-wide real clock; logic takes a Clock& so tests can hand in a fake one.
Clock &systemClock();

} // namespace vx
