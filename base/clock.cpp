#include "base/clock.h"

#include "base/clock_stop.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <ctime>
#include <memory>
#include <set>
#include <utility>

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

namespace {

// One suspended sleep: resumed by its timer, or by stopSleepers with `stopped` set.
struct Sleeper {
    std::coroutine_handle<> handle;
    QTimer timer;
    bool stopped = false;
};

struct SleeperRegistry {
    std::set<Sleeper *> waiting;
    // Sleeps begun after the stop: never resumed, but held here, so work parked at the end is
    // still owned by someone and not mistaken for lost memory.
    std::set<Sleeper *> parked;
    bool stopped = false;
    bool hooked = false;
};

SleeperRegistry &sleepers()
{
    thread_local SleeperRegistry registry;
    return registry;
}

class SleepAwaiter {
public:
    explicit SleepAwaiter(int64_t ms) : _ms(ms), _owned(std::make_unique<Sleeper>()), _sleeper(*_owned) {}
    SleepAwaiter(SleepAwaiter &&other) noexcept
        : _ms(other._ms), _owned(std::move(other._owned)), _sleeper(*_owned)
    {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        _sleeper.handle = handle;
        SleeperRegistry &registry = sleepers();
        if (registry.stopped) {
            registry.parked.insert(&_sleeper); // never resumed: nothing runs after the loop has ended
            return;
        }
        registry.waiting.insert(&_sleeper);
        _sleeper.timer.setSingleShot(true);
        _sleeper.timer.setTimerType(Qt::PreciseTimer);
        Sleeper *sleeper = &_sleeper;
        QObject::connect(&_sleeper.timer, &QTimer::timeout, [sleeper] {
            sleepers().waiting.erase(sleeper);
            sleeper->handle.resume();
        });
        _sleeper.timer.start(std::chrono::milliseconds(_ms < 0 ? 0 : _ms));
    }
    void await_resume()
    {
        if (_sleeper.stopped)
            throw ClockStopped{};
    }

private:
    int64_t _ms;
    // On the heap: the timer's connection and the registry point at it, wherever the awaiter
    // itself is moved.
    std::unique_ptr<Sleeper> _owned;
    Sleeper &_sleeper;
};

} // namespace

QCoro::Task<void> SystemClock::sleep(int64_t ms)
{
    SleeperRegistry &registry = sleepers();
    if (!registry.hooked && QCoreApplication::instance()
        && QThread::currentThread() == QCoreApplication::instance()->thread()) {
        registry.hooked = true;
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] { stopSleepers(); });
    }
    // A named awaiter: g++ 12 destroys a temporary with non-trivial members built inside the
    // co_await expression twice.
    SleepAwaiter nap(ms);
    co_await std::move(nap);
}

void stopSleepers()
{
    SleeperRegistry &registry = sleepers();
    registry.stopped = true;
    // Each resumed sleeper may end others (or start new sleeps, which never end): take one at a
    // time from what is still waiting.
    while (!registry.waiting.empty()) {
        Sleeper *sleeper = *registry.waiting.begin();
        registry.waiting.erase(registry.waiting.begin());
        sleeper->timer.stop();
        sleeper->stopped = true;
        sleeper->handle.resume();
    }
}

Clock &systemClock()
{
    static SystemClock clock;
    return clock;
}

} // namespace vx
