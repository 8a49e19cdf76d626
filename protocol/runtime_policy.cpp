/*
 * Turns a JSON policy document into a flat array of doubles laid over compiled defaults, and
 * answers lookups by group and key. The constexpr tables feed one static Layout, which gives each
 * key a fixed index, so a policy object needs only a shared pointer to an array. Construction
 * copies the defaults, merges "runtime" and then "mediaTiming" into scratch copies, and adopts a
 * copy only if its merge succeeds. Runtime values pass bounds per key and then relations between
 * keys; timing values pass a single range test. Readers go from names to index to number, then
 * convert units.
 */
#include "protocol/runtime_policy.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace vx {

namespace {

// The key views point at string literals, which live as long as the program. That is why the slot
// maps and the result of values() can hold them without copying.
struct KeyDefault {
    std::string_view key;
    double value;
};

// The compiled defaults, group by group, in document order. This is the one place these values
// live; everything else reads them through RuntimePolicy.
constexpr KeyDefault kSessionDefaults[] = {
    {"tickMs", 50},           {"seekSettleMs", 800},     {"prefetchLeadMs", 20000}, {"prefetchFallbackMs", 6000},
    {"windowAttempts", 3},    {"sessionFailures", 3},    {"recoveryMs", 60000},     {"pausedRecoveryMs", 120000},
    {"audioOutrunMs", 20000}, {"retryBaseMs", 1000},     {"retryMaxMs", 8000},      {"retryJitter", 0.1},
    {"elapsedCapMs", 1000},   {"seekPrefetchPlayMs", 0}, {"gateParallel", 1},       {"extractEarly", 1},
};

// These numbers must themselves satisfy crossChecksPass, which runs on the merged array. Here
// pollWaitMs 20000 + pollSlackMs 100 = 20100 fits pollTimeoutMs 30000, which fits jobWaitMs
// 300000. A default that broke a relation would make each "runtime" override fail unless it
// replaced that value too.
constexpr KeyDefault kRequestDefaults[] = {
    {"timeoutMs", 30000},
    {"pollWaitMs", 20000},
    {"pollTimeoutMs", 30000},
    {"jobWaitMs", 300000},
    {"pollSlackMs", 100},
    {"retryBaseMs", 1000},
    {"retryMaxMs", 8000},
    {"retryJitter", 0.1},
    {"batchRetryBaseMs", 1000},
    {"batchRetryMaxMs", 15000},
    {"batchRetryJitter", 0.5},
    {"batchTransientAttempts", 6},
    {"batchWindowAttempts", 2},
    {"uploadAssistMs", 5000},
    {"uploadEntryMs", 12000},
    {"uploadTokenMs", 10000},
    {"uploadBreakerBaseMs", 30000},
    {"uploadBreakerMaxMs", 300000},
    {"uploadHedgeMs", 4000},
    {"uploadRaceWindows", 2},
    {"uploadMainFirst", 1},
    {"uploadEntryFallbackMs", 8000},
    {"networkHintWaitMs", 3000},
    {"networkHintSlowMs", 5000},
    {"networkHintSamples", 3},
    {"networkHintSlowSamples", 2},
    {"networkHintRecoverySamples", 3},
    {"gateAttempts", 4},
    {"gateTimeoutMs", 8000},
    {"telemetryFlushMs", 10000},
};

// Several entries are tied to each other: decodeMs 15000 <= windowMs 90000 <= hardWindowMs 120000,
// and captionMainListMs 13000 <= captionListMs 15000. Change such a default together with its
// partners. The suffix of a new key also matters, because it selects the bounds in acceptsValue.
constexpr KeyDefault kSourceDefaults[] = {
    {"rangeMs", 21000},
    {"pageRangeMs", 20000},
    {"checkMs", 5000},
    {"initMs", 30000},
    {"prepHoldRefillMs", 120000},
    {"bilibiliRecoveryMs", 8000},
    {"youtubeCaptionMs", 12000},
    {"captionPollMs", 50},
    {"captionCandidatesMs", 10000},
    {"captionRelistMs", 8000},
    {"genericDiscoverPollMs", 2000},
    {"genericDiscoverMs", 300000},
    {"embedPublishMs", 500},
    {"identityPollMs", 2000},
    {"preinstallPollMs", 500},
    {"preinstallAttempts", 10},
    {"frameAnnounceMs", 300},
    {"shareResolvePollMs", 100},
    {"genericPollMs", 1000},
    {"genericFrameWaitMs", 120000},
    {"filePrepareMs", 30000},
    {"filePrepareTotalMs", 90000},
    {"runtimeLoadMs", 45000},
    {"runtimeLoadAttempts", 2},
    {"runtimePreloadMs", 2000},
    {"fileIdentityMs", 30000},
    {"windowTickMs", 250},
    {"protectedProbeSlackMs", 200},
    {"exportObserveMs", 20000},
    {"exportCaptureMs", 5000},
    {"exportFileReadMs", 30000},
    {"youtubePrepareMs", 5000},
    {"youtubeWindowMs", 20000},
    {"youtubePollMs", 50},
    {"youtubeReloadIdleMs", 5000},
    {"youtubeReloadAttempts", 2},
    {"youtubeSabrAttempts", 4},
    {"captionBridgeMs", 13000},
    {"captionWatchdogMs", 21000},
    {"captionListMs", 15000},
    {"captionBodyMs", 27000},
    {"captionMainListMs", 13000},
    {"captionMainBodyMs", 25000},
    {"webDescribeMs", 25000},
    {"bridgeSlackMs", 1000},
    {"cueWaitMs", 1500},
    {"xPostWaitMs", 8000},
    {"xPostPollMs", 50},
    {"xTitleMs", 500},
    {"xListingMs", 2500},
    {"xBridgeMs", 21000},
    {"protectedBridgeMs", 10000},
    {"exportQualityMs", 22000},
    {"cuePollMs", 100},
    {"protectedProbeMs", 1800},
    {"exportBridgeMs", 5000},
    {"exportMonitorMs", 100},
    {"exportPortMs", 15000},
    {"exportTransferMs", 20000},
    {"exportSnapshotMs", 3000},
    {"exportPrepareMs", 15000},
    {"exportDeleteAttempts", 8},
    {"exportDeleteDelayMs", 100},
    {"concurrentReads", 6},
    {"webSegmentMaxMiB", 32},
    {"hlsWindowReadMiB", 128},
    {"sniffScanBytes", 940},
    {"preparedPollMs", 1000},
    {"preparedRestoreMs", 15000},
    {"metadataMs", 30000},
    {"decodeMs", 15000},
    {"windowMs", 90000},
    {"hardWindowMs", 120000},
    {"nativeProbeMs", 5000},
    {"unknownFileVerdictMs", 1500},
    {"encoderProbeMs", 8000},
    {"embeddedDiscoverMs", 20000},
    {"fallbackLeadMs", 10000},
    {"fallbackSpanMs", 20000},
    {"fallbackTailMs", 10000},
    {"playbackRebuildAttempts", 2},
    {"playbackRebuildGapMs", 60000},
    {"playbackRebuildSkipMs", 10000},
    {"rangeResendAttempts", 1},
    {"rangeResendDelayMs", 500},
    {"rangeResumeAttempts", 2},
    {"rangeResumeDelayMs", 250},
    {"extractMseFailures", 1},
    {"extractEndFailures", 2},
    {"fragmentCursor", 1},
    {"fragmentJumpMs", 0},
    {"crossSiteRedirect", 1},
    {"rangeWindowReads", 8},
    {"rangeWindowExtraMiB", 16},
    {"rangeMinuteReads", 40},
    {"rangeParallelReads", 2},
    {"rangeBanCooldownMs", 600000},
    {"wholeReadMiB", 64},
    {"rangeIgnoredAttempts", 1},
    {"rangeIgnoredDelayMs", 1000},
    {"swMainRange", 1},
    {"swMainAlignKiB", 4},
    {"extractSlowMs", 12000},
    {"prewarmTtlMs", 0},
    {"prewarmWindows", 2},
    {"prewarmMinArea", 57600},
};

// transportTotalMs and gatewayTotalMs are equal at 300000, and the first may not exceed the
// second. An override that raises only transportTotalMs is therefore refused; it has to raise
// gatewayTotalMs as well.
constexpr KeyDefault kAppDefaults[] = {
    {"tickMs", 250},
    {"extractAttempts", 3},
    {"extractWaitMs", 60000},
    {"pageFetchMs", 60000},
    {"networkMs", 30000},
    {"reconnectMaxMs", 4000},
    {"cancelPollMs", 300},
    {"tracksWaitMs", 3000},
    {"aheadRetryMs", 20000},
    {"aheadWindows", 60},
    {"noVideoMs", 12000},
    {"autoPickMs", 6000},
    {"bridgeMs", 3000},
    {"resumeMs", 500},
    {"profileInstallAttempts", 3},
    {"profileInstallDelayMs", 200},
    {"sniffReadyMs", 3000},
    {"sniffScanMs", 1500},
    {"frameScanMs", 1000},
    {"adScanMs", 2000},
    {"transportAttempts", 4},
    {"transportMs", 20000},
    {"connectMs", 15000},
    {"idleMs", 60000},
    {"transportRetryMs", 500},
    {"retryAfterMaxMs", 60000},
    {"transportTotalMs", 300000},
    {"fallbackMs", 4000},
    {"siteFallbackMs", 15000},
    {"hedgeMs", 6000},
    {"hedgeInitialRatio", 2},
    {"hedgeRatio", 3},
    {"hedgeSamples", 9},
    {"runLatencyMs", 1500},
    {"gatewayPollMs", 250},
    {"gatewayAttempts", 3},
    {"gatewayRetryMs", 300},
    {"gatewayTotalMs", 300000},
    {"identityConnectMs", 10000},
    {"identityReadMs", 20000},
    {"apkReadMs", 30000},
    {"apiIdleMs", 90000},
    {"identityFallbackMs", 10000},
    {"prepStallMs", 45000},
    {"gatewayBlockKiB", 2048},
    {"refusalPauseMs", 20000},
    {"demoSlowMs", 5000},
    {"boundaryAheadWaitMs", 500},
};

// updateStoreIntervalMs already equals kMaxMilliseconds, so an override can lower it but not raise
// it.
constexpr KeyDefault kRefreshDefaults[] = {
    {"appIntervalMs", 1800000},          {"extensionIntervalMs", 3600000},   {"updateZipIntervalMs", 900000},
    {"updateStoreIntervalMs", 86400000}, {"updateFailureBackoffMs", 300000}, {"appTimeoutMs", 8000},
    {"extensionTimeoutMs", 10000},       {"failureBackoffMs", 30000},
};

// Not all of these are milliseconds: automaticTailRatio and playbackRateMargin are plain numbers.
// mergeTiming applies no suffix rules, so a delivered automaticTailRatio of 0.1 passes, while
// acceptsValue would demand at least 1 for that name.
constexpr KeyDefault kMediaTimingDefaults[] = {
    {"nativeExtractTailSlackMs", 250},
    {"nativeExtractEndMarginMs", 250},
    {"nativeExtractOverrunMs", 1000},
    {"inlineSourceDurationMatchMs", 1500},
    {"webCueEndOverrunMs", 2000},
    {"decodedTailMs", 20},
    {"finalDecodedTailMs", 1000},
    {"mediaEndProximityMs", 20},
    {"decodeRetryAheadMs", 20},
    {"containerContinuityMs", 2},
    {"exportContainerContinuityMs", 2},
    {"wavDurationAlignmentMs", 1},
    {"opusDurationAlignmentMs", 50},
    {"declaredContentTailMs", 1000},
    {"declaredFinalTailMs", 1000},
    {"serverSourceInteriorTailMs", 1000},
    {"serverSourceFinalTailMs", 1000},
    {"sourceContainerDurationMatchMs", 1000},
    {"sourcePlaylistTailMs", 1000},
    {"audioClockDriftMs", 250},
    {"fragmentMediaEndProximityMs", 1},
    {"sourceDurationMatchMs", 250},
    {"segmentContinuityMs", 250},
    {"timelineOriginMs", 250},
    {"candidateDurationAmbiguityMs", 250},
    {"variantSegmentDurationMatchMs", 1},
    {"fragmentMatchMs", 1000},
    {"pageSourceDurationMatchMs", 1000},
    {"previewDurationOverrunMs", 1000},
    {"bilibiliPreviewShortfallMs", 30000},
    {"nativeDurationMatchMs", 250},
    {"editTrimDetectionMs", 50},
    {"cueOverrunMs", 250},
    {"automaticTailMinMs", 250},
    {"automaticTailRatio", 0.1},
    {"automaticTailMaxMs", 10000},
    {"captionPlaylistDurationMatchMs", 1000},
    {"captionSourceDurationMatchMs", 500},
    {"preparedDurationMatchMs", 500},
    {"sourceBindingDurationMatchMs", 1000},
    {"asrWordOverlapMs", 50},
    {"asrSegmentEndOverrunMs", 250},
    {"seekBackwardMs", 50},
    {"seekForwardMinMs", 1000},
    {"seekForwardSlackMs", 500},
    {"playbackRateMargin", 12},
    {"bufferStartSlackMs", 100},
    {"bufferEndSlackMs", 10},
};

// Only views a table; the constexpr arrays have static storage, so the span stays valid.
struct GroupDef {
    std::string_view name;
    std::span<const KeyDefault> keys;
};

// The order here fixes both the slot numbers in Layout and the order that runtimeGroups() returns.
constexpr GroupDef kRuntimeGroupDefs[] = {
    {policy::kSession, kSessionDefaults}, {policy::kRequest, kRequestDefaults}, {policy::kSource, kSourceDefaults},
    {policy::kApp, kAppDefaults},         {policy::kRefresh, kRefreshDefaults},
};
// Kept apart from the runtime groups so that runtimeGroups() does not list it and Layout can
// append it after them.
constexpr GroupDef kTimingGroupDef{policy::kMediaTiming, kMediaTimingDefaults};

// Bounds of a delivered value.
constexpr double kMaxMilliseconds = 86'400'000;
// Also the ceiling for keys ending in "Ratio", which may be fractional.
constexpr double kMaxCount = 100;
// Staying below 1 keeps a factor of the form 1 + jitter × (2r − 1) positive: with 0.9 and r = 0 it
// is still 0.1.
constexpr double kMaxJitter = 0.9;

// Keys whose meaningful range starts at 0 (off, none, or no wait); every other key starts at 1.
constexpr std::string_view kZeroMinimumKeys[] = {
    "uploadRaceWindows",   "uploadMainFirst",      "hlsWindowReadMiB",      "playbackRebuildAttempts",
    "rangeResendAttempts", "rangeResumeAttempts",  "youtubeReloadAttempts", "extractMseFailures",
    "extractEndFailures",  "fragmentCursor",       "crossSiteRedirect",     "swMainRange",
    "swMainAlignKiB",      "fragmentJumpMs",       "rangeWindowReads",      "rangeWindowExtraMiB",
    "rangeMinuteReads",    "rangeBanCooldownMs",   "unknownFileVerdictMs",  "refusalPauseMs",
    "wholeReadMiB",        "rangeIgnoredAttempts", "runtimePreloadMs",      "prepHoldRefillMs",
    "extractSlowMs",       "seekPrefetchPlayMs",   "gateParallel",          "extractEarly",
    "boundaryAheadWaitMs", "prewarmTtlMs",         "prewarmWindows",
};

// Keys that accept exactly 0 or 1. Each must also stand in kZeroMinimumKeys, because the lower
// bound is tested first and would otherwise refuse 0.
constexpr std::string_view kSwitchKeys[] = {
    "uploadMainFirst", "fragmentCursor", "crossSiteRedirect", "swMainRange", "gateParallel", "extractEarly",
};

// Matched case-sensitively against the end of the key. rangeMinuteReads is a count;
// hlsWindowReadMiB is not, so its whole-number rule has to come from crossChecksPass.
constexpr std::string_view kCountSuffixes[] = {"Attempts", "Failures", "Windows", "Samples", "Reads"};

// Taking the array by reference lets N be deduced, so a list can grow without a separate size. The
// match is on the full key.
template<size_t N>
bool listed(const std::string_view (&list)[N], std::string_view key)
{
    return std::find(std::begin(list), std::end(list), key) != std::end(list);
}

bool isCountKey(std::string_view key)
{
    return std::any_of(std::begin(kCountSuffixes), std::end(kCountSuffixes),
                       [&](std::string_view suffix) { return key.ends_with(suffix); });
}

// Exact comparison without tolerance: 2.0 passes, 2.5 does not. Infinity would pass as well, so
// callers rely on finiteNumber having filtered it out.
bool isWhole(double v)
{
    return std::round(v) == v;
}

// Checks one runtime value from its key name alone, without the group, so equal names in different
// groups share their bounds. For example, windowAttempts 2.5 lies within 1 to 100 but fails as a
// fraction, hedgeRatio 2.5 passes, and retryJitter 0.95 exceeds its cap.
bool acceptsValue(std::string_view key, double v)
{
    const bool jitter = key.ends_with("Jitter");
    const bool count = isCountKey(key);
    // Jitter keys get their zero minimum from the suffix, so they need no entry in the list.
    const double min = (jitter || listed(kZeroMinimumKeys, key)) ? 0 : 1;
    // The fallback maximum is the millisecond one even for sizes such as webSegmentMaxMiB; tighter
    // limits for those are in crossChecksPass.
    const double max = (count || key.ends_with("Ratio")) ? kMaxCount : jitter ? kMaxJitter : kMaxMilliseconds;
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too.
    if (!(v >= min && v <= max))
        return false;
    // The range alone would let a switch be 0.5 or 2.
    if (listed(kSwitchKeys, key) && v != 0 && v != 1)
        return false;
    // Durations may carry a fraction: timeoutMs 1500.5 is accepted and duration() turns it into
    // 1500500 microseconds.
    return !count || isWhole(v);
}

// Where each group's values sit in one flat array, and the key -> slot maps.
struct Layout {
    struct Group {
        std::string_view name;
        // Index of the group's first value in the flat array. The values follow without gaps in
        // table order, which values() depends on.
        size_t offset = 0;
        std::span<const KeyDefault> keys;
        // Slots are absolute indexes into the flat array, not positions within the group.
        std::unordered_map<std::string_view, size_t> slots;
    };

