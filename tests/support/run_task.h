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

// How long a test waits for what must follow at once from what it did (a connection closed to
// make room, an answer that nothing holds back), where the 60 s guard would also let a slower
// cause pass for it (an idle timer, a grace that ran out). A process that stood still past it
// still catches up on its waiting events before the wait fails (see waitUntil).
inline constexpr std::chrono::milliseconds kAtOnceDeadline = std::chrono::seconds(5);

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

// Spins the event loop until `predicate` holds; false when the deadline passed first and the
// events already waiting then (a process that stood still has many) did not make it hold.
inline bool waitUntil(const std::function<bool()> &predicate, std::chrono::milliseconds deadline = kTestWaitDeadline)
{
    constexpr int kCatchUpRounds = 50;
    QDeadlineTimer timer(deadline);
    while (!predicate()) {
        if (timer.hasExpired()) {
            for (int round = 0; round < kCatchUpRounds; ++round) {
                QCoreApplication::processEvents(QEventLoop::AllEvents);
                if (predicate())
                    return true;
            }
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

} // namespace vx::test
