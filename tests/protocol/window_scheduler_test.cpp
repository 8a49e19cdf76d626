#include "protocol/window_grid.h"
#include "protocol/window_scheduler.h"

#include "tests/support/fake_clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace vx;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

constexpr int64_t kTickMs = 250;

// Drives a scheduler the way the session does: one update per player tick on a virtual clock.
class Script {
public:
    explicit Script(double duration, RuntimePolicy policy = {}, std::optional<AdaptivePrefetch> prefetch = {})
        : scheduler(std::move(prefetch), std::move(policy), duration)
    {}

    // The first tick happens at the current time; each later one a tick interval after the last.
    ScheduleUpdate tick(double position, bool playing = true)
    {
        if (_ticked)
            clock.advance(kTickMs);
        _ticked = true;
        return scheduler.update(clock.nowMicros(), playing, position);
    }

    // Plays on in real time from the last position until a tick starts something; returns the
    // position of that tick, or -1 when nothing started within `maxTicks`.
    double playUntilStart(double from, ScheduleUpdate &started, int maxTicks = 200)
    {
        double position = from;
        for (int i = 0; i < maxTicks; ++i) {
            position += kTickMs / 1000.0;
            started = tick(position);
            if (!started.start.empty())
                return position;
        }
        return -1;
    }

    test::FakeClock clock;
    WindowScheduler scheduler;

private:
    bool _ticked = false;
};

RuntimePolicy policyFrom(const char *document)
{
    return RuntimePolicy(nlohmann::json::parse(document));
}

} // namespace

TEST(WindowScheduler, FirstTickStartsTheWindowUnderThePlayheadOnce)
{
    Script s(150);
    const ScheduleUpdate first = s.tick(0);
    EXPECT_THAT(first.start, ElementsAre(0));
    EXPECT_FALSE(first.seek);
    EXPECT_EQ(first.window, 0);
    EXPECT_THAT(s.tick(0.25).start, IsEmpty());
    EXPECT_EQ(s.scheduler.lastPosition(), 0.25);
}

TEST(WindowScheduler, NextWindowStartsAfterSixSecondsInTheLeadZone)
{
    Script s(150);
    EXPECT_THAT(s.tick(10.5).start, ElementsAre(0)); // 19.5 s before the end: inside the 20 s lead
    ScheduleUpdate update;
    EXPECT_EQ(s.playUntilStart(10.5, update), 16.5);
    EXPECT_THAT(update.start, ElementsAre(1));
    EXPECT_EQ(update.window, 0);
}

TEST(WindowScheduler, NextWindowStartsOnceTheCurrentOneFinishes)
{
    Script s(150);
    EXPECT_THAT(s.tick(10.5).start, ElementsAre(0));
    EXPECT_THAT(s.tick(10.75).start, IsEmpty());
    s.scheduler.markFinished(0);
    EXPECT_THAT(s.tick(11.0).start, ElementsAre(1));

    // Finished before the lead zone: the next window still waits for the zone.
    Script early(150);
    EXPECT_THAT(early.tick(5).start, ElementsAre(0));
    early.scheduler.markFinished(0);
    ScheduleUpdate update;
    EXPECT_EQ(early.playUntilStart(5, update), 10.0); // exactly 20 s before the end counts
    EXPECT_THAT(update.start, ElementsAre(1));
}

TEST(WindowScheduler, SeekFrom12To95SettlesThenStartsTheNewWindow)
{
    Script s(150);
    EXPECT_THAT(s.tick(12.0).start, ElementsAre(0));

    const ScheduleUpdate seek = s.tick(95.0);
    EXPECT_TRUE(seek.seek);
    EXPECT_THAT(seek.start, IsEmpty());
    EXPECT_EQ(seek.window, 3);

    for (double position : {95.25, 95.5, 95.75}) { // 250, 500, 750 ms after the seek
        const ScheduleUpdate settling = s.tick(position);
        EXPECT_FALSE(settling.seek) << position;
        EXPECT_THAT(settling.start, IsEmpty()) << position;
    }
    EXPECT_THAT(s.tick(96.0).start, ElementsAre(3)); // 1000 ms after: settled

    // Window 4 follows by the lead rules: zone at 100 s, then the 6 s fallback.
    ScheduleUpdate update;
    EXPECT_EQ(s.playUntilStart(96.0, update), 106.0);
    EXPECT_THAT(update.start, ElementsAre(4));
}