    std::vector<Group> groups; // the five runtime groups, then mediaTiming
    // Shared by every policy without an accepted override, hence const.
    std::shared_ptr<const std::vector<double>> defaults;

    // Lays the groups end to end. The session table has 16 keys and takes slots 0 to 15, so
    // request starts at offset 16 with timeoutMs, and pollWaitMs gets 17.
    Layout()
    {
        // Filled through a pointer to a mutable vector, then moved into the const member once
        // complete.
        auto values = std::make_shared<std::vector<double>>();
        const auto add = [&](const GroupDef &def) {
            Group group{def.name, values->size(), def.keys, {}};
            for (const KeyDefault &entry : def.keys) {
                // Must run before the push_back, since the current size is the index the value is
                // about to take. emplace keeps the first entry for a repeated key, so keys must be
                // unique within a table.
                group.slots.emplace(entry.key, values->size());
                values->push_back(entry.value);
            }
            groups.push_back(std::move(group));
        };
        for (const GroupDef &def : kRuntimeGroupDefs)
            add(def);
        add(kTimingGroupDef);
        defaults = std::move(values);
    }

    // The returned pointer stays valid for callers of layout(), whose single instance is not
    // modified after construction. An unknown name gives null.
    const Group *group(std::string_view name) const
    {
        for (const Group &g : groups) {
            if (g.name == name)
                return &g;
        }
        return nullptr;
    }

