// spawn, Completer, SerialChain and withTimeout: the small async machinery everything rests on.
#include "base/completer.h"
#include "base/serial_chain.h"
#include "base/spawn.h"
#include "base/with_timeout.h"

#include "tests/support/fake_clock.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace vx;
using vx::test::FakeClock;
using vx::test::runTask;
using vx::test::waitUntil;

namespace {

// Wraps a future in a task, the form that runTask and withTimeout take. The future is passed by
// value, so it lives in the coroutine frame for as long as the wait lasts.
QCoro::Task<int> waitFor(CompleterFuture<int> future)
{
    co_return co_await future;
}

// Restores the default reporter however a test ends.
struct ReporterScope {
    // The setter returns the reporter it replaces, so nested scopes restore one another in reverse
    // order.
    explicit ReporterScope(SpawnErrorReporter reporter) : previous(setSpawnErrorReporter(std::move(reporter))) {}
    ~ReporterScope() { setSpawnErrorReporter(previous); }
    SpawnErrorReporter previous;
};

// Rethrowing is the way to reach the message behind an exception_ptr. The pointer must not be
// null, and an exception not derived from std::exception passes on to the caller.
std::string messageOf(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return e.what();
    }
}

} // namespace

TEST(Completer, WakesEveryWaiterWithTheFirstOutcomeOnly)
{
    Completer<int> completer;
    // QCoro tasks start at once, so both waiters are already suspended on the future when the
    // value arrives.
    auto first = waitFor(completer.future());
    auto second = waitFor(completer.future());
    EXPECT_TRUE(completer.complete(7));
    EXPECT_FALSE(completer.complete(8));
    EXPECT_FALSE(completer.completeError(std::runtime_error("late")));
    EXPECT_EQ(runTask(std::move(first)), 7);
    EXPECT_EQ(runTask(std::move(second)), 7);
    // A waiter that arrives after completion does not suspend.
    EXPECT_EQ(runTask(waitFor(completer.future())), 7);
}

TEST(Completer, ErrorReachesTheWaiter)
{
    Completer<int> completer;
    auto waiting = waitFor(completer.future());
    completer.completeError(std::runtime_error("boom"));
    EXPECT_THROW(runTask(std::move(waiting)), std::runtime_error);
}

TEST(Completer, WaitersResumeLaterNotInsideComplete)
{
    Completer<void> completer;
    bool resumed = false;
    // Future and flag are parameters rather than captures: parameters are copied into the
    // coroutine frame, while this temporary closure is gone after the statement.
    auto waiter = [](CompleterFuture<void> future, bool *flag) -> QCoro::Task<void> {
        co_await future;
        *flag = true;
    }(completer.future(), &resumed);
    completer.complete();
    EXPECT_FALSE(resumed) << "the completing caller must not run the waiter's code";
    runTask(std::move(waiter));
    EXPECT_TRUE(resumed);
}

TEST(Spawn, ReportsFailuresOfDetachedWork)
{
    std::vector<std::string> reported;
    ReporterScope scope([&](std::exception_ptr error) { reported.push_back(messageOf(error)); });

    Completer<void> gate;
    spawn([](CompleterFuture<void> future) -> QCoro::Task<void> {
        co_await future;
        throw std::runtime_error("after a wait");
    }(gate.future()));
    // Neither this body nor the next contains co_await or co_return, so both lambdas are plain
    // functions that throw while spawn calls them, before a task exists.
    spawn([]() -> QCoro::Task<int> { throw std::logic_error("at once"); });
    spawn([]() -> QCoro::Task<void> { throw std::runtime_error("from the factory"); });
    gate.complete();

    ASSERT_TRUE(waitUntil([&] { return reported.size() == 3; }));
    // The gated work was spawned first but is reported last, because it resumes only after
    // gate.complete(), once the event loop turns.
    EXPECT_EQ(reported[0], "at once");
    EXPECT_EQ(reported[1], "from the factory");
    EXPECT_EQ(reported[2], "after a wait");
}

