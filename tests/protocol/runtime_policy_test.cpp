/*
 * Checks a set of named numbers, held in groups, whose built-in defaults a JSON document may
 * override. The runtime groups and the media timing group are judged separately, and each override
 * takes effect whole or leaves the defaults of its part untouched. Documents go through policyFrom
 * into a policy, whose accepted flags and values are then read back. A table of small overrides
 * covers the rules for single keys and those between keys; the remaining tests cover the defaults,
 * the unit-converting readers and copying.
 */
#include "protocol/runtime_policy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace vx;
using namespace std::chrono_literals;

namespace {

// nlohmann throws on malformed text, so a typing error in a test document fails the test instead
// of passing for a refused override. The parsed document is a temporary that ends with this call,
// so the policy has to keep its own values.
RuntimePolicy policyFrom(const char *document)
{
    return RuntimePolicy(nlohmann::json::parse(document));
}

// Compares group by group and names the group that differs. It is used after a refusal, where a
// stray value in any key would mean that part of the override got through.
void expectSameValues(const RuntimePolicy &a, const RuntimePolicy &b)
{
    std::vector<std::string_view> groups = RuntimePolicy::runtimeGroups();
    // runtimeGroups leaves media timing out, because its override is accepted separately, so it
    // has to be added here for the comparison to cover the whole policy.
    groups.push_back(policy::kMediaTiming);
    for (std::string_view group : groups)
        EXPECT_EQ(a.values(group), b.values(group)) << group;
}

} // namespace

TEST(RuntimePolicyDefaults, EveryGroupHoldsItsKeysInDocumentOrder)
{
    const RuntimePolicy p;
    EXPECT_EQ(RuntimePolicy::runtimeGroups(),
              (std::vector<std::string_view>{"session", "request", "source", "app", "refresh"}));
    // Adding or removing a key changes a size here on purpose: the number has to be updated
    // together with the defaults, so a key lost by accident is noticed.
    const std::pair<std::string_view, size_t> sizes[] = {
        {"session", 16}, {"request", 30}, {"source", 106}, {"app", 48}, {"refresh", 8}, {"mediaTiming", 48},
    };
    for (const auto &[group, size] : sizes)
        EXPECT_EQ(p.values(group).size(), size) << group;

    // First and last key of each group pin the order and the transcription at both ends.
    EXPECT_EQ(p.values("session").front(), std::make_pair(std::string_view("tickMs"), 50.0));
    EXPECT_EQ(p.values("session").back(), std::make_pair(std::string_view("extractEarly"), 1.0));
    EXPECT_EQ(p.values("request").back(), std::make_pair(std::string_view("telemetryFlushMs"), 10000.0));
    EXPECT_EQ(p.values("source").front(), std::make_pair(std::string_view("rangeMs"), 21000.0));
    EXPECT_EQ(p.values("source").back(), std::make_pair(std::string_view("prewarmMinArea"), 57600.0));
    EXPECT_EQ(p.values("app").back(), std::make_pair(std::string_view("boundaryAheadWaitMs"), 500.0));
    EXPECT_EQ(p.values("refresh").back(), std::make_pair(std::string_view("failureBackoffMs"), 30000.0));
    EXPECT_EQ(p.values("mediaTiming").front(), std::make_pair(std::string_view("nativeExtractTailSlackMs"), 250.0));
    EXPECT_EQ(p.values("mediaTiming").back(), std::make_pair(std::string_view("bufferEndSlackMs"), 10.0));

    // Values are reached either by a named key or by group and key text; both have to lead to the
    // same kind of entry. Fractions such as 0.1 are compared exactly, since the default is the
    // same literal.
    EXPECT_EQ(p.number(policy::session::seekSettleMs), 800);
    EXPECT_EQ(p.number(policy::request::retryJitter), 0.1);
    EXPECT_EQ(p.number("mediaTiming", "automaticTailRatio"), 0.1);
    EXPECT_EQ(p.number(policy::refresh::appIntervalMs), 1800000);
}

