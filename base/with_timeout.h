// Waits for a task for at most a given time; the task itself keeps running to its end.
// Thread contract: one thread with a Qt event loop.
#pragma once

#include "base/clock.h"
#include "base/completer.h"

#include <QCoro/QCoroTask>
#include <QTimer>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace vx {

class TimeoutError : public std::runtime_error {
public:
    TimeoutError() : std::runtime_error("timed out") {}
};

namespace detail {

template<typename T>
QCoro::Task<void> forwardInto(QCoro::Task<T> task, Completer<T> done)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            done.complete();
        } else {
            done.complete(co_await std::move(task));
        }
    } catch (...) {
        done.completeError(std::current_exception());
    }
}

template<typename T>
QCoro::Task<void> expireOnClock(Clock &clock, int64_t ms, Completer<T> done)
{
    co_await clock.sleep(ms);
    done.completeError(TimeoutError());
}

} // namespace detail

// The task's outcome, or TimeoutError once `timeout` of real time has passed. QCoro cannot
// cancel the task: whoever owns its resources must stop it (abort a reply, set a flag).
template<typename T>
QCoro::Task<T> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds timeout)
{
    Completer<T> done;
    detail::forwardInto<T>(std::move(task), done);
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [done]() mutable { done.completeError(TimeoutError()); });
    timer.start(timeout);
    co_return co_await done.future();
}

// The same on a Clock, so tests drive the time-out with a FakeClock. The clock's sleeper
// stays registered until its time passes even when the task finished first.
template<typename T>
QCoro::Task<T> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds timeout, Clock &clock)
{
    Completer<T> done;
    detail::forwardInto<T>(std::move(task), done);
    detail::expireOnClock<T>(clock, timeout.count(), done);
    co_return co_await done.future();
}

} // namespace vx
