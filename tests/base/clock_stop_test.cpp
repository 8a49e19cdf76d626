// The end of the event loop ends the work still sleeping on the system clock: its frames and
// what they hold are released (so a leak check sees only real leaks), nothing is reported as a
// failure, and work that catches everything and sleeps again does not spin.
#include "base/clock.h"
#include "base/clock_stop.h"
#include "base/spawn.h"

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <vector>

namespace vx {
namespace {

QCoro::Task<void> holdWhileSleeping(std::shared_ptr<int> held, bool *after)
{
    co_await systemClock().sleep(3'600'000);
    *after = true; // never: the sleep ends with ClockStopped
}

QCoro::Task<void> sleepForever(std::shared_ptr<int> held, int *rounds)
{
    while (true) {
        ++*rounds;
        try {
            co_await systemClock().sleep(3'600'000);
        } catch (...) {
            // Swallows everything, ClockStopped included, and goes round again.
        }
    }
}

TEST(StopSleepers, SleepingWorkEndsCleanlyAndNothingSpins)
{
    std::vector<std::exception_ptr> reported;
    const SpawnErrorReporter previous = setSpawnErrorReporter([&](std::exception_ptr e) { reported.push_back(e); });

    auto first = std::make_shared<int>(1);
    std::weak_ptr<int> firstWatch = first;
    bool after = false;
    spawn(holdWhileSleeping(std::move(first), &after));

    auto second = std::make_shared<int>(2);
    int rounds = 0;
    spawn(sleepForever(std::move(second), &rounds));
    ASSERT_EQ(rounds, 1);
    ASSERT_FALSE(firstWatch.expired()) << "held while it sleeps";

    stopSleepers();
    EXPECT_TRUE(firstWatch.expired()) << "the frame ended and let go of what it held";
    EXPECT_FALSE(after);
    EXPECT_EQ(rounds, 2) << "the catch-all loop slept again once, and that sleep never ends";
    EXPECT_TRUE(reported.empty()) << "the end of the loop is not a failure";
    setSpawnErrorReporter(previous);
}

} // namespace
} // namespace vx