TEST(RuntimePolicyDefaults, EveryNamedKeyExists)
{
    // A named key holds its group and key as text, so a misspelled one compiles and fails only
    // when it is read. A new constant has to be added to this list by hand to be covered.
    const PolicyKey keys[] = {
        policy::session::seekSettleMs,
        policy::session::prefetchLeadMs,
        policy::session::prefetchFallbackMs,
        policy::session::windowAttempts,
        policy::session::sessionFailures,
        policy::session::recoveryMs,
        policy::request::timeoutMs,
        policy::request::pollWaitMs,
        policy::request::pollTimeoutMs,
        policy::request::pollSlackMs,
        policy::request::jobWaitMs,
        policy::request::retryBaseMs,
        policy::request::retryMaxMs,
        policy::request::retryJitter,
        policy::request::batchRetryBaseMs,
        policy::request::batchRetryMaxMs,
        policy::request::batchRetryJitter,
        policy::request::batchTransientAttempts,
        policy::request::batchWindowAttempts,
        policy::app::tickMs,
        policy::app::extractAttempts,
        policy::app::extractWaitMs,
        policy::app::cancelPollMs,
        policy::app::networkMs,
        policy::app::reconnectMaxMs,
        policy::app::tracksWaitMs,
        policy::app::aheadRetryMs,
        policy::app::aheadWindows,
        policy::app::prepStallMs,
        policy::app::connectMs,
        policy::app::apiIdleMs,
        policy::app::hedgeMs,
        policy::app::hedgeInitialRatio,
        policy::app::hedgeRatio,
        policy::app::hedgeSamples,
        policy::app::runLatencyMs,
        policy::app::gatewayPollMs,
        policy::app::gatewayAttempts,
        policy::app::gatewayRetryMs,
        policy::app::gatewayTotalMs,
        policy::app::identityReadMs,
        policy::refresh::appIntervalMs,
        policy::refresh::appTimeoutMs,
        policy::refresh::failureBackoffMs,
        policy::timing::nativeExtractTailSlackMs,
        policy::timing::nativeExtractEndMarginMs,
        policy::timing::nativeExtractOverrunMs,
        policy::timing::sourceDurationMatchMs,
        policy::timing::seekBackwardMs,
        policy::timing::seekForwardMinMs,
        policy::timing::seekForwardSlackMs,
        policy::timing::playbackRateMargin,
    };
    const RuntimePolicy p;
    // number throws for an unknown group or key, so reading is the whole check; the value itself
    // does not matter. The key's name is printed because the loop would otherwise hide which
    // constant failed.
    for (const PolicyKey &key : keys)
        EXPECT_NO_THROW(p.number(key)) << key.group << "." << key.key;
}

// A wrong name throws instead of yielding a default, so a spelling mistake in calling code cannot
// pass for a configured value.
TEST(RuntimePolicyDefaults, UnknownKeysAreProgrammingErrors)
{
    const RuntimePolicy p;
    EXPECT_THROW(p.number("session", "noSuchKey"), std::invalid_argument);
    EXPECT_THROW(p.number("sessions", "tickMs"), std::invalid_argument);
    EXPECT_THROW(p.seconds("tickMs"), std::invalid_argument); // not a timing key
    // runtime is the field of the document that contains the groups, and is not itself a group.
    EXPECT_THROW(p.values("runtime"), std::invalid_argument);
}

// Covers documents that carry nothing to apply: fields that are absent or null, overrides nested
// under an unrelated name, and roots that are not objects. None of them may throw.
TEST(RuntimePolicyDefaults, DocumentsWithoutOverridesYieldExactlyTheDefaults)
{
    const RuntimePolicy defaults;
    for (const char *doc : {R"({})", R"({"other": {"session": {"tickMs": 5}}})", R"([1, 2])", R"(null)",
                            R"({"runtime": null, "mediaTiming": null})"}) {
        const RuntimePolicy p = policyFrom(doc);
        // False here means that there was nothing to accept. An empty object is different: the
        // EmptyOverride row gives runtime as {} and is accepted, though the values stay the same.
        EXPECT_FALSE(p.runtimeOverrideAccepted()) << doc;
        EXPECT_FALSE(p.timingOverrideAccepted()) << doc;
        expectSameValues(p, defaults);
    }
}

