/*
 * Tells who sent a request, whether that client or player is still there, and holds playback
 * requests back until their window opens. The presence checks are closures that a fetch can call
 * long after the request was handled. The wait loop reads its conditions afresh on each pass and
 * counts into the shared context.
 */
#include "gateway/gateway_context.h"

#include "base/spawn.h"

#include <QUrlQuery>

#include <algorithm>

namespace vx {

GatewayContext::GatewayContext(GatewayEvents events, Clock &clock) : clock(clock), _events(std::move(events))
{}

void GatewayContext::emitEvent(const QString &name, const MetricProps &props) const
{
    if (!_events)
        return;
    try {
        _events(name, props);
    } catch (...) {
        reportSpawnError(std::current_exception());
    }
}

QString gatewayClientOf(const net::HttpRequest &request)
{
    return QUrlQuery(QString::fromUtf8(request.query)).queryItemValue(QStringLiteral("client"), QUrl::FullyDecoded);
}

bool isExtractRequest(const net::HttpRequest &request)
{
    return gatewayClientOf(request) == QLatin1String("extract");
}

std::function<bool()> clientPresent(const std::shared_ptr<net::HttpExchange> &exchange)
{
    return [weak = std::weak_ptr<net::HttpExchange>(exchange)] {
        const auto live = weak.lock();
        return live && live->alive();
    };
}

std::function<bool()> playerPresent(const std::shared_ptr<net::HttpExchange> &exchange, Clock &clock,
                                    int64_t graceMs, std::function<bool()> movedOn)
{
    // The close is seen at the first look after it: the grace runs from there.
    auto closedAt = std::make_shared<std::optional<int64_t>>();
    // Copies of this closure share closedAt, so the first look after the close starts the grace
    // for all of them. The clock is held by reference and must outlive them.
    return [look = exchange->standingLook(), closedAt, &clock, graceMs, movedOn = std::move(movedOn)] {
        const net::RequestStanding standing = look();
        if (standing.open)
            return true;
        if (!standing.answerTaken || (movedOn && movedOn()))
            return false;
        if (!*closedAt)
            *closedAt = clock.monotonicMs();
        // With graceMs 5000 and the close first seen at 12000, this holds through 16999 and fails
        // from 17000.
        return clock.monotonicMs() - **closedAt < graceMs;
    };
}

std::shared_ptr<FetchReaders> readersOf(const std::shared_ptr<net::HttpExchange> &exchange)
{
    auto readers = std::make_shared<FetchReaders>();
    readers->add(clientPresent(exchange));
    return readers;
}

QCoro::Task<void> waitForWindow(std::shared_ptr<GatewayContext> context, std::shared_ptr<net::HttpExchange> exchange,
                                std::shared_ptr<GatewaySource> source, std::function<bool()> inWindow,
                                std::function<bool()> giveUp)
{
    if (isExtractRequest(exchange->request()))
        co_return;
    const auto microseconds = source->policy.duration(policy::app::gatewayPollMs).count();
    // Rounds up to whole milliseconds, at least one: 1500 microseconds give 2, and 0 gives 1.
    const int64_t pollMs = std::max<int64_t>(1, (microseconds + 999) / 1000);
    bool counted = false;
    // Returning does not tell which condition ended the wait, so a caller that cares must ask
    // again.
    while (!inWindow()) {
        if (giveUp())
            co_return;
        if (!counted) {
            counted = true;
            ++context->stats.throttledRequests;
        }
        co_await context->clock.sleep(pollMs);
    }
}

} // namespace vx
