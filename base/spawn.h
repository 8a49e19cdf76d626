// Work started without waiting: every failure is reported, none is silently dropped.
// Thread contract: spawn on a thread with a running Qt event loop; the reporter runs there.
#pragma once

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <utility>

namespace vx {

using SpawnErrorReporter = std::function<void(std::exception_ptr)>;

// The composition root points this at the client error reporter. Until then (and in tests
// that do not set one) failures go to the warning log. Returns the previous reporter.
SpawnErrorReporter setSpawnErrorReporter(SpawnErrorReporter reporter);

// Hands an exception to the current reporter; a failing reporter is itself ignored.
void reportSpawnError(std::exception_ptr error) noexcept;

namespace detail {

template<typename T>
QCoro::Task<void> spawnGuard(QCoro::Task<T> task)
{
    try {
        co_await std::move(task);
    } catch (...) {
        reportSpawnError(std::current_exception());
    }
}

} // namespace detail

// Starts (or keeps running) `task` without waiting for it. The task's result is dropped and
// any exception it throws goes to the spawn error reporter.
template<typename T>
void spawn(QCoro::Task<T> task)
{
    // QCoro frames outlive their Task object until they finish, so dropping it here is safe.
    detail::spawnGuard<T>(std::move(task));
}

// The same for a function that makes the task; a synchronous throw is reported too.
template<typename F>
requires std::is_invocable_v<F>
void spawn(F &&makeTask)
{
    try {
        spawn(std::forward<F>(makeTask)());
    } catch (...) {
        reportSpawnError(std::current_exception());
    }
}

} // namespace vx
