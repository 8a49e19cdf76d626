// How far the opening of one gateway source got: requests, upstream answers, bytes served.
// Thread contract: updated and read on the UI thread only; an OpenCounts copy never changes.
#pragma once

#include "base/clock.h"
#include "base/metrics.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace vx {

enum class OpenStage { noRequest, upstreamPending, upstreamUnusable, upstreamRefused, upstreamFailed, served };

// "no_request", "upstream_pending", … as telemetry carries them.
QString openStageWireName(OpenStage stage);

struct OpenCounts {
    int64_t requests = 0;
    int64_t pending = 0;
    int64_t upstreamOk = 0;
    int64_t upstreamRefused = 0;
    int64_t upstreamFailed = 0;
    int64_t servedBytes = 0;
    int64_t gatewayErrors = 0;
    std::optional<int> lastStatus;
    std::optional<int64_t> lastPlayerRequestAt; // wall milliseconds

    // The stage reached since `earlier` (none: since the beginning).
    OpenStage stageSince(const std::optional<OpenCounts> &earlier = std::nullopt) const;
};

class OpenDiagnostics {
public:
    // The stopwatch starts now, with the source.
    explicit OpenDiagnostics(Clock &clock);

    void upstreamStarted() { ++pending; }
    void upstreamAnswered(int status);
    void upstreamErrored(std::optional<int> status = std::nullopt);
    // A fetch let go because nobody reads it any more: the upstream neither answered nor failed.
    void upstreamLetGo() { --pending; }

    OpenCounts counts() const;
    OpenStage stage() const { return counts().stageSince(); }
    // The telemetry properties; `transport` is "native" or "webview" when given.
    MetricProps toProps(const std::optional<QString> &transport = std::nullopt) const;

    int64_t requests = 0;
    int64_t pending = 0;
    int64_t upstreamOk = 0;
    int64_t upstreamRefused = 0;
    int64_t upstreamFailed = 0;
    std::optional<int> lastStatus;
    std::optional<int64_t> firstByteMs;
    int64_t servedBytes = 0;
    int64_t gatewayErrors = 0;
    std::optional<int64_t> lastPlayerRequestAt;

private:
    Clock &_clock;
    int64_t _startedMs;
};

} // namespace vx
