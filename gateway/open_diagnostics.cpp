/*
 * Sorts upstream outcomes into counters and boils them down to one stage and a set of capped
 * telemetry properties. A start raises `pending` and an answer, an error or a letting-go lowers
 * it, so callers must report exactly one ending per start. counts() takes a copy, and stageSince()
 * subtracts an earlier copy to judge only what happened in between; toProps() reports the stage
 * since the beginning.
 */
#include "gateway/open_diagnostics.h"

#include <algorithm>

namespace vx {

namespace {

constexpr int64_t kCountCap = 9999;
constexpr int64_t kServedKiBCap = 10485760;
constexpr int64_t kFirstByteCapMs = 3600000;

bool isHttpStatus(int status)
{
    return status >= 100 && status <= 599;
}

} // namespace

QString openStageWireName(OpenStage stage)
{
    switch (stage) {
    case OpenStage::noRequest:
        return QStringLiteral("no_request");
    case OpenStage::upstreamPending:
        return QStringLiteral("upstream_pending");
    case OpenStage::upstreamUnusable:
        return QStringLiteral("upstream_unusable");
    case OpenStage::upstreamRefused:
        return QStringLiteral("upstream_refused");
    case OpenStage::upstreamFailed:
        return QStringLiteral("upstream_failed");
    case OpenStage::served:
        return QStringLiteral("served");
    }
    return QStringLiteral("no_request");
}

// The order of the tests is the precedence: served bytes outrank every failure, so 1 byte served
// beside three refusals is still `served`. The counters are compared as differences, but `pending`
// is taken as it stands now, because a fetch begun before `earlier` may still be under way.
OpenStage OpenCounts::stageSince(const std::optional<OpenCounts> &earlier) const
{
    const OpenCounts zero;
    const OpenCounts &before = earlier ? *earlier : zero;
    const int64_t served = servedBytes - before.servedBytes;
    const int64_t ok = upstreamOk - before.upstreamOk;
    const int64_t errors = gatewayErrors - before.gatewayErrors;
    const int64_t refused = upstreamRefused - before.upstreamRefused;
    const int64_t failed = upstreamFailed - before.upstreamFailed;
    if (served > 0)
        return OpenStage::served;
    if (ok > 0 && errors > 0)
        return OpenStage::upstreamUnusable;
    if (requests == before.requests && ok == 0 && refused == 0 && failed == 0 && pending == 0)
        return OpenStage::noRequest;
    // A refusal or failure counts only once nothing is pending, since another fetch may yet
    // succeed. With both present, the refusal wins.
    if (pending < 1 && (refused != 0 || failed != 0))
        return refused >= 1 ? OpenStage::upstreamRefused : OpenStage::upstreamFailed;
    return OpenStage::upstreamPending;
}

OpenDiagnostics::OpenDiagnostics(Clock &clock) : _clock(clock), _startedMs(clock.monotonicMs())
{}

void OpenDiagnostics::upstreamAnswered(int status)
{
    --pending;
    if (status >= 200 && status <= 299) {
        ++upstreamOk;
        if (!firstByteMs)
            firstByteMs = _clock.monotonicMs() - _startedMs;
        return;
    }
    // Anything outside 2xx lands here, redirects included. A number that is no HTTP status still
    // counts as a refusal but leaves `lastStatus` as it was.
    ++upstreamRefused;
    if (isHttpStatus(status))
        lastStatus = status;
}

void OpenDiagnostics::upstreamErrored(std::optional<int> status)
{
    --pending;
    // An error that carries an HTTP status means the upstream did answer, so it is counted as
    // refused rather than failed.
    if (status && isHttpStatus(*status)) {
        ++upstreamRefused;
        lastStatus = *status;
        return;
    }
    ++upstreamFailed;
}

OpenCounts OpenDiagnostics::counts() const
{
    OpenCounts c;
    c.requests = requests;
    c.pending = pending;
    c.upstreamOk = upstreamOk;
    c.upstreamRefused = upstreamRefused;
    c.upstreamFailed = upstreamFailed;
    c.servedBytes = servedBytes;
    c.gatewayErrors = gatewayErrors;
    c.lastStatus = lastStatus;
    c.lastPlayerRequestAt = lastPlayerRequestAt;
    return c;
}

MetricProps OpenDiagnostics::toProps(const std::optional<QString> &transport) const
{
    MetricProps props;
    props.append({QStringLiteral("openStage"), openStageWireName(stage())});
    if (transport)
        props.append({QStringLiteral("openTransport"), *transport});
    if (lastStatus)
        props.append({QStringLiteral("openStatus"), *lastStatus});
    props.append({QStringLiteral("openUpstreamOk"), qint64(std::clamp<int64_t>(upstreamOk, 0, kCountCap))});
    props.append({QStringLiteral("openUpstreamFailed"),
                  qint64(std::clamp<int64_t>(upstreamRefused + upstreamFailed, 0, kCountCap))});
    // Rounds up, so that any served byte shows: 1 byte gives 1 KiB, and 1025 bytes give 2048 /
    // 1024 = 2.
    const int64_t kib = servedBytes <= 0 ? 0 : (servedBytes + 1023) / 1024;
    props.append({QStringLiteral("openServedKiB"), qint64(std::clamp<int64_t>(kib, 0, kServedKiBCap))});
    if (firstByteMs)
        props.append(
            {QStringLiteral("openFirstByteMs"), qint64(std::clamp<int64_t>(*firstByteMs, 0, kFirstByteCapMs))});
    return props;
}

} // namespace vx
