// The loopback media gateway: remote media reaches the player, the audio extractor and the
// subtitle readers as plain local URLs. It fetches from upstream under each source's rules,
// caches blocks and whole resources, rewrites playlists and serves byte ranges.
// Thread contract: UI thread only. Coroutines hold the gateway through shared_from_this, so it
// lives until the last request it serves has ended.
#pragma once

#include "base/clock.h"
#include "base/completer.h"
#include "gateway/gateway_source.h"
#include "gateway/gateway_types.h"
#include "gateway/playlist_rewrite.h"
#include "net/http_server.h"
#include "src/media/hls_playlist.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <utility>

namespace vx {

// The cache bound over all sources.
inline constexpr int64_t kGatewayCacheLimit = 268435456;
// Playback requests wait until the playhead is this close.
inline constexpr double kPlayheadWindowSeconds = 75.0;
// The last bytes of a ranged resource are never held back.
inline constexpr int64_t kTailReserveBytes = 4194304;
// One upstream request covers at most this much of a ranged resource.
inline constexpr int64_t kRunCapBytes = 2097152;
inline constexpr std::chrono::milliseconds kDefaultProbe{2000};
// The most a whole resource may be, by kind; playlists have the playlist reader's limit. A
// segment (or initialisation section) of the longest duration a real stream has at a rate above
// any real stream's; a key is 16 bytes.
inline constexpr int64_t kWholeSegmentLimit = 64LL * 1024 * 1024;
inline constexpr int64_t kWholeKeyLimit = 64 * 1024;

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

    // Registers a source (replacing one of the same id) and returns it.
    std::shared_ptr<GatewaySource> addSource(GatewaySourceOptions options);
    std::shared_ptr<GatewaySource> source(const QString &id) const { return _sources.value(id); }
    // The gateway URL of `target` for the source with that kind; needs a port.
    QUrl _localUrl(const std::shared_ptr<GatewaySource> &source, const QUrl &target, const QString &kind,
                   const QString &query = {});

    // Per-URL operations of the player and the extractor.
    void release(const QUrl &url);
    void updatePlayhead(const QUrl &url, double seconds, std::optional<double> duration = std::nullopt);
    void confirmPlayback(const QUrl &url);
    std::optional<int> refusedBeforePlayback(const QUrl &url) const;
    std::optional<int> stoppedStatus(const QUrl &url) const;
    std::optional<OpenCounts> openCounts(const QUrl &url) const;
    std::optional<MetricProps> openDiagnostics(const QUrl &url) const;

    std::optional<quint16> port() const { return _port; }
    std::optional<int64_t> rebindAt() const { return _rebindAt; }
    // The listening server, for the checks that must close it from outside.
    net::HttpServer *listener() const { return _server.get(); }
    // Health checks answered so far (tests see how many probes one check made).
    int64_t healthChecksAnswered() const { return _healthAnswered; }
    Clock &clock() const { return _clock; }

    GatewayStats stats;
    int64_t cacheLimit = kGatewayCacheLimit;
    int64_t cachedBytes() const { return _blockBytes; }
    bool isCached(const QString &key) const { return _blockIndex.contains(key); }
    qsizetype cachedEntries() const { return _blockIndex.size(); }

    // Cache keys.
    static QString wholeKey(const GatewaySource &source, const QUrl &target);
    static QString blockKey(const GatewaySource &source, const QUrl &target, int64_t index);

    QCoro::Task<QByteArray> _cached(QString key, std::function<QCoro::Task<QByteArray>()> fetch);
    void _put(const QString &key, const QByteArray &bytes);
    // `maxBytes`: the longest answer taken (UpstreamTransport::fetchBefore).
    QCoro::Task<UpstreamResponse> _upstream(std::shared_ptr<GatewaySource> source, QUrl target, int64_t maxBytes,
                                            std::optional<int64_t> start = std::nullopt,
                                            std::optional<int64_t> end = std::nullopt);
    // `maxBytes`: the limit of the resource's kind (wholeLimit).
    QCoro::Task<QByteArray> _fetchWhole(std::shared_ptr<GatewaySource> source, QUrl target, int64_t maxBytes,
                                        bool urgent = false);

private:
    using Exchange = std::shared_ptr<net::HttpExchange>;

    MediaGateway(GatewayEvents events, Clock &clock);

    void emitEvent(const QString &name, const MetricProps &props) const;
    QString secret();
    void attach(std::unique_ptr<net::HttpServer> server);
    static QCoro::Task<void> runListeningCheck(std::shared_ptr<MediaGateway> self, std::chrono::milliseconds probe,
                                               Completer<bool> done);
    QCoro::Task<bool> _ensureListening(std::chrono::milliseconds probe);
    QCoro::Task<bool> _answers(quint16 port, std::chrono::milliseconds probe);
    std::shared_ptr<GatewaySource> sourceOfUrl(const QUrl &url) const;

    QCoro::Task<void> _handle(Exchange exchange);
    QCoro::Task<void> dispatch(Exchange exchange, std::shared_ptr<GatewaySource> source, QString token, QString kind);

