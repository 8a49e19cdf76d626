// Keep-awake over a power request: calls only on a change of state, the request made once and
// made again after a failed creation; the system backends without a bus answer false.
#include "platform/power_request/keep_awake.h"
#include "platform/power_request/power_request.h"

#include <QtGlobal>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vx {
namespace {

struct Calls {
    int create = 0;
    int set = 0;
    int clear = 0;
};

class FakeRequest final : public PowerRequest {
public:
    explicit FakeRequest(Calls &calls) : _calls(calls) {}
    bool create() override
    {
        ++_calls.create;
        return createWorks;
    }
    bool set() override
    {
        ++_calls.set;
        return setWorks;
    }
    bool clear() override
    {
        ++_calls.clear;
        return clearWorks;
    }
    bool createWorks = true;
    bool setWorks = true;
    bool clearWorks = true;

private:
    Calls &_calls;
};

struct Subject {
    Calls calls;
    FakeRequest *request = nullptr;
    std::unique_ptr<KeepAwake> keepAwake;
    Subject()
    {
        auto owned = std::make_unique<FakeRequest>(calls);
        request = owned.get();
        keepAwake = std::make_unique<KeepAwake>(std::move(owned));
    }
};

TEST(KeepAwake, SystemCallsOnlyWhenTheStateChanges)
{
    Subject s;
    EXPECT_TRUE(s.keepAwake->set(false)) << "already off";
    EXPECT_EQ(s.calls.create, 0) << "no request before it is needed";
    EXPECT_TRUE(s.keepAwake->set(true));
    EXPECT_TRUE(s.keepAwake->set(true));
    EXPECT_EQ(s.calls.create, 1);
    EXPECT_EQ(s.calls.set, 1);
    EXPECT_TRUE(s.keepAwake->set(false));
    EXPECT_TRUE(s.keepAwake->set(true));
    EXPECT_EQ(s.calls.create, 1) << "the request is kept";
    EXPECT_EQ(s.calls.set, 2);
    EXPECT_EQ(s.calls.clear, 1);
    EXPECT_TRUE(s.keepAwake->active());
}

TEST(KeepAwake, AFailedCreationIsTriedAgainAndAFailedCallKeepsTheState)
{
    Subject s;
    s.request->createWorks = false;
    EXPECT_FALSE(s.keepAwake->set(true));
    EXPECT_FALSE(s.keepAwake->set(true));
    EXPECT_EQ(s.calls.create, 2);
    EXPECT_EQ(s.calls.set, 0);

    s.request->createWorks = true;
    s.request->setWorks = false;
    EXPECT_FALSE(s.keepAwake->set(true));
    EXPECT_FALSE(s.keepAwake->active());
    s.request->setWorks = true;
    EXPECT_TRUE(s.keepAwake->set(true));
    s.request->clearWorks = false;
    EXPECT_FALSE(s.keepAwake->set(false));
    EXPECT_TRUE(s.keepAwake->active()) << "left set until a clear succeeds";
    EXPECT_EQ(s.calls.create, 3);
}

// The system calls can block for seconds: the caller hands them over and goes on; they are made
// on the worker in the order asked, and a failed creation is tried again before the next call.
TEST(OffThreadRequest, AnswersAtOnceAndMakesTheCallsInOrderOnAWorker)
{
    struct Log {
        std::mutex mutex;
        std::vector<std::string> calls;
        std::vector<bool> onCallerThread;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        int creations = 0;
    };
    class BlockingRequest final : public PowerRequest {
    public:
        BlockingRequest(std::shared_ptr<Log> log, std::thread::id caller) : _log(std::move(log)), _caller(caller) {}
        bool create() override { return record("create", ++_log->creations > 1); }
        bool set() override
        {
            _log->released.wait(); // a power service that is slow to answer
            return record("set", true);
        }
        bool clear() override { return record("clear", true); }

    private:
        bool record(const char *what, bool answer)
        {
            std::lock_guard lock(_log->mutex);
            _log->calls.push_back(what);
            _log->onCallerThread.push_back(std::this_thread::get_id() == _caller);
            return answer;
        }
        std::shared_ptr<Log> _log;
        std::thread::id _caller;
    };

    auto log = std::make_shared<Log>();
    KeepAwake keepAwake(offThreadRequest(std::make_unique<BlockingRequest>(log, std::this_thread::get_id())));
    EXPECT_TRUE(keepAwake.set(true));  // the first creation fails on the worker: no set yet
    EXPECT_TRUE(keepAwake.set(false));
    EXPECT_TRUE(keepAwake.set(true));  // blocks the worker, not this thread
    EXPECT_TRUE(keepAwake.set(false));
    EXPECT_TRUE(keepAwake.active() == false);
    log->release.set_value();
    waitForPowerRequestCalls();
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->calls, (std::vector<std::string>{"create", "create", "clear", "set", "clear"}));
    EXPECT_EQ(std::count(log->onCallerThread.begin(), log->onCallerThread.end(), true), 0);
}

TEST(PowerRequestBackends, WithoutABusEveryCallAnswersFalse)
{
    // Read by the bus connections on their first use, which is here.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vx-test-system-bus");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vx-test-session-bus");
    for (auto make : {&sleepInhibitorRequest, &screenSaverRequest}) {
        KeepAwake keepAwake(make());
        EXPECT_FALSE(keepAwake.set(true));
        EXPECT_FALSE(keepAwake.active());
        EXPECT_TRUE(keepAwake.set(false));
    }
}

} // namespace
} // namespace vx
