// Serves ranged media (a whole file read by byte ranges): fixed blocks through the cache,
// streamed to the client's connection one block at a time, held back until the playhead is near,
// with runs of the blocks ahead fetched in the background. The resource's size is learned from
// the first upstream answer and announced once a byte at its end has come; an answer that
// contradicts it is refused.
// Thread contract: UI thread only. A request holds the responder through shared_from_this until
// it has been answered; a run of blocks fetched ahead holds it until the run has landed.
#pragma once

#include "gateway/gateway_cache.h"
#include "gateway/gateway_context.h"
#include "gateway/gateway_source.h"
#include "gateway/upstream_fetcher.h"
#include "net/http_server.h"

#include <QByteArray>
#include <QUrl>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vx {

// The last bytes of a ranged resource are never held back.
inline constexpr int64_t kTailReserveBytes = 4194304;
// One upstream request covers at most this much of a ranged resource.
inline constexpr int64_t kRunCapBytes = 2097152;

class RangedResponder : public std::enable_shared_from_this<RangedResponder> {
public:
    using Exchange = std::shared_ptr<net::HttpExchange>;

    RangedResponder(std::shared_ptr<GatewayContext> context, std::shared_ptr<GatewayCache> cache,
                    std::shared_ptr<UpstreamFetcher> fetcher);

    // Answers the exchange's range (or the whole) of `target` of `source`. Before the head is
    // sent a failure reaches the caller, who answers it; after, the connection is closed short.
    QCoro::Task<void> serve(Exchange exchange, std::shared_ptr<GatewaySource> source, QUrl target);

private:
    // One response: what it serves and how far it has come.
    struct Serving;
    enum class Failure { beforeHead, afterHead, program };

    QCoro::Task<bool> learnSize(Exchange exchange, std::shared_ptr<GatewaySource> source, QUrl target,
                                std::optional<std::pair<int64_t, int64_t>> probeRange);
    QCoro::Task<void> confirmSize(Exchange exchange, std::shared_ptr<GatewaySource> source, QUrl target);
    QCoro::Task<bool> serveSizeProbe(Exchange exchange, std::shared_ptr<GatewaySource> source, QUrl target,
                                     std::pair<int64_t, int64_t> range);
    void announce(Serving &serving) const;
    QCoro::Task<void> deliver(Serving &serving);
    bool isExactRead(const Serving &serving) const;
    QCoro::Task<void> serveExact(Serving &serving);
    QCoro::Task<bool> streamBlocks(Serving &serving);
    Failure endAfter(Serving &serving, std::exception_ptr failure) const;
    void report(const Serving &serving, bool abandoned) const;

    // `wanted`: whether the response that waits for the block is still read.
    QCoro::Task<QByteArray> block(std::shared_ptr<GatewaySource> source, QUrl target, int64_t index, bool urgent,
                                  GatewayCache::Wanted wanted);
    static QCoro::Task<QByteArray> fetchBlock(std::shared_ptr<RangedResponder> self,
                                              std::shared_ptr<GatewaySource> source, QUrl target, int64_t index,
                                              bool urgent, std::shared_ptr<FetchReaders> readers);
    void prefetch(const Exchange &exchange, const std::shared_ptr<GatewaySource> &source, const QUrl &target,
                  int64_t index, int64_t last, bool urgent);
    // `readers`: who the run is fetched ahead for.
    int64_t fetchRun(std::shared_ptr<GatewaySource> source, QUrl target, int64_t first, int64_t count, bool urgent,
                     const std::shared_ptr<FetchReaders> &readers);
    static QCoro::Task<void> runFetch(std::shared_ptr<RangedResponder> self, std::shared_ptr<GatewaySource> source,
                                      QUrl target, int64_t first, std::vector<Completer<QByteArray>> blocks,
                                      bool urgent, std::shared_ptr<FetchReaders> readers);

    std::shared_ptr<GatewayContext> _context;
    std::shared_ptr<GatewayCache> _cache;
    std::shared_ptr<UpstreamFetcher> _fetcher;
};

} // namespace vx
