// Work the program must not end before: run on threads of their own, awaited within a bound and
// joined, so nothing of them is left running when the program ends.
#include "base/work_before_exit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace vx {
namespace {

using namespace std::chrono_literals;

TEST(WorkBeforeExit, TheEndWaitsForTheWorkAndWhatItHoldsWithinItsBound)
{
    ASSERT_TRUE(awaitWorkBeforeExit(60s));
    std::atomic<bool> go = false;
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    startWorkBeforeExit([&go, held = std::move(held)] {
        while (!go)
            std::this_thread::yield();
    });
    EXPECT_EQ(workBeforeExitCount(), 1);
    EXPECT_FALSE(awaitWorkBeforeExit(10ms)) << "work that hangs cannot hold the end for ever";

    go = true;
    EXPECT_TRUE(awaitWorkBeforeExit(60s));
    EXPECT_EQ(workBeforeExitCount(), 0);
    EXPECT_TRUE(watch.expired()) << "what the work held is let go before the end goes on";
    EXPECT_TRUE(awaitWorkBeforeExit(0ms)) << "nothing left: no wait";

    // Many in a row: each finished thread is joined as the next starts, none piles up.
    std::atomic<int> ran = 0;
    for (int i = 0; i < 50; ++i)
        startWorkBeforeExit([&ran] { ++ran; });
    EXPECT_TRUE(awaitWorkBeforeExit(60s));
    EXPECT_EQ(ran, 50);
}

} // namespace
} // namespace vx