TEST(WindowScheduler, SeekThresholds)
{
    struct Case {
        double from;
        double to;
        int64_t elapsedMs;
        bool seek;
    } cases[] = {
        {12.00, 11.96, 250, false}, // 40 ms back: jitter of the position report
        {12.00, 11.90, 250, true},  {12.0, 15.5, 250, false}, // 0.25 s x 12 + 0.5 s
        {12.0, 15.6, 250, true},    {12.0, 13.0, 0, false}, // the 1 s floor of the forward limit
        {12.0, 13.1, 0, true},      {12.0, 30.0, 2000, false}, // a long tick allows more: 2 x 12 + 0.5
        {12.0, 37.0, 2000, true},
    };
    for (const Case &c : cases) {
        WindowScheduler scheduler(std::nullopt, RuntimePolicy(), 150);
        test::FakeClock clock;
        scheduler.update(clock.nowMicros(), true, c.from);
        clock.advance(c.elapsedMs);
        EXPECT_EQ(scheduler.update(clock.nowMicros(), true, c.to).seek, c.seek)
            << c.from << " -> " << c.to << " in " << c.elapsedMs << " ms";
    }
}

TEST(WindowScheduler, PausedStartsTheCurrentWindowButNeverTheNext)
{
    Script s(150);
    EXPECT_THAT(s.tick(25, false).start, ElementsAre(0));
    s.scheduler.markFinished(0);
    for (int i = 0; i < 40; ++i)
        EXPECT_THAT(s.tick(25, false).start, IsEmpty());
    EXPECT_THAT(s.tick(25, true).start, ElementsAre(1));
}

TEST(WindowScheduler, NothingStartsPastTheLastWindow)
{
    Script s(45);
    EXPECT_THAT(s.tick(40).start, ElementsAre(1));
    s.scheduler.markFinished(1);
    ScheduleUpdate update;
    EXPECT_EQ(s.playUntilStart(40, update, 40), -1);
}

TEST(WindowScheduler, AStartedWindowIsHandedOutAgainOnlyAfterItIsCleared)
{
    Script s(150);
    EXPECT_THAT(s.tick(29.5).start, ElementsAre(0));
    s.scheduler.markFinished(0);
    EXPECT_THAT(s.tick(29.75).start, ElementsAre(1));
    EXPECT_THAT(s.tick(30.0).start, IsEmpty()); // window 1 runs already; window 0 drops behind

    const ScheduleUpdate back = s.tick(5.0);
    EXPECT_TRUE(back.seek);
    EXPECT_THAT(back.start, IsEmpty());
    for (double position : {5.25, 5.5, 5.75})
        EXPECT_THAT(s.tick(position).start, IsEmpty());
    // Window 0 fell below the playhead earlier and starts again; window 1, the one after the
    // seek target, stays handed out and is not started twice.
    EXPECT_THAT(s.tick(6.0).start, ElementsAre(0));
    s.scheduler.markFinished(0);
    ScheduleUpdate update;
    EXPECT_EQ(s.playUntilStart(6.0, update, 80), -1);
}

TEST(WindowScheduler, AdaptiveLeadWidensTheZone)
{
    AdaptivePrefetch prefetch(30, 5);
    Script s(150, RuntimePolicy(), prefetch.fresh());
    EXPECT_EQ(s.scheduler.prefetchLeadSeconds(), 20.0);
    ASSERT_NE(s.scheduler.prefetch(), nullptr);
    s.scheduler.prefetch()->windowDone(22000);
    EXPECT_EQ(s.scheduler.prefetchLeadSeconds(), 27.0);
    EXPECT_TRUE(prefetch.history().empty()); // the template is untouched

    EXPECT_THAT(s.tick(2.75).start, ElementsAre(0));
    s.scheduler.markFinished(0);
    EXPECT_THAT(s.tick(3.0).start, ElementsAre(1));

    EXPECT_EQ(WindowScheduler(std::nullopt, RuntimePolicy(), 150).prefetch(), nullptr);
}

