// The address race's bounds, on a fake clock: how many attempts connect at once, and that its
// stop ends every attempt, the one that connected too.
#include "gateway/address_race.h"

#include "base/completer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::test;

namespace {

// Attempts the test drives: each connects, answers or fails when told, and ends as aborted when
// the race aborts it.
struct Attempts {
    struct One {
        RaceAttempt race;
        Completer<HttpResponse> outcome;
        bool aborted = false;
    };
    std::vector<std::shared_ptr<One>> started;

    static QCoro::Task<HttpResponse> run(std::shared_ptr<One> one)
    {
        one->race.abort->subscribe([weak = std::weak_ptr<One>(one)] {
            if (const auto live = weak.lock()) {
                live->aborted = true;
                live->outcome.completeError(std::make_exception_ptr(HttpAborted()));
            }
        });
        const auto outcome = one->outcome.future();
        co_return co_await CompleterFuture<HttpResponse>(outcome);
    }
    RaceStart start()
    {
        return [this](int place, RaceAttempt attempt) {
            EXPECT_EQ(place, int(started.size()));
            auto one = std::make_shared<One>();
            one->race = std::move(attempt);
            started.push_back(one);
            return run(one);
        };
    }
    int running() const
    {
        return int(std::count_if(started.begin(), started.end(),
                                 [](const auto &one) { return !one->outcome.isCompleted(); }));
    }
    void refuse(size_t i)
    {
        started.at(i)->outcome.completeError(
            std::make_exception_ptr(HttpTransportError(QStringLiteral("ConnectionRefusedError"), QUrl())));
    }
};

struct Outcome {
    std::optional<int> place;
    QString failure;
    bool done = false;
};

QCoro::Task<void> race(int places, RaceLimits limits, Clock &clock, RaceStart start, std::shared_ptr<Outcome> into)
{
    try {
        const auto raced = raceAddresses(places, std::move(limits), clock, std::move(start));
        const RaceWin win = co_await raced;
        into->place = win.place;
    } catch (const HttpAborted &) {
        into->failure = QStringLiteral("aborted");
    } catch (const std::exception &error) {
        into->failure = QString::fromUtf8(error.what());
    }
    into->done = true;
}

} // namespace

// Addresses that never answer the connect are not piled up: a few connect at once, the next
// waits for one of them to fail, and once one connects the others are let go.
TEST(AddressRace, AFewAttemptsConnectAtOnce)
{
    FakeClock clock;
    Attempts attempts;
    RaceLimits limits;
    limits.inFlight = 4;
    auto outcome = std::make_shared<Outcome>();
    race(10, limits, clock, attempts.start(), outcome);
    for (size_t i = 1; i < 4; ++i) {
        clock.advance(kConnectAttemptBudget.count());
        ASSERT_TRUE(waitUntil([&] { return attempts.started.size() == i + 1; }));
    }
    for (int i = 0; i < 40; ++i) {
        clock.advance(kConnectAttemptBudget.count());
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(attempts.started.size(), 4u) << "no more than the cap after half a minute of silence";

    attempts.refuse(1);
    ASSERT_TRUE(waitUntil([&] { return attempts.started.size() == 5; })) << "a failure makes room at once";
    EXPECT_EQ(attempts.running(), 4);

    attempts.started.at(4)->race.connected();
    ASSERT_TRUE(waitUntil([&] { return attempts.running() == 1; }));
    for (const size_t loser : {0, 2, 3})
        EXPECT_TRUE(attempts.started.at(loser)->aborted) << loser;
    HttpResponse response;
    response.status = 206;
    attempts.started.at(4)->outcome.complete(std::move(response));
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
    EXPECT_EQ(outcome->place, 4);
    EXPECT_EQ(attempts.started.size(), 5u);
}

// The race's stop ends it wherever it is: before it began, while addresses connect, and after
// one connected and waits for its answer.
TEST(AddressRace, ItsStopEndsEveryAttempt)
{
    enum class When { before, connecting, connected };
    const std::pair<const char *, When> cases[] = {
        {"before the race began", When::before},
        {"while addresses connect", When::connecting},
        {"once one connected", When::connected},
    };
    for (const auto &[name, when] : cases) {
        SCOPED_TRACE(name);
        FakeClock clock;
        Attempts attempts;
        RaceLimits limits;
        limits.stop = std::make_shared<AbortSignal>();
        if (when == When::before)
            limits.stop->abort();
        auto outcome = std::make_shared<Outcome>();
        race(5, limits, clock, attempts.start(), outcome);
        for (size_t i = 1; i < 3 && when != When::before; ++i) {
            clock.advance(kConnectAttemptBudget.count());
            ASSERT_TRUE(waitUntil([&] { return attempts.started.size() == i + 1; }));
        }
        if (when == When::connected) {
            attempts.started.at(1)->race.connected();
            ASSERT_TRUE(waitUntil([&] { return attempts.running() == 1; }));
        }
        QCoreApplication::processEvents();
        EXPECT_EQ(outcome->done, when == When::before);
        limits.stop->abort();
        ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
        EXPECT_EQ(outcome->failure, QStringLiteral("aborted"));
        EXPECT_EQ(attempts.running(), 0);
        for (const auto &one : attempts.started)
            EXPECT_TRUE(one->aborted);
        clock.advance(60000);
        QCoreApplication::processEvents();
        EXPECT_EQ(attempts.started.size(), when == When::before ? 0u : 3u) << "nothing starts after the stop";
    }
}
