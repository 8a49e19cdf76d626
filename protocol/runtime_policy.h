// The tuning contract with the service: compiled defaults plus a delivered override, accepted whole or not at all.
// Immutable once built and cheap to copy (the values are shared); safe to read from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vx {

// One key of the policy document: "session" / "seekSettleMs" and the like. The flat
// "mediaTiming" member reads as a sixth group of that name.
struct PolicyKey {
    std::string_view group;
    std::string_view key;
};

// Group names and the keys the application reads. Every other key exists only in the document
// and its validation; read those by name.
namespace policy {

inline constexpr std::string_view kSession = "session";
inline constexpr std::string_view kRequest = "request";
inline constexpr std::string_view kSource = "source";
inline constexpr std::string_view kApp = "app";
inline constexpr std::string_view kRefresh = "refresh";
inline constexpr std::string_view kMediaTiming = "mediaTiming";

namespace session {
inline constexpr PolicyKey seekSettleMs{kSession, "seekSettleMs"};
inline constexpr PolicyKey prefetchLeadMs{kSession, "prefetchLeadMs"};
inline constexpr PolicyKey prefetchFallbackMs{kSession, "prefetchFallbackMs"};
inline constexpr PolicyKey windowAttempts{kSession, "windowAttempts"};
inline constexpr PolicyKey sessionFailures{kSession, "sessionFailures"};
inline constexpr PolicyKey recoveryMs{kSession, "recoveryMs"};
} // namespace session

namespace request {
inline constexpr PolicyKey timeoutMs{kRequest, "timeoutMs"};
inline constexpr PolicyKey pollWaitMs{kRequest, "pollWaitMs"};
inline constexpr PolicyKey pollTimeoutMs{kRequest, "pollTimeoutMs"};
inline constexpr PolicyKey pollSlackMs{kRequest, "pollSlackMs"};
inline constexpr PolicyKey jobWaitMs{kRequest, "jobWaitMs"};
inline constexpr PolicyKey retryBaseMs{kRequest, "retryBaseMs"};
inline constexpr PolicyKey retryMaxMs{kRequest, "retryMaxMs"};
inline constexpr PolicyKey retryJitter{kRequest, "retryJitter"};
inline constexpr PolicyKey batchRetryBaseMs{kRequest, "batchRetryBaseMs"};
inline constexpr PolicyKey batchRetryMaxMs{kRequest, "batchRetryMaxMs"};
inline constexpr PolicyKey batchRetryJitter{kRequest, "batchRetryJitter"};
inline constexpr PolicyKey batchTransientAttempts{kRequest, "batchTransientAttempts"};
inline constexpr PolicyKey batchWindowAttempts{kRequest, "batchWindowAttempts"};
} // namespace request

namespace app {
inline constexpr PolicyKey tickMs{kApp, "tickMs"};
inline constexpr PolicyKey extractAttempts{kApp, "extractAttempts"};
inline constexpr PolicyKey extractWaitMs{kApp, "extractWaitMs"};
inline constexpr PolicyKey cancelPollMs{kApp, "cancelPollMs"};
inline constexpr PolicyKey networkMs{kApp, "networkMs"};
inline constexpr PolicyKey reconnectMaxMs{kApp, "reconnectMaxMs"};
inline constexpr PolicyKey tracksWaitMs{kApp, "tracksWaitMs"};
inline constexpr PolicyKey aheadRetryMs{kApp, "aheadRetryMs"};
inline constexpr PolicyKey aheadWindows{kApp, "aheadWindows"};
inline constexpr PolicyKey prepStallMs{kApp, "prepStallMs"};
inline constexpr PolicyKey connectMs{kApp, "connectMs"};
inline constexpr PolicyKey apiIdleMs{kApp, "apiIdleMs"};
inline constexpr PolicyKey hedgeMs{kApp, "hedgeMs"};
inline constexpr PolicyKey hedgeInitialRatio{kApp, "hedgeInitialRatio"};
inline constexpr PolicyKey hedgeRatio{kApp, "hedgeRatio"};
inline constexpr PolicyKey hedgeSamples{kApp, "hedgeSamples"};
inline constexpr PolicyKey runLatencyMs{kApp, "runLatencyMs"};
inline constexpr PolicyKey gatewayPollMs{kApp, "gatewayPollMs"};
inline constexpr PolicyKey gatewayAttempts{kApp, "gatewayAttempts"};
inline constexpr PolicyKey gatewayRetryMs{kApp, "gatewayRetryMs"};
inline constexpr PolicyKey gatewayTotalMs{kApp, "gatewayTotalMs"};
inline constexpr PolicyKey identityReadMs{kApp, "identityReadMs"};
} // namespace app

namespace refresh {
inline constexpr PolicyKey appIntervalMs{kRefresh, "appIntervalMs"};
inline constexpr PolicyKey appTimeoutMs{kRefresh, "appTimeoutMs"};
inline constexpr PolicyKey failureBackoffMs{kRefresh, "failureBackoffMs"};
} // namespace refresh

namespace timing {
inline constexpr PolicyKey nativeExtractTailSlackMs{kMediaTiming, "nativeExtractTailSlackMs"};
inline constexpr PolicyKey nativeExtractEndMarginMs{kMediaTiming, "nativeExtractEndMarginMs"};
inline constexpr PolicyKey nativeExtractOverrunMs{kMediaTiming, "nativeExtractOverrunMs"};
inline constexpr PolicyKey sourceDurationMatchMs{kMediaTiming, "sourceDurationMatchMs"};
inline constexpr PolicyKey seekBackwardMs{kMediaTiming, "seekBackwardMs"};
inline constexpr PolicyKey seekForwardMinMs{kMediaTiming, "seekForwardMinMs"};
inline constexpr PolicyKey seekForwardSlackMs{kMediaTiming, "seekForwardSlackMs"};
inline constexpr PolicyKey playbackRateMargin{kMediaTiming, "playbackRateMargin"};
} // namespace timing

} // namespace policy

class RuntimePolicy {
public:
    // The compiled defaults alone.
    RuntimePolicy();
    // The defaults with the document's "runtime" and "mediaTiming" members merged over them when
    // they validate. Anything malformed is dropped silently; this never throws.
    explicit RuntimePolicy(const nlohmann::json &document);

    // Unknown groups or keys are programming errors: these throw std::invalid_argument.
    double number(std::string_view group, std::string_view key) const;
    double number(PolicyKey key) const { return number(key.group, key.key); }
    // ceil(value * 1000) microseconds: values are milliseconds.
    std::chrono::microseconds duration(std::string_view group, std::string_view key) const;
    std::chrono::microseconds duration(PolicyKey key) const { return duration(key.group, key.key); }
    // The value truncated toward zero.
    int64_t count(std::string_view group, std::string_view key) const;
    int64_t count(PolicyKey key) const { return count(key.group, key.key); }
    // A "mediaTiming" value divided by 1000.
    double seconds(std::string_view timingKey) const;
    double seconds(PolicyKey key) const { return number(key) / 1000.0; }

    // Every key of a group with its value, in document order.
    std::vector<std::pair<std::string_view, double>> values(std::string_view group) const;
    // The five "runtime" group names in document order.
    static const std::vector<std::string_view> &runtimeGroups();

    // Whether the delivered "runtime" / "mediaTiming" override took effect (for diagnostics).
    bool runtimeOverrideAccepted() const { return _runtimeAccepted; }
    bool timingOverrideAccepted() const { return _timingAccepted; }

private:
    std::shared_ptr<const std::vector<double>> _values;
    bool _runtimeAccepted = false;
    bool _timingAccepted = false;
};

} // namespace vx
