// Readers that leave: a fetch let go because nobody reads it any more is the reader's doing, not
// the upstream's, on a clock of the test's own so the looks for readers come when the test says.
#include "gateway_test_support.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::test;

namespace {

constexpr int64_t kMiB = 1 << 20;

} // namespace

// The upstream holds the bytes the reader waits for; the reader leaves; the fetch is let go. No
// upstream error is told, the source's counts blame the upstream for nothing (so a revival names
// no cause), and a ranged response counts as abandoned wherever it stood.
TEST(GatewayReaders, AFetchLetGoBecauseItsClientLeftIsNoUpstreamFailure)
{
    struct Case {
        const char *name;
        const char *kind;
        QByteArray range;
        // Requests from this byte on wait at the upstream (none: every request waits).
        std::optional<int64_t> holdFrom;
        int64_t abandoned;
    };
    const Case cases[] = {
        {"ranged, before its head", "media", "Range: bytes=0-99\r\n", std::nullopt, 1},
        {"ranged, in its body", "media", {}, 2 * kMiB, 1},
        {"a segment", "seg.ts", {}, std::nullopt, 0},
    };
    const QByteArray file(3 * kMiB, 'v');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        GatewayHarness harness(clock);
        // Gone before the gateway and the clock: requests it still holds then end.
        auto upstream = std::make_unique<FakeUpstream>();
        const QString path = QStringLiteral("a");
        upstream->setFile(path, file);
        FakeUpstream::Behaviour held;
        if (c.holdFrom) {
            held.holdFrom = c.holdFrom;
            // The last byte, which backs the size, still comes.
            held.holdTo = file.size() - 1;
        } else {
            held.hang = true;
        }
        upstream->setBehaviour(path, held);
        const QUrl origin = upstream->url(path);
        auto source
            = harness.gateway->addSource(gatewaySourceOptions(QStringLiteral("s"), origin, RuntimePolicy(), clock));
        const QUrl local = harness.urlOf(source, origin, QString::fromLatin1(c.kind), QStringLiteral("client=player"));

        {
            RawClient client(local, c.range);
            ASSERT_TRUE(waitUntil([&] {
                return c.holdFrom ? upstream->held(path) > 0 && client.received.size() > 2 * kMiB
                                  : upstream->requests(path) > 0;
            }));
        }
        ASSERT_TRUE(waitUntil([&] { return source->abandoned(); }));
        // Four looks a second apart (the fetch is let go at the second one, long before it would
        // hedge), then its request winds down.
        const int64_t looked = clock.monotonicMs();
        ASSERT_TRUE(waitUntil([&] {
            if (clock.monotonicMs() - looked < 4 * kReaderLookMs)
                clock.advance(kReaderLookMs);
            return source->diagnostics.pending == 0 && source.use_count() == 2;
        }));

        EXPECT_EQ(harness.log->count(QStringLiteral("gateway_upstream_error")), 0);
        EXPECT_EQ(harness.log->count(QStringLiteral("gateway_error")), 0);
        EXPECT_EQ(source->diagnostics.upstreamFailed, 0);
        EXPECT_EQ(source->diagnostics.upstreamRefused, 0);
        EXPECT_EQ(source->diagnostics.gatewayErrors, 0);
        EXPECT_EQ(harness.gateway->stats().abandonedResponses, c.abandoned);
        if (c.holdFrom)
            EXPECT_TRUE(harness.log->last(QStringLiteral("gateway_serve")).value("abandoned").toBool());
        const GatewayRevival revival = runTask(gatewayRevive(harness.gateway)(local.toString()));
        EXPECT_EQ(revival.cause, std::nullopt) << revival.cause.value_or(QString()).toStdString();
        EXPECT_EQ(revival.check, GatewayCheck::listening);
    }
}
