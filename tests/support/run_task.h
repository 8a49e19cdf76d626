// Runs a QCoro task to completion from a test: its own event loop, the task's exception
// rethrown on the test thread, and a deadline that fails the test instead of hanging.
#pragma once

#include "base/run_blocking.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace vx::test {

using vx::TaskDeadlineExceeded;

// How long a test waits by default for what should come at once. It only tells a fault from a
// slow machine, so it is wide: on a loaded machine whole test processes stood still for 20 to
// 80 s, and a test that waited 20 s failed with nothing wrong.
inline constexpr std::chrono::milliseconds kTestWaitDeadline = std::chrono::seconds(60);

// runBlocking with a deadline that fails the test instead of hanging it.
template<typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds deadline = kTestWaitDeadline)
{
    try {
        return runBlocking(std::move(task), deadline);
    } catch (const TaskDeadlineExceeded &) {
        ADD_FAILURE() << "task still running after " << deadline.count() << " ms";
        throw;
    }
}

// Spins the event loop until `predicate` holds; false when the deadline passed first.
inline bool waitUntil(const std::function<bool()> &predicate, std::chrono::milliseconds deadline = kTestWaitDeadline)
{
    QDeadlineTimer timer(deadline);
    while (!predicate()) {
        if (timer.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

} // namespace vx::test
