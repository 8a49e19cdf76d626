// The upstream read's idle limit: a body that falls silent ends the request as "upstream idle"
// long before the request's own deadline, while the wait for the head is not idle reading (the
// head limit and the deadline end it).
#include "gateway_test_support.h"

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::test;

TEST(ReadIdle, ASilentBodyEndsTheRequestAndALateHeadIsWaitedFor)
{
    FakeUpstream upstream;
    const QByteArray file(256 * 1024, 'f');
    struct Case {
        const char *name;
        FakeUpstream::Behaviour behaviour;
        int64_t deadlineMs;
        const char *failure; // "" when the body comes whole
    };
    FakeUpstream::Behaviour late;
    late.delayMs = 1500;
    FakeUpstream::Behaviour never;
    never.hang = true;
    FakeUpstream::Behaviour stalling;
    stalling.stalls = 1;
    const Case cases[] = {
        {"a head later than the idle limit", late, 600000, ""},
        {"a head that never comes", never, 1500, "upstream deadline"},
        {"half a body", stalling, 600000, "upstream idle"},
        {"steady", {}, 600000, ""},
    };
    for (const Case &c : cases) {
        const QString path = QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('-'));
        upstream.setFile(path, file);
        upstream.setBehaviour(path, c.behaviour);
        NativeTransport transport(std::make_shared<QtHttpClient>(), upstream.url(path));
        transport.setReadIdle(std::chrono::milliseconds(300));
        const int64_t deadline = systemClock().monotonicMs() + c.deadlineMs;
        QString failure;
        try {
            const UpstreamResponse answer
                = runTask(transport.fetchBefore(upstream.url(path), deadline, std::nullopt, std::nullopt, 1 << 20));
            EXPECT_TRUE(answer.body == file) << c.name;
        } catch (const GatewayTimeout &error) {
            failure = QString::fromUtf8(error.what());
        }
        EXPECT_EQ(failure.toStdString(), c.failure) << c.name;
    }
}

// Through the gateway: an upstream that sends its head later than the body's idle limit (yet
// before the fetch hedges) is served from its first request, not retried into a 502.
TEST(ReadIdle, TheGatewayServesAHeadThatComesLaterThanTheIdleLimit)
{
    FakeUpstream upstream;
    const QByteArray file(64 * 1024, 'h');
    upstream.setFile(QStringLiteral("late.ts"), file);
    FakeUpstream::Behaviour late;
    late.delayMs = 1500;
    upstream.setBehaviour(QStringLiteral("late.ts"), late);
    const QUrl address = upstream.url(QStringLiteral("late.ts"));

    GatewayHarness harness;
    GatewaySourceOptions options = gatewaySourceOptions(QStringLiteral("late"), address, RuntimePolicy());
    std::static_pointer_cast<NativeTransport>(options.transport)->setReadIdle(std::chrono::milliseconds(300));
    const auto source = harness.gateway->addSource(std::move(options));

    const Fetched fetched = fetchUrl(harness.urlOf(source, address, QStringLiteral("seg.ts")));
    EXPECT_EQ(fetched.status, 200);
    EXPECT_TRUE(fetched.body == file) << fetched.body.size();
    EXPECT_EQ(upstream.requests(QStringLiteral("late.ts")), 1);
    EXPECT_EQ(harness.log->count(QStringLiteral("gateway_upstream_retry")), 0);
}