TEST(Spawn, AFailingReporterIsContained)
{
    ReporterScope scope([](std::exception_ptr) { throw std::runtime_error("reporter broke"); });
    EXPECT_NO_THROW(spawn([]() -> QCoro::Task<void> { throw std::runtime_error("x"); }));
}

TEST(SerialChain, RunsJobsOneAtATimeInCallOrderEvenAfterAFailure)
{
    SerialChain chain;
    std::vector<std::string> log;
    int running = 0;
    int mostAtOnce = 0;
    // One gate per job keeps a started job suspended, so a second job running alongside it would
    // raise mostAtOnce to 2.
    std::vector<Completer<void>> gates(3);

    auto job = [&](int index, bool fail) {
        // index and fail are captured by value because the job may start long after job() has
        // returned.
        return [&, index, fail]() -> QCoro::Task<int> {
            ++running;
            mostAtOnce = std::max(mostAtOnce, running);
            log.push_back("start " + std::to_string(index));
            co_await gates[index].future();
            log.push_back("end " + std::to_string(index));
            --running;
            if (fail)
                throw std::runtime_error("job failed");
            co_return index * 10;
        };
    };

    auto a = chain.run(job(0, false));
    auto b = chain.run(job(1, true));
    auto c = chain.run(job(2, false));
    EXPECT_FALSE(chain.isIdle());
    // Release in reverse order: the chain, not the gates, decides the order.
    gates[2].complete();
    gates[1].complete();
    gates[0].complete();

    EXPECT_EQ(runTask(std::move(a)), 0);
    EXPECT_THROW(runTask(std::move(b)), std::runtime_error);
    // The third job still runs and gives 2 * 10 although the second one threw: a failure reaches
    // its own caller and does not break the chain.
    EXPECT_EQ(runTask(std::move(c)), 20);
    EXPECT_EQ(mostAtOnce, 1);
    EXPECT_EQ(log, (std::vector<std::string>{"start 0", "end 0", "start 1", "end 1", "start 2", "end 2"}));
    // The chain may become idle slightly after the last result is delivered, so this waits instead
    // of checking once.
    ASSERT_TRUE(waitUntil([&] { return chain.isIdle(); }));
}

TEST(SerialChain, QueuedJobsSurviveTheChainObject)
{
    Completer<void> gate;
    std::vector<int> order;
    QCoro::Task<void> first, second;
    {
        // When this scope ends, the first job is suspended at the gate and the second has not
        // started, so the queue must not depend on the chain object.
        SerialChain chain;
        first = chain.run([&]() -> QCoro::Task<void> {
            co_await gate.future();
            order.push_back(1);
        });
        second = chain.run([&]() -> QCoro::Task<void> {
            order.push_back(2);
            // Makes the lambda a coroutine; without it the body would return no task at all.
            co_return;
        });
    }
    gate.complete();
    // Waiting for the second job is enough, since it can only start after the first has ended.
    runTask(std::move(second));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(WithTimeout, GivesTheResultWhenInTimeAndTimeoutErrorOtherwise)
{
    FakeClock clock;
    Completer<int> slow;
    auto timed = withTimeout(waitFor(slow.future()), std::chrono::milliseconds(500), clock);
    clock.advance(499);
    // This limit starts at 499 ms and would end at 999, while the first ends at 500. The completer
    // is destroyed when the inner lambda returns, so the future has to keep the outcome itself.
    auto fast = withTimeout(waitFor([] {
                                Completer<int> c;
                                c.complete(5);
                                return c.future();
                            }()),
                            std::chrono::milliseconds(500), clock);
    EXPECT_EQ(runTask(std::move(fast)), 5);
    clock.advance(1);
    EXPECT_THROW(runTask(std::move(timed)), TimeoutError);
    // The task itself is not cancelled; completing it later is harmless.
    slow.complete(1);
}

TEST(WithTimeout, RealTimerVariantTimesOut)
{
    Completer<int> never;
    EXPECT_THROW(runTask(withTimeout(waitFor(never.future()), std::chrono::milliseconds(20))), TimeoutError);
    // The timeout does not cancel the wait, so this gives the still suspended waiter an outcome.
    never.complete(0);
}
