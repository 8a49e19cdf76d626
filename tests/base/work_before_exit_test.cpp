// Work the program must not end before: counted while it lives, awaited within a bound.
#include "base/work_before_exit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

namespace vx {
namespace {

using namespace std::chrono_literals;

TEST(WorkBeforeExit, TheEndWaitsForWorkOnAnotherThreadWithinItsBound)
{
    ASSERT_EQ(workBeforeExitCount(), 0);
    std::optional<WorkBeforeExit> held(std::in_place);
    // Moved into a worker's closure, it still counts once.
    WorkBeforeExit moved(std::move(*held));
    held.reset();
    EXPECT_EQ(workBeforeExitCount(), 1);
    EXPECT_FALSE(awaitWorkBeforeExit(10ms)) << "a piece of work that hangs cannot hold the end for ever";

    std::atomic<bool> go = false;
    std::thread worker([work = std::move(moved), &go]() mutable {
        while (!go)
            std::this_thread::yield();
        work.done();
        work.done(); // once only
    });
    go = true;
    EXPECT_TRUE(awaitWorkBeforeExit(60s));
    EXPECT_EQ(workBeforeExitCount(), 0);
    worker.join();
    EXPECT_EQ(workBeforeExitCount(), 0);
    EXPECT_TRUE(awaitWorkBeforeExit(0ms)) << "nothing left: no wait";
}

} // namespace
} // namespace vx
