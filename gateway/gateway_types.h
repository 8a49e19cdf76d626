// The media gateway's shared vocabulary: counters, check outcomes, upstream answers and their
// failures, and what the gateway needs of an upstream transport.
// Thread contract: UI thread only.
#pragma once

#include "base/http_client.h"
#include "base/metrics.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace vx {

// Every event of the gateway goes through one sink: name and properties.
using GatewayEvents = std::function<void(const QString &name, const MetricProps &props)>;

struct GatewayStats {
    int64_t upstreamRequests = 0;
    int64_t upstreamBytes = 0;
    int64_t servedRequests = 0;
    int64_t cacheHits = 0;
    int64_t maxConcurrentUpstream = 0;
    int64_t abandonedResponses = 0;
    int64_t throttledRequests = 0;
    int64_t hedgedRequests = 0;
    // Peers closed because what the gateway held was past its memory bound.
    int64_t closedForMemory = 0;

    nlohmann::ordered_json toJson() const;
};

enum class GatewayCheck { listening, rebound, down };
QString gatewayCheckName(GatewayCheck check);

// One upstream answer. A 200 body is the whole resource from byte 0 whatever range was asked;
// a 206 body starts at the asked start.
struct UpstreamResponse {
    int status = 0;
    QByteArray body;
    std::optional<int64_t> total;
};

// A failure that carries an upstream HTTP status through the gateway to its client.
class UpstreamException : public std::runtime_error {
public:
    explicit UpstreamException(QString message, std::optional<int> status = std::nullopt);
    QString message;
    std::optional<int> status;
};

// The failure of an attempt let go because its fetch ended (read by nobody, or answered by
// another attempt), and of a fetch let go because nobody reads what it brings: never retried,
// and no failure of the upstream's. A reader still there gets its bytes elsewhere.
class UpstreamAbandoned : public UpstreamException {
public:
    UpstreamAbandoned();
};
UpstreamAbandoned fetchAbandoned();

// A wait that ran out: "gateway deadline" (the admitted fetch's overall time) or "upstream
// deadline" (the transport's).
class GatewayTimeout : public std::runtime_error {
public:
    explicit GatewayTimeout(const char *what) : std::runtime_error(what) {}
};

// What the attempts of one fetch (its retries and its hedge) share with the transport.
struct UpstreamFetchScope {
    // Trips when the fetch has ended (answered, failed, or read by nobody any more): every
    // attempt still connecting or reading is let go, and fails as "upstream fetch abandoned".
    std::shared_ptr<AbortSignal> abort = std::make_shared<AbortSignal>();
    // The addresses the fetch's attempts went to, oldest first: a retry or a hedge goes to
    // another one when the name has one.
    QStringList tried;
    // Told when the upstream dropped one of the attempts' requests on a connection opened for it
    // and the HTTP client sent it again by itself: a failure met, whatever comes of the resend.
    std::function<void()> dropped;
};

// Carries one request upstream. Answers any HTTP status; fails only for transport failures and
// time-outs (and refuses, with UpstreamException, addresses it must not reach and answers larger
// than asked for).
class UpstreamTransport {
public:
    virtual ~UpstreamTransport() = default;
    // Finishes before `deadlineMs` (a monotonic reading of the gateway's clock). The half-open
    // byte range [start, end); `end` absent: to the end. A 206 to a range brings no more than
    // the range (reading stops there); any other 200 or 206 answer longer than `maxBytes` is
    // refused as "upstream answer too large". Of any other answer's body no more than the
    // first 64 KiB is read.
    virtual QCoro::Task<UpstreamResponse> fetchBefore(QUrl target, int64_t deadlineMs, std::optional<int64_t> start,
                                                      std::optional<int64_t> end, int64_t maxBytes)
        = 0;
    // The same as one attempt of the fetch `scope` stands for. A transport that cannot let an
    // attempt go early nor tell addresses apart runs it as fetchBefore.
    virtual QCoro::Task<UpstreamResponse> fetchWithin(std::shared_ptr<UpstreamFetchScope> scope, QUrl target,
                                                      int64_t deadlineMs, std::optional<int64_t> start,
                                                      std::optional<int64_t> end, int64_t maxBytes);
    virtual QString name() const = 0;
    virtual bool usingFallback() const = 0;
};

// The first line of an error's text, as events carry it.
QString firstLine(const QString &text);

} // namespace vx