    // Hides mediaTiming, so a "runtime" object that contains a group of that name is refused like
    // one with an unknown group.
    const Group *runtimeGroup(std::string_view name) const
    {
        const Group *g = group(name);
        return (g && g->name != policy::kMediaTiming) ? g : nullptr;
    }

    // An unknown group and an unknown key both give an empty result; the caller decides whether
    // that is an error.
    std::optional<size_t> slot(std::string_view groupName, std::string_view key) const
    {
        const Group *g = group(groupName);
        if (!g)
            return std::nullopt;
        const auto it = g->slots.find(key);
        if (it == g->slots.end())
            return std::nullopt;
        return it->second;
    }
};

// A function-local static is built on first use, exactly once even with concurrent callers.
// Policies created during static initialisation in other source files therefore find it ready.
const Layout &layout()
{
    static const Layout instance;
    return instance;
}

// Relations between keys that single-key bounds cannot express. They all hold for the defaults.
bool crossChecksPass(const std::vector<double> &values)
{
    const Layout &l = layout();
    // Dereferences the slot without testing it, so every name used in the checks below must exist
    // in the tables. Renaming or removing a key there means changing it here too.
    const auto at = [&](std::string_view group, std::string_view key) { return values[*l.slot(group, key)]; };
    const auto request = [&](std::string_view key) { return at(policy::kRequest, key); };
    const auto source = [&](std::string_view key) { return at(policy::kSource, key); };
    const auto app = [&](std::string_view key) { return at(policy::kApp, key); };
    const auto within = [](double v, double lo, double hi) { return v >= lo && v <= hi; };

    // The relations apply to the merged result, so a partial override is judged against the
    // defaults it leaves in place. decodeMs 100000 alone fails check 27 because windowMs is still
    // 90000; delivered with windowMs 100000 it passes, as hardWindowMs is 120000.
    const bool checks[] = {
        /* 1 */ isWhole(request("networkHintWaitMs")) && request("networkHintWaitMs") <= 30000,
        /* 2 */ request("networkHintSamples") <= 3
            && request("networkHintSlowSamples") <= request("networkHintSamples"),
        /* 3 */ request("pollWaitMs") <= 20000
            && request("pollWaitMs") + request("pollSlackMs") <= request("pollTimeoutMs")
            && request("pollTimeoutMs") <= request("jobWaitMs"),
        /* 4 */ source("concurrentReads") <= 16,
        /* 5 */ isWhole(source("webSegmentMaxMiB")) && within(source("webSegmentMaxMiB"), 4, 64),
        /* 6 */ isWhole(source("hlsWindowReadMiB")) && source("hlsWindowReadMiB") <= 1024,
        /* 7 */ isWhole(source("sniffScanBytes")) && source("sniffScanBytes") <= 65536,
        /* 8 */ source("captionMainListMs") <= source("captionListMs")
            && source("captionMainBodyMs") <= source("captionBodyMs"),
        /* 9 */ request("retryBaseMs") <= request("retryMaxMs"),
        /* 10 */ within(request("telemetryFlushMs"), 1000, 60000),
        /* 11 */ request("batchRetryBaseMs") <= request("batchRetryMaxMs"),
        /* 12 */ within(source("fallbackSpanMs"), 1000, 30000) && within(source("fallbackLeadMs"), 1000, 30000),
        /* 13 */ source("playbackRebuildAttempts") <= 5 && within(source("playbackRebuildGapMs"), 10000, 3600000)
            && source("playbackRebuildSkipMs") <= 60000,
        /* 14 */ source("rangeResendAttempts") <= 3 && source("rangeResumeAttempts") <= 3,
        /* 15 */ source("youtubeSabrAttempts") <= 8 && source("youtubeReloadAttempts") <= 3
            && source("youtubeReloadIdleMs") >= 1000 && source("youtubeReloadIdleMs") < source("youtubeWindowMs"),
        /* 16 */ within(source("fallbackTailMs"), 1000, 60000),
        /* 17 */ source("extractEndFailures") == 0 || source("extractEndFailures") >= source("extractMseFailures"),
        /* 18 */ isWhole(source("rangeWindowExtraMiB")) && source("rangeWindowExtraMiB") <= 64
            && source("rangeParallelReads") <= 6,
        /* 19 */ isWhole(source("rangeBanCooldownMs")) && source("rangeBanCooldownMs") <= 3600000,
        /* 20 */ isWhole(source("wholeReadMiB")) && source("wholeReadMiB") <= 256,
        /* 21 */ source("rangeIgnoredAttempts") <= 3 && source("rangeIgnoredDelayMs") <= 10000,
        /* 22 */ isWhole(source("swMainAlignKiB")) && source("swMainAlignKiB") <= 1024,
        /* 23 */ isWhole(source("prewarmTtlMs")) && source("prewarmTtlMs") <= 600000 && source("prewarmWindows") <= 4
            && isWhole(source("prewarmMinArea")) && source("prewarmMinArea") <= 2073600,
        /* 24 */ source("extractSlowMs") == 0
            || (isWhole(source("extractSlowMs")) && within(source("extractSlowMs"), 3000, 60000)),
        /* 25 */ source("filePrepareTotalMs") >= source("filePrepareMs") && source("runtimeLoadAttempts") <= 3,
        /* 26 */ request("uploadBreakerBaseMs") <= request("uploadBreakerMaxMs"),
        /* 27 */ source("decodeMs") <= source("windowMs") && source("windowMs") <= source("hardWindowMs"),
        /* 28 */ isWhole(app("gatewayBlockKiB")) && within(app("gatewayBlockKiB"), 64, 16384),
        /* 29 */ isWhole(app("boundaryAheadWaitMs")) && app("boundaryAheadWaitMs") <= 5000,
        /* 30 */ app("transportMs") <= app("transportTotalMs") && app("transportTotalMs") <= app("gatewayTotalMs"),
    };
    return std::all_of(std::begin(checks), std::end(checks), [](bool ok) { return ok; });
}

// Booleans and numeric strings are not JSON numbers and give nothing, so a switch has to be
// delivered as 0 or 1, not true or false.
std::optional<double> finiteNumber(const nlohmann::json &value)
{
    if (!value.is_number())
        return std::nullopt;
    const double v = value.get<double>();
    // A JSON value built in code can hold infinity or NaN even though JSON text has no notation
    // for them.
    if (!std::isfinite(v))
        return std::nullopt;
    return v;
}

// Merges a "runtime" override into `values`; false (with `values` half-written) when any group,
// key or value fails, or the merged result breaks a cross-check.
bool mergeRuntime(const nlohmann::json &runtime, std::vector<double> &values)
{
    // Null, arrays and scalars are refused. An empty object is accepted as long as the defaults
    // pass the cross-checks, and it changes no value.
    if (!runtime.is_object())
        return false;
    const Layout &l = layout();
    for (const auto &[groupName, group] : runtime.items()) {
        const Layout::Group *def = l.runtimeGroup(groupName);
        if (!def || !group.is_object())
            return false;
        for (const auto &[key, value] : group.items()) {
            // The lookup compares text, so the temporary view of the document's key is enough;
            // nothing from the document is kept.
            const auto slot = def->slots.find(key);
            if (slot == def->slots.end())
                return false;
            const std::optional<double> v = finiteNumber(value);
            if (!v || !acceptsValue(key, *v))
                return false;
            values[slot->second] = *v;
        }
    }
    // Runs once after all groups are merged, so related keys may arrive in any order and be
    // briefly inconsistent on the way.
    return crossChecksPass(values);
}

// Looser than mergeRuntime: zero is allowed for every key, and neither whole numbers nor relations
// between keys are checked. Like it, a failure can leave earlier keys already written, so callers
// pass a scratch copy.
bool mergeTiming(const nlohmann::json &timing, std::vector<double> &values)
{
    if (!timing.is_object())
        return false;
    // Needs no null test because the Layout constructor adds this group unconditionally.
    const Layout::Group *def = layout().group(policy::kMediaTiming);
    for (const auto &[key, value] : timing.items()) {
        const auto slot = def->slots.find(key);
        if (slot == def->slots.end())
            return false;
        const std::optional<double> v = finiteNumber(value);
        if (!v || *v < 0 || *v > kMaxMilliseconds)
            return false;
        values[slot->second] = *v;
    }
    return true;
}

// Being noreturn, it lets callers use the slot or group pointer right after their check without a
// further return.
[[noreturn]] void unknownKey(std::string_view group, std::string_view key)
{
    throw std::invalid_argument("unknown runtime policy key: " + std::string(group) + "." + std::string(key));
}

} // namespace

