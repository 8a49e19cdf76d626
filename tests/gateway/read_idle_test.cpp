// The upstream read's idle limit: a reply that falls silent, before its head or in the middle of
// its body, ends the request as "upstream idle" long before the request's own deadline.
#include "gateway_test_support.h"

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::test;

TEST(ReadIdle, ASilentReplyEndsTheRequestAndASteadyOneIsRead)
{
    FakeUpstream upstream;
    const QByteArray file(256 * 1024, 'f');
    struct Case {
        const char *name;
        bool hang;
        int stalls;
        int idleMs;
        bool idle;
    };
    const Case cases[] = {
        {"no head", true, 0, 300, true},
        {"half a body", false, 1, 300, true},
        {"steady", false, 0, 10000, false},
    };
    for (const Case &c : cases) {
        const QString path = QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('-'));
        upstream.setFile(path, file);
        FakeUpstream::Behaviour behaviour;
        behaviour.hang = c.hang;
        behaviour.stalls = c.stalls;
        upstream.setBehaviour(path, behaviour);
        NativeTransport transport(std::make_shared<QtHttpClient>(), upstream.url(path));
        transport.setReadIdle(std::chrono::milliseconds(c.idleMs));
        // The request's own deadline lies beyond the test's wait: only the idle limit ends it.
        const int64_t deadline = systemClock().monotonicMs() + 600000;
        QString failure;
        try {
            const UpstreamResponse answer
                = runTask(transport.fetchBefore(upstream.url(path), deadline, std::nullopt, std::nullopt, 1 << 20));
            EXPECT_TRUE(answer.body == file) << c.name;
        } catch (const GatewayTimeout &error) {
            failure = QString::fromUtf8(error.what());
        }
        EXPECT_EQ(failure, c.idle ? QStringLiteral("upstream idle") : QString()) << c.name;
    }
}
