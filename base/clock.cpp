#include "base/clock.h"

#include <QCoro/QCoroTimer>
#include <QTimer>

#include <chrono>
#include <ctime>

namespace vx {

int64_t SystemClock::nowMicros() const
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t SystemClock::monotonicMs() const
{
    timespec ts{};
    // BOOTTIME, unlike MONOTONIC, includes time spent suspended.
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

QCoro::Task<void> SystemClock::sleep(int64_t ms)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    timer.start(std::chrono::milliseconds(ms < 0 ? 0 : ms));
    co_await timer;
}

Clock &systemClock()
{
    static SystemClock clock;
    return clock;
}

} // namespace vx