TEST(RuntimePolicyOverride, AcceptedKeysReplaceOnlyThemselves)
{
    const RuntimePolicy p = policyFrom(R"({"runtime": {"request": {"timeoutMs": 45000}}})");
    EXPECT_TRUE(p.runtimeOverrideAccepted());
    EXPECT_EQ(p.number("request", "timeoutMs"), 45000);

    auto expected = RuntimePolicy().values("request");
    // Relies on timeoutMs being the first key of the request group. Comparing the whole list then
    // shows that the override changed one value and neither reordered nor dropped the others.
    expected[0].second = 45000;
    EXPECT_EQ(p.values("request"), expected);
    EXPECT_EQ(p.values("session"), RuntimePolicy().values("session"));
}

// Each row: an override, whether it takes effect, and a key whose value shows it.
struct OverrideCase {
    // Becomes part of the test's name, so it has to be unique in the table and made of letters and
    // digits.
    const char *name;
    // The JSON text of the runtime field alone; the test wraps it in a document. It may be
    // something other than an object, as in RuntimeNotAnObject.
    const char *runtime;
    // When false, the value column holds the built-in default and not the one in the override. A
    // change of a default therefore has to be carried into the refused rows as well.
    bool accepted;
    std::string_view group;
    std::string_view key;
    double value; // the value read afterwards
};

// Test listings show the case's name, not its bytes.
void PrintTo(const OverrideCase &c, std::ostream *os)
{
    *os << c.name;
}

class RuntimePolicyOverrideTable : public ::testing::TestWithParam<OverrideCase> {};

// One bad entry discards the entire override. In UnknownGroupSinksValidKeys a timeoutMs of 45000
// would be valid alone, but the unknown group beside it brings the value back to 30000.
TEST_P(RuntimePolicyOverrideTable, AcceptsWholeOrNotAtAll)
{
    const OverrideCase &c = GetParam();
    const std::string doc = std::string(R"({"runtime": )") + c.runtime + "}";
    const RuntimePolicy p = policyFrom(doc.c_str());
    // The rules between keys see the override merged with the defaults, so a single key can fail
    // against a default it does not mention. It also works the other way: extractMseFailures of 3
    // is refused alone and accepted together with extractEndFailures of 0.
    EXPECT_EQ(p.runtimeOverrideAccepted(), c.accepted) << c.runtime;
    EXPECT_EQ(p.number(c.group, c.key), c.value) << c.runtime;
    // The row names one key, which would not show a value that leaked in elsewhere, so after a
    // refusal all groups are compared with the defaults.
    if (!c.accepted)
        expectSameValues(p, RuntimePolicy());
}

