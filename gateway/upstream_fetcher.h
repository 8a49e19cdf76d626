// Fetches of the gateway's upstream: admission under the source's health (pause, probe, stop),
// the overall deadline, retries with back-off and a hedged second request, with the counters and
// events of each answer. Every attempt of a fetch, hedge and retries included, ends when the
// fetch ends, and the fetch ends when its readers have all gone.
// Thread contract: UI thread only. A fetch holds the fetcher through shared_from_this until it
// has ended, hedged or retried attempts included.
#pragma once

#include "gateway/gateway_context.h"
#include "gateway/gateway_source.h"
#include "gateway/gateway_types.h"

#include <QByteArray>
#include <QUrl>

#include <cstdint>
#include <memory>
#include <optional>

namespace vx {

class UpstreamFetcher : public std::enable_shared_from_this<UpstreamFetcher> {
public:
    explicit UpstreamFetcher(std::shared_ptr<GatewayContext> context);

    // One admitted fetch of [start, end) of `target`; the caller holds a limiter place.
    // `maxBytes`: the longest answer taken (UpstreamTransport::fetchBefore). `readers`: who the
    // fetch is for; it is let go once they have all left at two looks.
    QCoro::Task<UpstreamResponse> fetch(std::shared_ptr<GatewaySource> source, QUrl target, int64_t maxBytes,
                                        std::optional<int64_t> start = std::nullopt,
                                        std::optional<int64_t> end = std::nullopt,
                                        std::shared_ptr<FetchReaders> readers = {});
    // The same in a limiter place of its own (GatewaySource::acquire says who goes first), given
    // back with the answer.
    QCoro::Task<UpstreamResponse> fetchInPlace(std::shared_ptr<GatewaySource> source, QUrl target, int64_t maxBytes,
                                               int64_t start, int64_t end, bool urgent,
                                               std::shared_ptr<FetchReaders> readers = {});
    // The body of a whole resource in a limiter place of its own; a status other than 200 or 206
    // fails with UpstreamException. `maxBytes`: the limit of the resource's kind (wholeLimit).
    QCoro::Task<QByteArray> fetchWhole(std::shared_ptr<GatewaySource> source, QUrl target, int64_t maxBytes,
                                       bool urgent, std::shared_ptr<FetchReaders> readers = {});

private:
    // The last failure the attempts of one fetch met at the upstream, kept for a fetch that is
    // let go afterwards: the upstream failed it all the same.
    struct MetFailure {
        bool met = false;
        std::optional<int> status;
    };

    QCoro::Task<UpstreamResponse> fetchOnce(std::shared_ptr<GatewaySource> source, QUrl target, int64_t maxBytes,
                                            std::optional<int64_t> start, std::optional<int64_t> end, bool probe,
                                            std::shared_ptr<MetFailure> met, std::shared_ptr<FetchReaders> readers);
    QCoro::Task<UpstreamResponse> attemptRun(std::shared_ptr<GatewaySource> source,
                                             std::shared_ptr<UpstreamFetchScope> scope, std::shared_ptr<MetFailure> met,
                                             QUrl target, int64_t deadline, int64_t maxBytes,
                                             std::optional<int64_t> start, std::optional<int64_t> end);

    std::shared_ptr<GatewayContext> _context;
};

} // namespace vx