// Copies only the pointer, so a default policy allocates no array of its own.
RuntimePolicy::RuntimePolicy() : _values(layout().defaults)
{}

// Delegating first gives valid defaults and both flags false, so the early return leaves a usable
// policy. The two members are judged separately: a bad "runtime" does not stop a good
// "mediaTiming" from taking effect.
RuntimePolicy::RuntimePolicy(const nlohmann::json &document) : RuntimePolicy()
{
    if (!document.is_object())
        return;
    // A real copy of the numbers; the shared defaults must stay untouched.
    std::vector<double> values = *_values;
    if (const auto it = document.find("runtime"); it != document.end()) {
        // mergeRuntime may stop halfway, so it works on a candidate that is simply dropped on
        // failure.
        std::vector<double> candidate = values;
        if (mergeRuntime(*it, candidate)) {
            values = std::move(candidate);
            _runtimeAccepted = true;
        }
    }
    if (const auto it = document.find("mediaTiming"); it != document.end()) {
        // Starts from values, not from the defaults, so an accepted runtime override is carried
        // along.
        std::vector<double> candidate = values;
        if (mergeTiming(*it, candidate)) {
            values = std::move(candidate);
            _timingAccepted = true;
        }
    }
    // When neither member was accepted, the object goes on sharing the default array.
    if (_runtimeAccepted || _timingAccepted)
        _values = std::make_shared<const std::vector<double>>(std::move(values));
}