// Where a limit has two rows, they sit on either side of it. The poll timeout must cover the wait
// plus the slack, by default 20000 + 100: 20100 is accepted and 20099 refused. Cross3Wait shows a
// separate cap, since 20001 fails although 40000 leaves room for the sum. Limits are not alike:
// youtubeReloadIdleMs must stay below 20000, while timeoutMs may equal 86400000. Zero can be
// exempt from a lower bound, as with extractSlowMs, where 0 passes and 2999 does not.
const OverrideCase kOverrideCases[] = {
    // Structure of the override.
    {"EmptyOverride", R"({})", true, "session", "tickMs", 50},
    {"UnknownGroupSinksValidKeys", R"({"request": {"timeoutMs": 45000}, "bogus": {}})", false, "request", "timeoutMs",
     30000},
    {"TimingIsNotARuntimeGroup", R"({"request": {"timeoutMs": 45000}, "mediaTiming": {}})", false, "request",
     "timeoutMs", 30000},
    {"RuntimeNotAnObject", R"([{"request": {"timeoutMs": 45000}}])", false, "request", "timeoutMs", 30000},
    {"GroupNotAnObject", R"({"session": 5})", false, "session", "tickMs", 50},
    {"UnknownKey", R"({"refresh": {"appIntervalMs": 60000, "bogusMs": 1}})", false, "refresh", "appIntervalMs",
     1800000},
    {"KeyOfAnotherGroup", R"({"session": {"timeoutMs": 45000}})", false, "request", "timeoutMs", 30000},
    {"ValueAsText", R"({"session": {"tickMs": "60"}})", false, "session", "tickMs", 50},
    {"ValueAsBoolean", R"({"session": {"extractEarly": false}})", false, "session", "extractEarly", 1},
    {"ValueNull", R"({"session": {"tickMs": null}})", false, "session", "tickMs", 50},

    // Per-key rules, every group.
    {"CountNotWhole", R"({"session": {"windowAttempts": 2.5}})", false, "session", "windowAttempts", 3},
    {"CountWhole", R"({"session": {"windowAttempts": 5}})", true, "session", "windowAttempts", 5},
    {"JitterZero", R"({"session": {"retryJitter": 0}})", true, "session", "retryJitter", 0},
    {"JitterAtMax", R"({"session": {"retryJitter": 0.9}})", true, "session", "retryJitter", 0.9},
    {"JitterAboveMax", R"({"session": {"retryJitter": 0.95}})", false, "session", "retryJitter", 0.1},
    {"SwitchHalf", R"({"session": {"gateParallel": 0.5}})", false, "session", "gateParallel", 1},
    {"SwitchTwo", R"({"session": {"extractEarly": 2}})", false, "session", "extractEarly", 1},
    {"SwitchOff", R"({"session": {"extractEarly": 0}})", true, "session", "extractEarly", 0},
    {"MillisecondsBelowOne", R"({"session": {"tickMs": 0}})", false, "session", "tickMs", 50},
    {"ZeroAllowedByName", R"({"session": {"seekPrefetchPlayMs": 0}})", true, "session", "seekPrefetchPlayMs", 0},
    {"MillisecondsAtMax", R"({"request": {"timeoutMs": 86400000}})", true, "request", "timeoutMs", 86400000},
    {"MillisecondsAboveMax", R"({"request": {"timeoutMs": 86400001}})", false, "request", "timeoutMs", 30000},
    {"NegativeMilliseconds", R"({"request": {"timeoutMs": -1}})", false, "request", "timeoutMs", 30000},
    {"RequestCountZeroAllowed", R"({"request": {"uploadRaceWindows": 0}})", true, "request", "uploadRaceWindows", 0},
    {"RequestSwitchHalf", R"({"request": {"uploadMainFirst": 0.5}})", false, "request", "uploadMainFirst", 1},
    {"SourceCountZeroAllowed", R"({"source": {"rangeWindowReads": 0}})", true, "source", "rangeWindowReads", 0},
    {"SourceCountZeroRefused", R"({"source": {"preinstallAttempts": 0}})", false, "source", "preinstallAttempts", 10},
    {"SourceMiBZeroAllowed", R"({"source": {"hlsWindowReadMiB": 0}})", true, "source", "hlsWindowReadMiB", 0},
    {"AppCountAboveMax", R"({"app": {"aheadWindows": 101}})", false, "app", "aheadWindows", 60},
    {"AppCountAtMax", R"({"app": {"aheadWindows": 100}})", true, "app", "aheadWindows", 100},
    {"RatioMayBeReal", R"({"app": {"hedgeRatio": 1.5}})", true, "app", "hedgeRatio", 1.5},
    {"RatioAboveMax", R"({"app": {"hedgeRatio": 100.5}})", false, "app", "hedgeRatio", 3},
    {"AppZeroAllowedByName", R"({"app": {"refusalPauseMs": 0}})", true, "app", "refusalPauseMs", 0},
    {"RefreshBelowOne", R"({"refresh": {"appIntervalMs": 0.5}})", false, "refresh", "appIntervalMs", 1800000},
    {"RefreshAccepted", R"({"refresh": {"appIntervalMs": 60000}})", true, "refresh", "appIntervalMs", 60000},

    // Cross-checks on the merged result: one failing override per rule, and the boundaries.
    {"Cross1", R"({"request": {"networkHintWaitMs": 30001}})", false, "request", "networkHintWaitMs", 3000},
    {"Cross1Whole", R"({"request": {"networkHintWaitMs": 2500.5}})", false, "request", "networkHintWaitMs", 3000},
    {"Cross2", R"({"request": {"networkHintSamples": 4}})", false, "request", "networkHintSamples", 3},
    {"Cross2Slow", R"({"request": {"networkHintSamples": 2, "networkHintSlowSamples": 3}})", false, "request",
     "networkHintSamples", 3},
    {"Cross3Sum", R"({"request": {"pollWaitMs": 20000, "pollSlackMs": 20000}})", false, "request", "pollSlackMs", 100},
    {"Cross3Wait", R"({"request": {"pollWaitMs": 20001, "pollTimeoutMs": 40000}})", false, "request", "pollWaitMs",
     20000},
    {"Cross3Job", R"({"request": {"pollTimeoutMs": 300001}})", false, "request", "pollTimeoutMs", 30000},
    {"Cross3Tight", R"({"request": {"pollTimeoutMs": 25000}})", true, "request", "pollTimeoutMs", 25000},
    {"Cross3Exact", R"({"request": {"pollTimeoutMs": 20100}})", true, "request", "pollTimeoutMs", 20100},
    {"Cross3JustShort", R"({"request": {"pollTimeoutMs": 20099}})", false, "request", "pollTimeoutMs", 30000},
    {"Cross4", R"({"source": {"concurrentReads": 17}})", false, "source", "concurrentReads", 6},
    {"Cross5Low", R"({"source": {"webSegmentMaxMiB": 3}})", false, "source", "webSegmentMaxMiB", 32},
    {"Cross5High", R"({"source": {"webSegmentMaxMiB": 65}})", false, "source", "webSegmentMaxMiB", 32},
    {"Cross6", R"({"source": {"hlsWindowReadMiB": 1025}})", false, "source", "hlsWindowReadMiB", 128},
    {"Cross7", R"({"source": {"sniffScanBytes": 65537}})", false, "source", "sniffScanBytes", 940},
    {"Cross8List", R"({"source": {"captionMainListMs": 15001}})", false, "source", "captionMainListMs", 13000},
    {"Cross8Body", R"({"source": {"captionMainBodyMs": 27001}})", false, "source", "captionMainBodyMs", 25000},
    {"Cross9", R"({"request": {"retryBaseMs": 8001}})", false, "request", "retryBaseMs", 1000},
    {"Cross10", R"({"request": {"telemetryFlushMs": 999}})", false, "request", "telemetryFlushMs", 10000},
    {"Cross11", R"({"request": {"batchRetryBaseMs": 15001}})", false, "request", "batchRetryBaseMs", 1000},
    {"Cross12Span", R"({"source": {"fallbackSpanMs": 30001}})", false, "source", "fallbackSpanMs", 20000},
    {"Cross12Lead", R"({"source": {"fallbackLeadMs": 999}})", false, "source", "fallbackLeadMs", 10000},
    {"Cross13Attempts", R"({"source": {"playbackRebuildAttempts": 6}})", false, "source", "playbackRebuildAttempts", 2},
    {"Cross13Gap", R"({"source": {"playbackRebuildGapMs": 9999}})", false, "source", "playbackRebuildGapMs", 60000},
    {"Cross13Skip", R"({"source": {"playbackRebuildSkipMs": 60001}})", false, "source", "playbackRebuildSkipMs", 10000},
    {"Cross14", R"({"source": {"rangeResumeAttempts": 4}})", false, "source", "rangeResumeAttempts", 2},
    {"Cross15Sabr", R"({"source": {"youtubeSabrAttempts": 9}})", false, "source", "youtubeSabrAttempts", 4},
    {"Cross15IdleEqual", R"({"source": {"youtubeReloadIdleMs": 20000}})", false, "source", "youtubeReloadIdleMs", 5000},
    {"Cross15IdleBelow", R"({"source": {"youtubeReloadIdleMs": 19999}})", true, "source", "youtubeReloadIdleMs", 19999},
    {"Cross15IdleShort", R"({"source": {"youtubeReloadIdleMs": 999}})", false, "source", "youtubeReloadIdleMs", 5000},
    {"Cross16", R"({"source": {"fallbackTailMs": 60001}})", false, "source", "fallbackTailMs", 10000},
    {"Cross17", R"({"source": {"extractMseFailures": 3}})", false, "source", "extractMseFailures", 1},
    {"Cross17Zero", R"({"source": {"extractMseFailures": 3, "extractEndFailures": 0}})", true, "source",
     "extractEndFailures", 0},
    {"Cross18Extra", R"({"source": {"rangeWindowExtraMiB": 65}})", false, "source", "rangeWindowExtraMiB", 16},
    {"Cross18Parallel", R"({"source": {"rangeParallelReads": 7}})", false, "source", "rangeParallelReads", 2},
    {"Cross19", R"({"source": {"rangeBanCooldownMs": 3600001}})", false, "source", "rangeBanCooldownMs", 600000},
    {"Cross20", R"({"source": {"wholeReadMiB": 257}})", false, "source", "wholeReadMiB", 64},
    {"Cross21Attempts", R"({"source": {"rangeIgnoredAttempts": 4}})", false, "source", "rangeIgnoredAttempts", 1},
    {"Cross21Delay", R"({"source": {"rangeIgnoredDelayMs": 10001}})", false, "source", "rangeIgnoredDelayMs", 1000},
    {"Cross22", R"({"source": {"swMainAlignKiB": 1025}})", false, "source", "swMainAlignKiB", 4},
    {"Cross23Ttl", R"({"source": {"prewarmTtlMs": 600001}})", false, "source", "prewarmTtlMs", 0},
    {"Cross23Windows", R"({"source": {"prewarmWindows": 5}})", false, "source", "prewarmWindows", 2},
    {"Cross23Area", R"({"source": {"prewarmMinArea": 57600.5}})", false, "source", "prewarmMinArea", 57600},
    {"Cross24Low", R"({"source": {"extractSlowMs": 2999}})", false, "source", "extractSlowMs", 12000},
    {"Cross24Off", R"({"source": {"extractSlowMs": 0}})", true, "source", "extractSlowMs", 0},
    {"Cross25Prepare", R"({"source": {"filePrepareMs": 90001}})", false, "source", "filePrepareMs", 30000},
    {"Cross25Load", R"({"source": {"runtimeLoadAttempts": 4}})", false, "source", "runtimeLoadAttempts", 2},
    {"Cross26", R"({"request": {"uploadBreakerBaseMs": 300001}})", false, "request", "uploadBreakerBaseMs", 30000},
    {"Cross27Decode", R"({"source": {"decodeMs": 90001}})", false, "source", "decodeMs", 15000},
    {"Cross27Window", R"({"source": {"windowMs": 120001}})", false, "source", "windowMs", 90000},
    {"Cross28", R"({"app": {"gatewayBlockKiB": 63}})", false, "app", "gatewayBlockKiB", 2048},
    {"Cross29", R"({"app": {"boundaryAheadWaitMs": 5001}})", false, "app", "boundaryAheadWaitMs", 500},
    {"Cross30Transport", R"({"app": {"transportMs": 300001}})", false, "app", "transportMs", 20000},
    {"Cross30Total", R"({"app": {"gatewayTotalMs": 299999}})", false, "app", "gatewayTotalMs", 300000},
};

