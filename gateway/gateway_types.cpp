/*
 * Gives the gateway's shared types their behaviour: counters become JSON, check results become
 * names, and upstream failures become exceptions whose text includes the status when there is one.
 * The default fetchWithin lets a simple transport implement fetchBefore alone.
 */
#include "gateway/gateway_types.h"

#include <nlohmann/json.hpp>

namespace vx {

nlohmann::ordered_json GatewayStats::toJson() const
{
    return {
        {"upstreamRequests", upstreamRequests},
        {"upstreamBytes", upstreamBytes},
        {"servedRequests", servedRequests},
        {"cacheHits", cacheHits},
        {"maxConcurrentUpstream", maxConcurrentUpstream},
        {"abandonedResponses", abandonedResponses},
        {"throttledRequests", throttledRequests},
        {"hedgedRequests", hedgedRequests},
        {"closedForMemory", closedForMemory},
    };
}

QString gatewayCheckName(GatewayCheck check)
{
    switch (check) {
    case GatewayCheck::listening:
        return QStringLiteral("listening");
    case GatewayCheck::rebound:
        return QStringLiteral("rebound");
    case GatewayCheck::down:
        return QStringLiteral("down");
    }
    // Reached for a value outside the enumerators, which a switch without a default lets through.
    return QStringLiteral("down");
}

// For the message "upstream 404" and status 404 this yields "UpstreamException(upstream 404,
// 404)"; without a status the comma and number are left out.
static std::string upstreamText(const QString &message, const std::optional<int> &status)
{
    QString text = QStringLiteral("UpstreamException(") + message;
    if (status)
        text += QStringLiteral(", ") + QString::number(*status);
    return (text + QLatin1Char(')')).toStdString();
}

// The base class is initialised first, so its text is built from `message` before the member takes
// it by move.
UpstreamException::UpstreamException(QString message, std::optional<int> status)
    : std::runtime_error(upstreamText(message, status)), message(std::move(message)), status(status)
{}

QString firstLine(const QString &text)
{
    const qsizetype end = text.indexOf(QLatin1Char('\n'));
    QString line = end < 0 ? text : text.left(end);
    // Splitting at the line feed leaves the carriage return of a CRLF ending, which is cut here.
    if (line.endsWith(QLatin1Char('\r')))
        line.chop(1);
    return line;
}

UpstreamAbandoned::UpstreamAbandoned() : UpstreamException(QStringLiteral("upstream fetch abandoned"))
{}

UpstreamAbandoned fetchAbandoned()
{
    return UpstreamAbandoned();
}

// The scope goes unused here, so tripping its abort signal doesn't end this attempt early; the
// deadline still applies.
QCoro::Task<UpstreamResponse> UpstreamTransport::fetchWithin(std::shared_ptr<UpstreamFetchScope>, QUrl target,
                                                             int64_t deadlineMs, std::optional<int64_t> start,
                                                             std::optional<int64_t> end, int64_t maxBytes)
{
    auto fetching = fetchBefore(std::move(target), deadlineMs, start, end, maxBytes);
    co_return co_await std::move(fetching);
}

} // namespace vx
