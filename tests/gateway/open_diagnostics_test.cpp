/*
 * Checks how OpenDiagnostics turns raw counts and clock readings into one stage and a set of
 * reported properties. The tests call upstreamStarted and then the answered or errored call that
 * ends it, or set counters directly, and read stage() or the map built from toProps. A fake clock
 * makes the timings exact.
 */
#include "gateway/open_diagnostics.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

using namespace vx;

namespace {

// Gathers the pairs into a map, so a test can look up one key and also see that a key was left
// out.
QVariantMap propsOf(const OpenDiagnostics &diagnostics, std::optional<QString> transport = std::nullopt)
{
    QVariantMap map;
    for (const auto &[key, value] : diagnostics.toProps(transport))
        map.insert(key, value);
    return map;
}

} // namespace

TEST(OpenDiagnostics, StagesFollowTheCounts)
{
    test::FakeClock clock;
    OpenDiagnostics nothing(clock);
    EXPECT_EQ(nothing.stage(), OpenStage::noRequest);
    const auto quiet = propsOf(nothing, QStringLiteral("native"));
    EXPECT_EQ(quiet.value("openStage"), "no_request");
    EXPECT_EQ(quiet.value("openTransport"), "native");
    EXPECT_FALSE(quiet.contains("openStatus"));
    EXPECT_FALSE(quiet.contains("openFirstByteMs"));

    OpenDiagnostics pending(clock);
    ++pending.requests;
    pending.upstreamStarted();
    EXPECT_EQ(pending.stage(), OpenStage::upstreamPending);

    OpenDiagnostics served(clock);
    ++served.requests;
    served.upstreamStarted();
    clock.advance(120);
    served.upstreamAnswered(200);
    served.servedBytes = 10;
    // This second exchange takes 500 ms to answer and must not replace the 120 ms measured for the
    // first.
    served.upstreamStarted();
    clock.advance(500);
    served.upstreamAnswered(206);
    EXPECT_EQ(served.stage(), OpenStage::served);
    EXPECT_EQ(propsOf(served).value("openFirstByteMs").toLongLong(), 120) << "the first answer, not a later one";

    // A 200 answer followed by a gateway error and no served bytes is unusable: a good status
    // alone does not make the open a success.
    OpenDiagnostics unusable(clock);
    unusable.upstreamStarted();
    unusable.upstreamAnswered(200);
    ++unusable.gatewayErrors;
    EXPECT_EQ(unusable.stage(), OpenStage::upstreamUnusable);

    OpenDiagnostics refused(clock);
    refused.upstreamStarted();
    refused.upstreamAnswered(403);
    EXPECT_EQ(refused.stage(), OpenStage::upstreamRefused);
    const auto refusedProps = propsOf(refused);
    EXPECT_EQ(refusedProps.value("openStatus").toInt(), 403);
    EXPECT_EQ(refusedProps.value("openUpstreamFailed").toInt(), 1);

    OpenDiagnostics failed(clock);
    failed.upstreamStarted();
    failed.upstreamErrored();
    EXPECT_EQ(failed.stage(), OpenStage::upstreamFailed);
    EXPECT_FALSE(propsOf(failed).contains("openStatus"));

    // An error that carries a status is classed by it, so 410 gives refused, while the error above
    // without one gives failed.
    OpenDiagnostics stopped(clock);
    stopped.upstreamStarted();
    stopped.upstreamErrored(410);
    EXPECT_EQ(stopped.stage(), OpenStage::upstreamRefused);
    EXPECT_EQ(stopped.lastStatus, 410);
}

TEST(OpenDiagnostics, ServedKibRoundUpAndCountsClamp)
{
    test::FakeClock clock;
    // A started KiB counts as whole, so 1025 bytes give 2. The last case would be 2^30 KiB and is
    // capped at 10485760.
    const std::pair<int64_t, int64_t> cases[] = {{0, 0}, {1, 1}, {1024, 1}, {1025, 2}, {int64_t(1) << 40, 10485760}};
    for (const auto &[bytes, kib] : cases) {
        OpenDiagnostics diagnostics(clock);
        diagnostics.servedBytes = bytes;
        EXPECT_EQ(propsOf(diagnostics).value("openServedKiB").toLongLong(), kib) << bytes;
    }
    OpenDiagnostics many(clock);
    // Refused and failed are reported as one sum, here 18000, and that sum is capped at 9999.
    many.upstreamOk = 20000;
    many.upstreamRefused = 9000;
    many.upstreamFailed = 9000;
    const auto props = propsOf(many);
    EXPECT_EQ(props.value("openUpstreamOk").toInt(), 9999);
    EXPECT_EQ(props.value("openUpstreamFailed").toInt(), 9999);
}

TEST(OpenDiagnostics, StageSinceAnEarlierCopy)
{
    test::FakeClock clock;
    OpenDiagnostics diagnostics(clock);
    ++diagnostics.requests;
    diagnostics.upstreamStarted();
    diagnostics.upstreamAnswered(200);
    diagnostics.servedBytes = 100;
    // The copy stays fixed while the live counters move on, so stageSince judges only what was
    // added after it.
    const OpenCounts before = diagnostics.counts();
    EXPECT_EQ(before.stageSince(before), OpenStage::noRequest);

    diagnostics.requests += 2; // a reopen whose requests fetched nothing
    EXPECT_EQ(diagnostics.counts().stageSince(before), OpenStage::upstreamPending);

    diagnostics.upstreamStarted();
    diagnostics.upstreamAnswered(429);
    EXPECT_EQ(diagnostics.counts().stageSince(before), OpenStage::upstreamRefused);
    // One new byte outranks the 429 above.
    diagnostics.servedBytes += 1;
    EXPECT_EQ(diagnostics.counts().stageSince(before), OpenStage::served);
}
