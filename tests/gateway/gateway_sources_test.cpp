// The gateway's sources over time: one upstream client for all of them, and a source nobody has
// asked for in a while let go unless something still holds it.
#include "gateway_test_support.h"
#include "tests/support/fake_clock.h"

#include <QSet>

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::test;

namespace {

// An upstream that tells its connections apart by the peer's port.
struct PortCountingUpstream {
    QSet<quint16> peers;
    net::HttpServer server{[this](std::shared_ptr<net::HttpExchange> exchange) {
        peers.insert(exchange->peerPort());
        exchange->respond(200, {}, "block");
    }};
    PortCountingUpstream() { server.listen(QHostAddress::LocalHost, 0); }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/a.mp4").arg(server.port())); }
};

UpstreamResponse fetchThrough(const GatewaySourceOptions &options, const QUrl &url)
{
    const int64_t deadline = systemClock().monotonicMs() + 20000;
    return runTask(options.transport->fetchBefore(url, deadline, std::nullopt, std::nullopt, 1 << 20));
}

} // namespace

// Sources of one origin fetch over one kept-alive connection: one client serves them all.
TEST(GatewaySources, SourcesShareOneUpstreamClient)
{
    PortCountingUpstream upstream;
    const GatewaySourceOptions first = gatewaySourceOptions(QStringLiteral("a"), upstream.url(), RuntimePolicy());
    const GatewaySourceOptions second = gatewaySourceOptions(QStringLiteral("b"), upstream.url(), RuntimePolicy());
    EXPECT_EQ(fetchThrough(first, upstream.url()).body, "block");
    EXPECT_EQ(fetchThrough(second, upstream.url()).body, "block");
    EXPECT_EQ(fetchThrough(first, upstream.url()).body, "block");
    EXPECT_EQ(upstream.peers.size(), 1) << "one connection for both sources";
}

TEST(GatewaySources, ASourceNobodyAsksForIsLetGoWhileOneInUseStays)
{
    FakeClock clock;
    GatewayHarness harness(clock);
    // Gone before the gateway and the clock: the request it never answers then ends.
    auto upstream = std::make_unique<FakeUpstream>();
    upstream->setFile(QStringLiteral("a.mp4"), QByteArray(1000, 'a'));
    upstream->setFile(QStringLiteral("slow.mp4"), QByteArray(1000, 's'));
    FakeUpstream::Behaviour hang;
    hang.hang = true;
    upstream->setBehaviour(QStringLiteral("slow.mp4"), hang);
    const QUrl file = upstream->url(QStringLiteral("a.mp4"));
    const auto add = [&](const QString &id, const QUrl &target) {
        return harness.gateway->addSource(gatewaySourceOptions(id, target, RuntimePolicy(), clock));
    };
    const auto registered = [&](const QString &id, const QUrl &target) {
        return harness.urlOf(add(id, target), target, QStringLiteral("media"));
    };
    const QUrl idle = registered(QStringLiteral("idle"), file);
    const QUrl asked = registered(QStringLiteral("asked"), file);
    const QUrl busy = registered(QStringLiteral("busy"), upstream->url(QStringLiteral("slow.mp4")));
    auto held = add(QStringLiteral("held"), file);
    SourceRegistry &sources = harness.gateway->sources();

    // A request still being answered: its upstream never does.
    RawClient streaming(busy, "Range: bytes=0-99\r\n");
    ASSERT_TRUE(waitUntil([&] { return upstream->requests(QStringLiteral("slow.mp4")) >= 1; }));
    // Sleepers keep their time: only the sources' ages move.
    clock.jump(kIdleSourceMs - 1000);
    EXPECT_EQ(fetchUrl(asked, "bytes=0-9").status, 206);
    clock.jump(1000);
    registered(QStringLiteral("next"), file);

    EXPECT_FALSE(sources.find(QStringLiteral("idle")));
    EXPECT_EQ(fetchUrl(idle, "bytes=0-9").status, 404);
    EXPECT_TRUE(sources.find(QStringLiteral("asked"))) << "asked for within the limit";
    EXPECT_EQ(fetchUrl(asked, "bytes=0-9").status, 206);
    EXPECT_TRUE(sources.find(QStringLiteral("busy"))) << "a request for it is being answered";
    EXPECT_TRUE(sources.find(QStringLiteral("held"))) << "its owner holds it";
    EXPECT_TRUE(streaming.connected());

    // Let go by its owner, and asked for by nobody since: it goes at the next request.
    held.reset();
    clock.jump(kIdleSourceMs);
    EXPECT_EQ(fetchUrl(asked, "bytes=0-9").status, 206);
    EXPECT_FALSE(sources.find(QStringLiteral("held")));
    EXPECT_FALSE(sources.find(QStringLiteral("next")));
    EXPECT_TRUE(sources.find(QStringLiteral("asked")));

    // The request that held "busy" ends with its upstream; nothing of it outlives the clock.
    const std::weak_ptr<GatewaySource> busySource = sources.find(QStringLiteral("busy"));
    streaming.close();
    upstream.reset();
    EXPECT_TRUE(waitUntil([&] { return busySource.use_count() == 1; }));
}
