// The desktop background host under the whole-video run registry: working runs keep the computer
// awake with one request, set once and cleared once when the last run ends.
#include "src/app/desktop_background_host.h"

#include "base/spawn.h"
#include "platform/power_request/keep_awake.h"
#include "src/translate/whole_video_runs.h"

#include "tests/translate/whole_video_fakes.h"

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::test;

namespace {

// Starts two whole-video runs in one registry and counts what reaches the power request behind the
// keep-awake object. Both runs are added, then started with the clock held, then finished by
// letting the clock run, and the three counters must each end at 1.
class CountingRequest final : public PowerRequest {
public:
    // The comma operator counts the call and still yields true, so the fake never reports a
    // failure.
    bool create() override { return ++creates, true; }
    bool set() override { return ++sets, true; }
    bool clear() override { return ++clears, true; }
    int creates = 0, sets = 0, clears = 0;
};

TEST_F(WholeVideoTest, WorkingRunsKeepTheComputerAwakeWithOneRequest)
{
    // With the clock held, neither run can finish before the check that the computer is kept
    // awake.
    clock.setAutoAdvance(false);
    auto owned = std::make_unique<CountingRequest>();
    // KeepAwake takes ownership of the request, so this pointer is valid only while keepAwake
    // lives.
    CountingRequest *request = owned.get();
    KeepAwake keepAwake(std::move(owned));
    DesktopBackgroundHost desktop(keepAwake);
    WholeVideoRuns registry(desktop);

    const auto runOf = [&](const QString &key) {
        return std::make_shared<WholeVideoRun>(key, make(90), key, QStringLiteral("/videos/") + key,
                                               QStringLiteral("g"), QStringLiteral("asr|m||de"));
    };
    const auto a = registry.add(runOf(QStringLiteral("a")));
    const auto b = registry.add(runOf(QStringLiteral("b")));
    EXPECT_EQ(request->creates, 0) << "nothing works yet";
    spawn(a->preparer->start(0));
    spawn(b->preparer->start(0));
    EXPECT_TRUE(keepAwake.active());

    clock.setAutoAdvance(true);
    ASSERT_TRUE(waitUntil([&] { return !a->preparer->running() && !b->preparer->running(); }));
    EXPECT_FALSE(keepAwake.active());
    EXPECT_EQ(request->creates, 1);
    EXPECT_EQ(request->sets, 1) << "the second run's progress calls nothing";
    EXPECT_EQ(request->clears, 1);
    registry.remove(QStringLiteral("a"));
    registry.remove(QStringLiteral("b"));
    EXPECT_EQ(request->clears, 1) << "a stop with nothing shown calls nothing";
}

} // namespace