INSTANTIATE_TEST_SUITE_P(Cases, RuntimePolicyOverrideTable, ::testing::ValuesIn(kOverrideCases),
                         [](const ::testing::TestParamInfo<OverrideCase> &info) {
                             // Without this function the cases would be numbered, and inserting a
                             // row would rename those after it. GoogleTest takes letters, digits
                             // and underscores here and stops on duplicates.
                             return std::string(info.param.name);
                         });

// Media timing has its own flag and its own simpler rules, applied with the same all-or-nothing
// approach as the runtime part.
TEST(RuntimePolicyTiming, AcceptedOnItsOwnAndWholeOrNotAtAll)
{
    // Zero is a valid timing, unlike tickMs in the session group, which is refused below 1.
    const RuntimePolicy zero = policyFrom(R"({"mediaTiming": {"seekBackwardMs": 0}})");
    EXPECT_TRUE(zero.timingOverrideAccepted());
    EXPECT_EQ(zero.number(policy::timing::seekBackwardMs), 0);

    // The first three documents pair a valid seekBackwardMs of 100 with an unknown key, a negative
    // value or one above 86400000. The last two give the value as text and the group as an array.
    for (const char *doc : {
             R"({"mediaTiming": {"seekBackwardMs": 100, "noSuchTimingMs": 5}})",
             R"({"mediaTiming": {"seekBackwardMs": 100, "seekForwardMinMs": -1}})",
             R"({"mediaTiming": {"seekBackwardMs": 100, "seekForwardMinMs": 86400001}})",
             R"({"mediaTiming": {"seekBackwardMs": "100"}})",
             R"({"mediaTiming": [100]})",
         }) {
        const RuntimePolicy p = policyFrom(doc);
        EXPECT_FALSE(p.timingOverrideAccepted()) << doc;
        // 50 is the default. Reading 100 here would mean that the valid key was applied before its
        // neighbour was refused.
        EXPECT_EQ(p.number(policy::timing::seekBackwardMs), 50) << doc;
    }

    // A refused runtime override leaves a valid timing override standing, and the other way round.
    const RuntimePolicy mixed
        = policyFrom(R"({"runtime": {"session": {"windowAttempts": 2.5}}, "mediaTiming": {"seekBackwardMs": 100}})");
    // 2.5 is refused because windowAttempts has to be a whole number; the timing in the same
    // document must not be affected by that.
    EXPECT_FALSE(mixed.runtimeOverrideAccepted());
    EXPECT_TRUE(mixed.timingOverrideAccepted());
    EXPECT_EQ(mixed.number(policy::timing::seekBackwardMs), 100);

    const RuntimePolicy other
        = policyFrom(R"({"runtime": {"session": {"windowAttempts": 5}}, "mediaTiming": {"bogus": 1}})");
    EXPECT_TRUE(other.runtimeOverrideAccepted());
    // The runtime value stays at 5 although bogus makes the timing part fail, so neither part
    // waits for the other's verdict.
    EXPECT_EQ(other.count(policy::session::windowAttempts), 5);
    EXPECT_EQ(other.number(policy::timing::seekBackwardMs), 50);
}