TEST(WindowScheduler, TimingsComeFromThePolicy)
{
    Script s(150, policyFrom(R"({"runtime": {"session": {"seekSettleMs": 100, "prefetchFallbackMs": 1000,
                                                         "prefetchLeadMs": 5000}}})"));
    EXPECT_EQ(s.scheduler.prefetchLeadSeconds(), 5.0);
    EXPECT_THAT(s.tick(12.0).start, ElementsAre(0));
    EXPECT_TRUE(s.tick(60.0).seek);
    EXPECT_THAT(s.tick(60.25).start, ElementsAre(2)); // 250 ms after the seek: settled already

    ScheduleUpdate update;
    EXPECT_EQ(s.playUntilStart(60.25, update), 86.0); // zone at 85 s, fallback after 1 s
    EXPECT_THAT(update.start, ElementsAre(3));
}

TEST(WindowScheduler, RefusesABadDuration)
{
    EXPECT_THROW(WindowScheduler(std::nullopt, RuntimePolicy(), 0), WindowArgumentError);
}

// ---- AdaptivePrefetch -------------------------------------------------------------------------

TEST(AdaptivePrefetch, ParseAcceptsExactlyTwoIntegerMembersInRange)
{
    struct Case {
        const char *json;
        bool accepted;
    } cases[] = {
        {R"({"maxLeadSec": 25, "marginSec": 5})", true},
        {R"({"maxLeadSec": 20, "marginSec": 0})", true},
        {R"({"maxLeadSec": 30, "marginSec": 20})", true},
        {R"({"maxLeadSec": 25, "marginSec": 5, "extra": 1})", false},
        {R"({"maxLeadSec": 19, "marginSec": 5})", false},
        {R"({"maxLeadSec": 31, "marginSec": 5})", false},
        {R"({"maxLeadSec": 25, "marginSec": 5.0})", false},
        {R"({"maxLeadSec": 25.0, "marginSec": 5})", false},
        {R"({"maxLeadSec": 25, "marginSec": 5e0})", false},
        {R"({"maxLeadSec": 25, "marginSec": -1})", false},
        {R"({"maxLeadSec": 25, "marginSec": 21})", false},
        {R"({"maxLeadSec": 25, "marginSec": 18446744073709551615})", false},
        {R"({"maxLeadSec": "25", "marginSec": 5})", false},
        {R"({"maxLeadSec": 25, "marginSec": true})", false},
        {R"({"maxLeadSec": 25})", false},
        {R"({"maxLeadSec": 25, "margin": 5})", false},
        {R"([25, 5])", false},
        {R"(null)", false},
    };
    for (const Case &c : cases) {
        const std::optional<AdaptivePrefetch> parsed = AdaptivePrefetch::parse(nlohmann::json::parse(c.json));
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.json;
    }
    const auto parsed = AdaptivePrefetch::parse(nlohmann::json::parse(R"({"maxLeadSec": 25, "marginSec": 5})"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->maxLeadSec(), 25);
    EXPECT_EQ(parsed->marginSec(), 5);
}

TEST(AdaptivePrefetch, LeadFollowsTheSlowestOfTheLastThreeWindows)
{
    struct Case {
        std::vector<int64_t> done;
        double base;
        double lead;
    } cases[] = {
        {{}, 20, 20},
        {{22000}, 20, 27},
        {{40000}, 20, 30},
        {{10000}, 20, 20},
        {{-5000}, 20, 20}, // ignored
        {{40000, 1000, 1000, 1000}, 20, 20}, // the slow one has aged out
        {{1000, 23000, 1000}, 20, 28},
        {{22000}, 35, 35}, // a base above maxLeadSec wins
    };
    for (const Case &c : cases) {
        AdaptivePrefetch prefetch(30, 5);
        for (int64_t ms : c.done)
            prefetch.windowDone(ms);
        EXPECT_EQ(prefetch.leadSeconds(c.base), c.lead) << ::testing::PrintToString(c.done);
        EXPECT_LE(prefetch.history().size(), AdaptivePrefetch::kHistoryLength);
    }

    AdaptivePrefetch used(30, 5);
    used.windowDone(22000);
    const AdaptivePrefetch fresh = used.fresh();
    EXPECT_TRUE(fresh.history().empty());
    EXPECT_EQ(fresh.maxLeadSec(), 30);
    EXPECT_EQ(fresh.marginSec(), 5);
    EXPECT_THROW(AdaptivePrefetch(19, 5), std::invalid_argument);
}