    // Whole resources.
    static QCoro::Task<void> cacheFetch(std::shared_ptr<MediaGateway> self, QString key,
                                        std::function<QCoro::Task<QByteArray>()> fetch, Completer<QByteArray> done);
    static QCoro::Task<QByteArray> fetchWholeUpstream(std::shared_ptr<MediaGateway> self,
                                                      std::shared_ptr<GatewaySource> source, QUrl target,
                                                      int64_t maxBytes, bool urgent);
    static QCoro::Task<void> fetchQuietly(std::shared_ptr<MediaGateway> self, std::shared_ptr<GatewaySource> source,
                                          QUrl target, bool urgent);
    int64_t _writeRange(const Exchange &exchange, const QByteArray &bytes, int64_t size);
    QCoro::Task<void> _waitForWindow(Exchange exchange, std::shared_ptr<GatewaySource> source,
                                     std::function<bool()> inWindow, std::function<bool()> giveUp);
    bool segmentInWindow(const Exchange &exchange, const GatewaySource &source, const QUrl &segment) const;
    QCoro::Task<void> _serveWhole(Exchange exchange, std::shared_ptr<GatewaySource> source, QUrl target,
                                  int64_t maxBytes);
    QCoro::Task<bool> _serveProbe(Exchange exchange, std::shared_ptr<GatewaySource> source, QUrl target,
                                  int64_t maxBytes);

    // Ranged media.
    QCoro::Task<void> _serveRanged(Exchange exchange, std::shared_ptr<GatewaySource> source, QUrl target);
    QCoro::Task<QByteArray> _block(std::shared_ptr<GatewaySource> source, QUrl target, int64_t index,
                                   bool urgent = false);
    QCoro::Task<bool> _serveSizeProbe(Exchange exchange, std::shared_ptr<GatewaySource> source, QUrl target,
                                      std::pair<int64_t, int64_t> range);
    static QCoro::Task<QByteArray> fetchBlock(std::shared_ptr<MediaGateway> self, std::shared_ptr<GatewaySource> source,
                                              QUrl target, int64_t index, bool urgent);
    void prefetch(const Exchange &exchange, const std::shared_ptr<GatewaySource> &source, const QUrl &target,
                  int64_t index, int64_t last, bool urgent);
    int64_t _fetchRun(std::shared_ptr<GatewaySource> source, QUrl target, int64_t first, int64_t count, bool urgent);
    static QCoro::Task<void> runFetch(std::shared_ptr<MediaGateway> self, std::shared_ptr<GatewaySource> source,
                                      QUrl target, int64_t first, std::vector<Completer<QByteArray>> blocks,
                                      bool urgent);
    void storeWholeAsBlocks(const GatewaySource &source, const QUrl &target, const QByteArray &body);
    QByteArray checkedBlock(const GatewaySource &source, const QUrl &target, int64_t index, QByteArray bytes) const;
    bool blockInWindow(const Exchange &exchange, const GatewaySource &source, const QUrl &target, int64_t index) const;

    // Playlists.
    QCoro::Task<void> _servePlaylist(Exchange exchange, std::shared_ptr<GatewaySource> source, QUrl target);

    // Upstream.
    QCoro::Task<UpstreamResponse> fetchOnce(std::shared_ptr<GatewaySource> source, QUrl target, int64_t maxBytes,
                                            std::optional<int64_t> start, std::optional<int64_t> end, bool probe);
    QCoro::Task<UpstreamResponse> attemptRun(std::shared_ptr<GatewaySource> source, QUrl target, int64_t deadline,
                                             int64_t maxBytes, std::optional<int64_t> start,
                                             std::optional<int64_t> end);

    GatewayEvents _events;
    Clock &_clock;
    QHash<QString, std::shared_ptr<GatewaySource>> _sources;
    // The block cache in use order (least recent first), its index and byte total.
    std::list<std::pair<QString, QByteArray>> _blocks;
    QHash<QString, std::list<std::pair<QString, QByteArray>>::iterator> _blockIndex;
    int64_t _blockBytes = 0;
    QHash<QString, CompleterFuture<QByteArray>> _inFlight;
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

// `_kindOf`: the kind of an address, `role` when given.
QString gatewayKindOf(const QUrl &target, bool inPlaylist, const std::optional<QString> &role = std::nullopt);
// The most a whole resource of that kind may be.
int64_t wholeLimit(const QString &kind);

// `_parseRange`: the half-open range a "range" header asks of a resource of `size` bytes, or none
// (the whole resource). `unsatisfiable` is set for a range that selects no byte.
struct ParsedRange {
    int64_t start = 0;
    int64_t end = 0;
};
std::optional<ParsedRange> parseRange(const QByteArray &header, int64_t size, bool *unsatisfiable = nullptr);

// What a response to the exchange's "range" header serves of a resource of `size` bytes: the
// half-open span and its status, 206 with its Content-Range added to `headers` or 200 for the
// whole. None once it has answered 416 for a range that selects no byte.
struct ServedSpan {
    int64_t start = 0;
    int64_t end = 0;
    int status = 200;
};
std::optional<ServedSpan> answerRange(net::HttpExchange &exchange, int64_t size, net::HeaderList &headers);

// The half-open range of a header "bytes=A-B" with both ends given (A ≤ B), or none; also none
// when B is the largest 64-bit number, whose end would not fit.
std::optional<ParsedRange> boundedRange(const QByteArray &header);

} // namespace vx