TEST(RuntimePolicyReaders, DurationCountAndSeconds)
{
    // Both keys are chosen because their rules allow fractions, which the conversions below need;
    // a key that is a count would have the override refused.
    const RuntimePolicy p = policyFrom(R"({"runtime": {"session": {"retryJitter": 0.5}, "app": {"hedgeRatio": 2.9}}})");
    // If the override were refused, the reads below would return converted defaults and the
    // failures would point at the readers instead.
    ASSERT_TRUE(p.runtimeOverrideAccepted());
    // duration reads the number as milliseconds whatever the key means, and keeps fractions down
    // to microseconds: 0.5 becomes 500.
    EXPECT_EQ(p.duration("session", "retryJitter"), 500us);
    // count cuts the fraction off: 2.9 gives 2, where rounding would give 3.
    EXPECT_EQ(p.count(policy::app::hedgeRatio), 2);
    // With a single name, seconds looks in the media timing group and divides by 1000, so the
    // default of 1000 ms reads as 1.0.
    EXPECT_EQ(p.seconds("seekForwardMinMs"), 1.0);
    EXPECT_EQ(p.seconds(policy::timing::seekForwardSlackMs), 0.5);
    EXPECT_EQ(p.duration(policy::session::seekSettleMs), 800ms);
}

// Guards against values kept in one place for all policies: a document read later must change
// neither an earlier policy's copy nor the defaults.
TEST(RuntimePolicyReaders, CopiesShareValuesAndStayIndependentOfLaterDocuments)
{
    const RuntimePolicy a = policyFrom(R"({"runtime": {"request": {"timeoutMs": 45000}}})");
    const RuntimePolicy copy = a;
    // Built after the copy on purpose, with a different value for the same key, so that a shared
    // and overwritten table would show up as 50000 in the copy.
    const RuntimePolicy b = policyFrom(R"({"runtime": {"request": {"timeoutMs": 50000}}})");
    EXPECT_EQ(copy.number(policy::request::timeoutMs), 45000);
    EXPECT_EQ(b.number(policy::request::timeoutMs), 50000);
    // A policy made without a document after two overrides still has to read 30000, so overrides
    // must work on their own values and not on the built-in ones.
    EXPECT_EQ(RuntimePolicy().number(policy::request::timeoutMs), 30000);
}
