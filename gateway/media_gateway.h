// The loopback media gateway: remote media reaches the player, the audio extractor and the
// subtitle readers as plain local URLs. It keeps the listener (and rebinds it when it died), the
// registered sources, and hands each request to the responder of its kind: playlists, ranged
// media or whole resources, which share one cache and one upstream fetcher.
// Thread contract: UI thread only. A request holds the gateway through shared_from_this until it
// has been answered; the responders, the cache and the fetcher are held by their own work.
#pragma once

#include "base/clock.h"
#include "base/completer.h"
#include "gateway/gateway_cache.h"
#include "gateway/gateway_context.h"
#include "gateway/gateway_memory.h"
#include "gateway/gateway_ranges.h"
#include "gateway/gateway_source.h"
#include "gateway/gateway_types.h"
#include "gateway/playlist_responder.h"
#include "gateway/ranged_responder.h"
#include "gateway/source_registry.h"
#include "gateway/upstream_fetcher.h"
#include "gateway/whole_responder.h"
#include "net/http_server.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace vx {

inline constexpr std::chrono::milliseconds kDefaultProbe{2000};

struct GatewayRevival {
    std::optional<QString> cause;
    GatewayCheck check = GatewayCheck::down;
    QString path;
};

using GatewayReviveHook = std::function<QCoro::Task<GatewayRevival>(QString url)>;

class MediaGateway : public QObject, public std::enable_shared_from_this<MediaGateway> {
    Q_OBJECT
public:
    static std::shared_ptr<MediaGateway> create(GatewayEvents events, Clock &clock = systemClock());
    ~MediaGateway() override;

    // Binds 127.0.0.1 at a free port. Fails (std::runtime_error) when it cannot bind.
    QCoro::Task<void> start();
    // True when the gateway had to rebind, false when it answered its health check or was never
    // started; fails when rebinding fails. Calls made while a check runs share its result.
    QCoro::Task<bool> ensureListening(std::chrono::milliseconds probe = kDefaultProbe);
    QUrl relocate(const QUrl &url) const;
    std::optional<quint16> port() const { return _port; }
    std::optional<int64_t> rebindAt() const { return _rebindAt; }
    // The listening server, for the checks that must close it from outside.
    net::HttpServer *listener() const { return _server.get(); }
    // Health checks answered so far (tests see how many probes one check made).
    int64_t healthChecksAnswered() const { return _healthAnswered; }

    // Registers a source (replacing one of the same id) and returns it.
    std::shared_ptr<GatewaySource> addSource(GatewaySourceOptions options);
    // The gateway URL of `target` for the source with that kind; needs a port.
    QUrl localUrl(const std::shared_ptr<GatewaySource> &source, const QUrl &target, const QString &kind,
                  const QString &query = {});
    // Ends the running full reads of the URL's client.
    void release(const QUrl &url) { _sources.release(url); }
    // The registered sources and what is asked of the source behind a gateway URL.
    SourceRegistry &sources() { return _sources; }

    GatewayStats &stats() const { return _context->stats; }
    GatewayCache &cache() const { return *_cache; }
    // What the gateway holds in memory, cache and answers together, and the bound over it.
    GatewayMemory &memory() const { return *_memory; }

private:
    using Exchange = std::shared_ptr<net::HttpExchange>;

    MediaGateway(GatewayEvents events, Clock &clock);

    QString secret();
    void attach(std::unique_ptr<net::HttpServer> server);
    static QCoro::Task<void> runListeningCheck(std::shared_ptr<MediaGateway> self, std::chrono::milliseconds probe,
                                               Completer<bool> done);
    QCoro::Task<bool> checkListening(std::chrono::milliseconds probe);

    QCoro::Task<void> handle(Exchange exchange);
    QCoro::Task<void> dispatch(Exchange exchange, std::shared_ptr<GatewaySource> source, QString token, QString kind);

    std::shared_ptr<GatewayContext> _context;
    std::shared_ptr<GatewayCache> _cache;
    std::shared_ptr<GatewayMemory> _memory;
    struct Responders {
        std::shared_ptr<RangedResponder> ranged;
        std::shared_ptr<WholeResponder> whole;
        std::shared_ptr<PlaylistResponder> playlist;
    } _responders;
    SourceRegistry _sources;
    std::unique_ptr<net::HttpServer> _server;
    std::optional<quint16> _port;
    bool _listenerDead = false;
    std::optional<CompleterFuture<bool>> _listening;
    QString _secret;
    std::optional<int64_t> _rebindAt;
    int64_t _healthAnswered = 0;
};

// Calls the gateway's listening check when the application comes back to the foreground;
// results and failures are ignored.
class GatewayResumeCheck {
public:
    using Check = std::function<QCoro::Task<bool>(std::chrono::milliseconds probe)>;
    explicit GatewayResumeCheck(Check check) : _check(std::move(check)) {}
    void resumed();

private:
    Check _check;
};

// The revive hook the translation sessions call after an extraction through a gateway URL failed.
GatewayReviveHook gatewayRevive(std::shared_ptr<MediaGateway> gateway);

} // namespace vx
