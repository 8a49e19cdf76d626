// Extraction progress and the playback audio gate.
#include "src/audio/extract_progress.h"

#include "tests/support/fake_clock.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

// Checks a step timer and read-position record, and a gate that counts holds and gives out futures
// which complete once the last hold is released. The tests move the clock by hand, so elapsed
// values are exact. Step names decide what the record does: a changed name restarts the timer, and
// "drain" is the step in which read positions count.
TEST(ExtractProgress, StepsRestartTheClockOnlyWhenTheyChange)
{
    test::FakeClock clock;
    ExtractProgress progress(ExtractOwner::whole, clock);
    EXPECT_EQ(progress.step(), QStringLiteral("queued"));
    EXPECT_EQ(extractOwnerName(progress.owner()), QStringLiteral("whole"));
    EXPECT_EQ(extractOwnerText(ExtractOwner::playback), QStringLiteral("ExtractOwner.playback"));
    EXPECT_FALSE(progress.requested());

    clock.advance(40);
    EXPECT_EQ(progress.stepMs(), 40);
    progress.enter(QStringLiteral("drain"));
    clock.advance(100);
    // Entering the current step again keeps its start, so the two advances add up to 100 + 50 =
    // 150; a restart would give 50.
    progress.enter(QStringLiteral("drain"));
    clock.advance(50);
    EXPECT_EQ(progress.stepMs(), 150);
    progress.enter(QStringLiteral("open"));
    EXPECT_EQ(progress.stepMs(), 0);
}

TEST(ExtractProgress, OnlyPositionsReadDuringTheDrainCount)
{
    test::FakeClock clock;
    ExtractProgress progress(ExtractOwner::playback, clock);
    EXPECT_EQ(progress.secondsRead(), std::nullopt);
    progress.enter(QStringLiteral("open"));
    progress.read(23.0, 23.5);
    progress.enter(QStringLiteral("drain"));
    // The read made during "open" left its start of 23.0 but no position.
    EXPECT_EQ(progress.readAt(), std::nullopt);
    EXPECT_EQ(progress.readFrom(), 23.0);
    EXPECT_EQ(progress.secondsRead(), std::nullopt);
    progress.read(23.0, 41.9);
    // 41.9 - 23.0 is 18.9, and the fraction is dropped.
    EXPECT_EQ(progress.secondsRead(), 18);
    progress.read(23.0, 22.0);
    // A position before the start gives 0, not -1.
    EXPECT_EQ(progress.secondsRead(), 0);
}

TEST(PlaybackAudioGate, HoldsReleasesAndVersions)
{
    PlaybackAudioGate gate;
    auto idleNow = gate.idle();
    EXPECT_TRUE(idleNow.isCompleted());

    auto first = gate.hold();
    auto second = gate.hold();
    EXPECT_EQ(gate.holds(), 2);
    auto waiter = gate.idle();
    auto sameWaiter = gate.idle();
    first();
    first(); // a second call of the same release does nothing
    EXPECT_EQ(gate.holds(), 1);
    // Two holds and one effective release make 3.
    EXPECT_EQ(gate.version(), 3);
    EXPECT_FALSE(waiter.isCompleted());
    second();
    EXPECT_EQ(gate.holds(), 0);
    EXPECT_EQ(gate.version(), 4);
    EXPECT_TRUE(waiter.isCompleted());
    EXPECT_TRUE(sameWaiter.isCompleted());

    // A new hold gets a new waiter.
    auto third = gate.hold();
    auto next = gate.idle();
    EXPECT_FALSE(next.isCompleted());
    third();
    test::runTask([](CompleterFuture<void> f) -> QCoro::Task<void> { co_await f; }(next));
}

} // namespace
} // namespace vx
