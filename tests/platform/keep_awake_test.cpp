// Keep-awake over a power request: calls only on a change of state, the request made once and
// made again after a failed creation; the system backends without a bus answer false.
#include "platform/power_request/keep_awake.h"
#include "platform/power_request/power_request.h"

#include <QtGlobal>

#include <gtest/gtest.h>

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