// The common lookup behind duration(), count() and seconds(), so those throw for unknown names as
// well.
double RuntimePolicy::number(std::string_view group, std::string_view key) const
{
    const std::optional<size_t> slot = layout().slot(group, key);
    if (!slot)
        unknownKey(group, key);
    return (*_values)[*slot];
}

// Rounds up so a wait is not cut short: 1.0005 ms becomes 1001 microseconds. The unit is not
// checked, so the caller must pass a millisecond key. The largest accepted value gives
// 86,400,000,000, well within int64_t.
std::chrono::microseconds RuntimePolicy::duration(std::string_view group, std::string_view key) const
{
    return std::chrono::microseconds(static_cast<int64_t>(std::ceil(number(group, key) * 1000)));
}

// Meant for whole-valued keys; a fraction is lost without notice, so retryJitter 0.1 would read as
// 0.
int64_t RuntimePolicy::count(std::string_view group, std::string_view key) const
{
    return static_cast<int64_t>(std::trunc(number(group, key)));
}

// Takes the key alone because the group is fixed: seekBackwardMs 50 gives 0.05.
double RuntimePolicy::seconds(std::string_view timingKey) const
{
    return number(policy::kMediaTiming, timingKey) / 1000.0;
}

// The names in the result view literals and outlive the policy; the numbers are copies.
// "mediaTiming" is accepted here too.
std::vector<std::pair<std::string_view, double>> RuntimePolicy::values(std::string_view group) const
{
    const Layout::Group *g = layout().group(group);
    // The message then ends in ".*", showing that the group itself was not found.
    if (!g)
        unknownKey(group, "*");
    std::vector<std::pair<std::string_view, double>> out;
    out.reserve(g->keys.size());
    // Pairs table position i with slot offset + i, which holds because Layout stores each group
    // contiguously in table order.
    for (size_t i = 0; i < g->keys.size(); ++i)
        out.emplace_back(g->keys[i].key, (*_values)[g->offset + i]);
    return out;
}

// Built once on first call; the reference stays valid for the rest of the program. mediaTiming is
// not included.
const std::vector<std::string_view> &RuntimePolicy::runtimeGroups()
{
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (const GroupDef &def : kRuntimeGroupDefs)
            out.push_back(def.name);
        return out;
    }();
    return names;
}

} // namespace vx
