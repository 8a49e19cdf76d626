// Serves playlists: the upstream playlist fetched whole through the cache, its segment timeline
// learned for the playhead window, and a copy answered whose addresses lead back through the
// gateway.
// Thread contract: UI thread only. A request holds the responder through shared_from_this until
// it has been answered.
#pragma once

#include "gateway/gateway_cache.h"
#include "gateway/gateway_context.h"
#include "gateway/gateway_source.h"
#include "gateway/upstream_fetcher.h"
#include "net/http_server.h"

#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace vx {

// The kind of an address in a gateway URL: `role` when given, else by its name (a playlist, a
// segment of a playlist, or ranged media).
QString gatewayKindOf(const QUrl &target, bool inPlaylist, const std::optional<QString> &role = std::nullopt);

class PlaylistResponder : public std::enable_shared_from_this<PlaylistResponder> {
public:
    using Exchange = std::shared_ptr<net::HttpExchange>;
    // The gateway URL of `target` for the source with that kind and query.
    using LocalUrl = std::function<QUrl(const std::shared_ptr<GatewaySource> &source, const QUrl &target,
                                        const QString &kind, const QString &query)>;

    PlaylistResponder(std::shared_ptr<GatewayContext> context, std::shared_ptr<GatewayCache> cache,
                      std::shared_ptr<UpstreamFetcher> fetcher, LocalUrl localUrl);

    QCoro::Task<void> serve(Exchange exchange, std::shared_ptr<GatewaySource> source, QUrl target);

private:
    static void learnTimeline(GatewaySource &source, const QUrl &target, const QStringList &lines);

    std::shared_ptr<GatewayContext> _context;
    std::shared_ptr<GatewayCache> _cache;
    std::shared_ptr<UpstreamFetcher> _fetcher;
    LocalUrl _localUrl;
};

} // namespace vx
