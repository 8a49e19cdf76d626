// Serves whole resources (segments, initialisation sections, keys): fetched whole through the
// cache, held back until the playhead is near, the next segments fetched ahead, and a byte range
// cut locally; an extractor's bounded read of a resource not yet cached is one exact upstream
// request.
// Thread contract: UI thread only. A request holds the responder through shared_from_this until
// it has been answered; a segment fetched ahead holds it until it has landed.
#pragma once

#include "gateway/gateway_cache.h"
#include "gateway/gateway_context.h"
#include "gateway/gateway_source.h"
#include "gateway/upstream_fetcher.h"
#include "net/http_server.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <memory>

namespace vx {

// The most a whole resource may be, by kind; playlists have the playlist reader's limit. A
// segment (or initialisation section) of the longest duration a real stream has at a rate above
// any real stream's; a key is 16 bytes.
inline constexpr int64_t kWholeSegmentLimit = 64LL * 1024 * 1024;
inline constexpr int64_t kWholeKeyLimit = 64 * 1024;

// The most a whole resource of that kind may be.
int64_t wholeLimit(const QString &kind);

class WholeResponder : public std::enable_shared_from_this<WholeResponder> {
public:
    using Exchange = std::shared_ptr<net::HttpExchange>;

    WholeResponder(std::shared_ptr<GatewayContext> context, std::shared_ptr<GatewayCache> cache,
                   std::shared_ptr<UpstreamFetcher> fetcher);

    // Answers the exchange with `target` of `source`, no longer than `maxBytes`.
    QCoro::Task<void> serve(Exchange exchange, std::shared_ptr<GatewaySource> source, QUrl target, int64_t maxBytes);

private:
    // `wanted`: whether the client it is for is still there.
    QCoro::Task<QByteArray> whole(std::shared_ptr<GatewaySource> source, QUrl target, int64_t maxBytes, bool urgent,
                                  GatewayCache::Wanted wanted = {});
    static QCoro::Task<void> fetchQuietly(std::shared_ptr<WholeResponder> self, std::shared_ptr<GatewaySource> source,
                                          QUrl target, bool urgent, GatewayCache::Wanted wanted);
    void fetchAhead(const Exchange &exchange, const std::shared_ptr<GatewaySource> &source, const QUrl &target);
    QCoro::Task<bool> serveProbe(Exchange exchange, std::shared_ptr<GatewaySource> source, QUrl target,
                                 int64_t maxBytes);
    static int64_t writeRange(const Exchange &exchange, const QByteArray &bytes);
    static bool segmentInWindow(const Exchange &exchange, const GatewaySource &source, const QUrl &segment);

    std::shared_ptr<GatewayContext> _context;
    std::shared_ptr<GatewayCache> _cache;
    std::shared_ptr<UpstreamFetcher> _fetcher;
};

} // namespace vx
