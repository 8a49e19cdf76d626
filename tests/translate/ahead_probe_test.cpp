// The ahead probe's walk over the windows ahead of the playhead: what it asks, where it stops,
// when it asks again, and how it behaves while a lookup is in flight.
#include "src/translate/ahead_probe.h"

#include "base/completer.h"
#include "base/with_timeout.h"
#include "protocol/request_errors.h"

#include "tests/support/fake_clock.h"
#include "tests/support/run_task.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace vx;
using vx::test::FakeClock;
using vx::test::runTask;

namespace {

// The service as the probe sees it: which windows are ready, which lookups fail, and an
// optional gate that holds every answer until the test opens it.
struct Server {
    // A window absent from the map answers the same as one marked false.
    std::map<int64_t, bool> ready;
    std::map<int64_t, std::exception_ptr> failures;
    // Lookups in the order they were made, including those still held at the gate.
    std::vector<int64_t> asked;
    // Empty means answers come at once; emplace() closes the gate and complete() opens it.
    std::optional<Completer<void>> gate;
};

// The coroutine owns its share of the server, so an answer still pending stays valid after the
// probe that asked has been dropped.
QCoro::Task<bool> answer(std::shared_ptr<Server> server, int64_t window)
{
    // Recorded before the wait, so a test can see a lookup that has no answer yet.
    server->asked.push_back(window);
    if (server->gate)
        co_await server->gate->future();
    // A scripted failure wins over an entry in ready.
    if (const auto failure = server->failures.find(window); failure != server->failures.end())
        std::rethrow_exception(failure->second);
    co_return server->ready.count(window) && server->ready.at(window);
}

class AheadProbeTest : public ::testing::Test {
protected:
    std::shared_ptr<AheadProbe> makeProbe(int64_t windowCount, int64_t aheadWindows = 60)
    {
        // The lambda copies the shared pointer instead of capturing the fixture. The recheck
        // interval is fixed at 20 s for these tests.
        auto probe = AheadProbe::create([server = server](int64_t w) { return answer(server, w); }, aheadWindows,
                                        20'000, windowCount, clock);
        // Counts one change for a window that becomes ready; a refusal causes none.
        QObject::connect(probe.get(), &ChangeNotifier::changed, [this] { ++notifications; });
        return probe;
    }

    void walk(const std::shared_ptr<AheadProbe> &probe, int64_t current, AheadProbe::ReadyHere here = {})
    {
        runTask(AheadProbe::probe(probe, current, std::move(here)));
    }

    FakeClock clock;
    std::shared_ptr<Server> server = std::make_shared<Server>();
    int notifications = 0;
};

TEST_F(AheadProbeTest, WalkEndsAtTheLastWindowOfTheVideo)
{
    server->ready = {{10, true}, {11, true}, {12, true}};
    auto probe = makeProbe(12);
    walk(probe, 10);
    // Twelve windows are numbered 0 to 11, so 12 is not asked although the server has it ready.
    EXPECT_EQ(server->asked, (std::vector<int64_t>{10, 11}));
    EXPECT_EQ(probe->ready(), (std::set<int64_t>{10, 11}));
    EXPECT_EQ(notifications, 2);
}

TEST_F(AheadProbeTest, WalkNeverGoesFurtherThanTheAheadWindows)
{
    for (int64_t w = 0; w < 50; ++w)
        server->ready[w] = true;
    auto probe = makeProbe(50, 3);
    walk(probe, 5);
    // The limit of three includes the window at the playhead: 5, 6 and 7.
    EXPECT_EQ(server->asked, (std::vector<int64_t>{5, 6, 7}));
}

TEST_F(AheadProbeTest, StopsAtTheFirstWindowNotReadyAndAsksAgainOnlyAfterTheRecheckInterval)
{
    server->ready = {{10, true}, {11, true}, {12, false}, {13, true}};
    auto probe = makeProbe(40);
    walk(probe, 10);
    EXPECT_EQ(server->asked, (std::vector<int64_t>{10, 11, 12}));
    EXPECT_EQ(notifications, 2);

    server->asked.clear();
    // One millisecond short of the recheck interval for window 12.
    clock.advance(19'999);
    walk(probe, 10);
    EXPECT_TRUE(server->asked.empty()) << "10 and 11 are known, 12 was refused moments ago";

    clock.advance(1);
    server->ready[12] = true;
    walk(probe, 10);
    // Windows 10 and 11 are already in the ready set and are passed without a lookup. The walk
    // goes on from 12 and stops at 14, which is not ready.
    EXPECT_EQ(server->asked, (std::vector<int64_t>{12, 13, 14}));
    EXPECT_EQ(probe->ready(), (std::set<int64_t>{10, 11, 12, 13}));
}

TEST_F(AheadProbeTest, WindowsReadyHereAreSkippedWithoutALookup)
{
    server->ready = {{3, true}};
    auto probe = makeProbe(10);
    walk(probe, 1, [](int64_t w) { return w == 1 || w == 2; });
    // Local readiness carries the walk past 1 and 2, and window 4 ends it.
    EXPECT_EQ(server->asked, (std::vector<int64_t>{3, 4}));
    EXPECT_EQ(probe->ready(), (std::set<int64_t>{3})) << "local readiness is not copied into the set";
}

TEST_F(AheadProbeTest, AnExpectedFailureCountsAsNotReady)
{
    server->ready = {{0, true}};
    // Status 0 with a network code is an outage, which the walk treats as "not ready" instead of
    // passing it to the caller.
    server->failures[1] = std::make_exception_ptr(VxApiException(0, QStringLiteral("network_error")));
    auto probe = makeProbe(10);
    walk(probe, 0);
    EXPECT_EQ(server->asked, (std::vector<int64_t>{0, 1}));
    EXPECT_FALSE(probe->isBusy());

    server->asked.clear();
    walk(probe, 0);
    EXPECT_TRUE(server->asked.empty()) << "the failed window waits out the recheck interval like a refusal";
}

TEST_F(AheadProbeTest, OnlyServiceAndNetworkFailuresCountAsNotReady)
{
    // The split is by kind of failure: service errors and time-outs end the walk quietly, while a
    // reply that breaks the protocol or an unrelated error is thrown to the caller.
    struct Case {
        const char *name;
        std::exception_ptr failure;
        bool notReady; // else the walk ends with the failure
    };
    const Case cases[] = {
        {"service time-out", std::make_exception_ptr(VxApiException(0, QStringLiteral("request_timeout"))), true},
        {"service error", std::make_exception_ptr(VxApiException(503, QStringLiteral("http_503"))), true},
        {"our own deadline", std::make_exception_ptr(TimeoutError()), true},
        {"broken reply", std::make_exception_ptr(ServiceProtocolError("reply member \"job\" is missing")), false},
        {"some other failure", std::make_exception_ptr(std::runtime_error("disk full")), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server->failures = {{0, c.failure}};
        server->asked.clear();
        // A new probe for each case, because a remembered refusal of window 0 would suppress the
        // next case's lookup.
        auto probe = makeProbe(10);
        if (c.notReady) {
            EXPECT_NO_THROW(walk(probe, 0));
        } else {
            EXPECT_ANY_THROW(walk(probe, 0));
        }
        EXPECT_EQ(server->asked, (std::vector<int64_t>{0}));
        // The busy mark must be cleared on both ways out, or later calls would return at once and
        // the probe would stay idle.
        EXPECT_FALSE(probe->isBusy());
    }
}

TEST_F(AheadProbeTest, AProgrammingErrorEndsTheWalkAndReachesTheCaller)
{
    server->failures[0] = std::make_exception_ptr(std::out_of_range("index"));
    auto probe = makeProbe(10);
    EXPECT_THROW(walk(probe, 0), std::out_of_range);
    EXPECT_FALSE(probe->isBusy());
    server->failures.clear();
    server->ready[0] = true;
    // The clock has not moved, so a remembered refusal would make this walk skip window 0.
    walk(probe, 0);
    EXPECT_TRUE(probe->isReady(0)) << "no refusal was remembered, and the next walk runs";
}

TEST_F(AheadProbeTest, ACallDuringAWalkReturnsAtOnce)
{
    server->ready = {{0, true}};
    server->gate.emplace();
    auto probe = makeProbe(10);
    // The task runs up to the closed gate within this call, so the probe is busy on the next line.
    auto first = AheadProbe::probe(probe, 0, {});
    ASSERT_TRUE(probe->isBusy());
    // The gate is still shut, so this call can finish only by not joining the walk in progress.
    runTask(AheadProbe::probe(probe, 0, {}));
    EXPECT_EQ(server->asked, (std::vector<int64_t>{0})) << "the second call asked nothing";
    server->gate->complete();
    runTask(std::move(first));
    EXPECT_FALSE(probe->isBusy());
    EXPECT_TRUE(probe->isReady(0));
}

TEST_F(AheadProbeTest, DisposingDuringALookupIgnoresTheAnswer)
{
    server->ready = {{0, true}};
    server->gate.emplace();
    auto probe = makeProbe(10);
    auto walking = AheadProbe::probe(probe, 0, {});
    // Disposed while the lookup is held: the answer that follows says "ready", yet it neither
    // enters the set nor notifies.
    probe->dispose();
    server->gate->complete();
    runTask(std::move(walking));
    EXPECT_FALSE(probe->isReady(0));
    EXPECT_EQ(notifications, 0);
    runTask(AheadProbe::probe(probe, 0, {}));
    EXPECT_EQ(server->asked.size(), 1u) << "a disposed probe asks nothing";
}

TEST_F(AheadProbeTest, AProbeDroppedDuringALookupIsNotTouched)
{
    server->ready = {{0, true}};
    server->gate.emplace();
    auto probe = makeProbe(10);
    auto walking = AheadProbe::probe(probe, 0, {});
    // The test gives up its reference while the lookup is held. The walk still has to finish when
    // the answer comes, without a notification.
    probe.reset();
    server->gate->complete();
    runTask(std::move(walking));
    EXPECT_EQ(notifications, 0);
}

TEST_F(AheadProbeTest, PolicyGivesTheWalkLengthAndRecheckInterval)
{
    RuntimePolicy policy(nlohmann::json::parse(R"({"runtime":{"app":{"aheadWindows":2,"aheadRetryMs":500}}})"));
    // If the override were refused, the walk length below would not come from this policy.
    ASSERT_TRUE(policy.runtimeOverrideAccepted());
    server->ready = {{0, true}, {1, true}, {2, true}};
    auto probe = AheadProbe::create([server = server](int64_t w) { return answer(server, w); }, policy, 10, clock);
    runTask(AheadProbe::probe(probe, 0, {}));
    // Window 2 is ready as well, but the policy allows two windows.
    EXPECT_EQ(server->asked, (std::vector<int64_t>{0, 1}));
}

} // namespace
