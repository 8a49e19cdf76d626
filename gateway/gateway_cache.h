// The gateway's cache of blocks of ranged media and of whole resources (playlists, segments,
// keys), bounded in bytes and let go least recently used first, with the fetches in flight so
// that every request for one key shares one upstream fetch and its outcome.
// Thread contract: UI thread only. A fetch started for a waiter holds the cache through
// shared_from_this until it has landed.
#pragma once

#include "base/block_buffers.h"
#include "base/completer.h"
#include "gateway/gateway_context.h"
#include "gateway/gateway_source.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <utility>

namespace vx {

// The cache bound over all sources.
inline constexpr int64_t kGatewayCacheLimit = 268435456;

class GatewayCache : public std::enable_shared_from_this<GatewayCache> {
public:
    // Fetches the bytes for the readers the cache gathers for them (each caller that shares it).
    using Fetch = std::function<QCoro::Task<QByteArray>(std::shared_ptr<FetchReaders>)>;
    // Whether whoever waits for the bytes is still there.
    using Wanted = std::function<bool()>;

    // `buffers`: where the buffers of entries let go return.
    explicit GatewayCache(std::shared_ptr<GatewayContext> context,
                          std::shared_ptr<BlockBuffers> buffers = BlockBuffers::shared());

    static QString wholeKey(const GatewaySource &source, const QUrl &target);
    static QString blockKey(const GatewaySource &source, const QUrl &target, int64_t index);

    // The cached bytes of `key`; else the outcome of the fetch in flight for it; else of
    // `fetch`, started now and cached when it succeeds (a failure caches nothing). A `segment`'s
    // body is gathered in memory all the same while it is fetched: room is made for the segments
    // in flight, as large as the last one that came (a stream's segments are of about one size),
    // for no more of them than a source fetches at once. The caller is one of the fetch's readers
    // as long as `wanted` holds: one that waits for the bytes, or the player they are fetched
    // ahead for. A fetch let go because nobody read it is no answer for a waiter still `wanted`:
    // it waits again on a fetch someone wants, or starts its own.
    QCoro::Task<QByteArray> cached(QString key, Fetch fetch, bool segment = false, Wanted wanted = {});
    // Stores (or replaces) an entry as the most recently used, then lets the oldest go until the
    // bound holds; one entry larger than the bound stays alone.
    void put(const QString &key, const QByteArray &bytes);
    // A body that is the whole ranged resource, stored as its blocks.
    void putBlocks(const GatewaySource &source, const QUrl &target, const QByteArray &body);

    // Takes `key` for a fetch the caller runs itself, for `readers` (who later asks for the key
    // joins them): none when it is cached or in flight. The caller completes the completer and
    // then calls `settle`.
    std::optional<Completer<QByteArray>> claim(const QString &key, std::shared_ptr<FetchReaders> readers);
    void settle(const QString &key) { _inFlight.remove(key); }
    // A fetch in flight for `key` is kept for `wanted`'s client too, which it is fetched ahead for.
    void keepAhead(const QString &key, const Wanted &wanted);

    bool isCached(const QString &key) const { return _index.contains(key); }
    bool isPending(const QString &key) const { return _inFlight.contains(key); }
    int64_t cachedBytes() const { return _bytes; }
    // The room made for the segments in flight.
    int64_t pendingBytes() const;
    qsizetype cachedEntries() const { return _index.size(); }
    int64_t limit() const { return _limit; }
    // A lowered bound holds at once: the oldest entries are let go as `put` would let them go.
    void setLimit(int64_t bytes);
    // Whether an entry keeps these very bytes (not an equal copy): an answer that shares them
    // costs no memory of its own.
    bool keeps(const QByteArray &bytes) const { return !bytes.isEmpty() && _kept.contains(bytes.constData()); }

private:
    using Entries = std::list<std::pair<QString, QByteArray>>;
    struct InFlight {
        CompleterFuture<QByteArray> outcome;
        std::shared_ptr<FetchReaders> readers;
    };

    // The fetch in flight for `key`, or one started now; `wanted` joins its readers.
    CompleterFuture<QByteArray> pendingOrStarted(const QString &key, const Fetch &fetch, bool segment,
                                                 const Wanted &wanted);
    // Lets the oldest entries go until the bound holds, room for the fetches in flight included,
    // keeping at least the newest one.
    void trim();
    void forget(const QByteArray &bytes);
    static QCoro::Task<void> land(std::shared_ptr<GatewayCache> self, QString key, Fetch fetch,
                                  std::shared_ptr<FetchReaders> readers, Completer<QByteArray> done, bool segment);

    std::shared_ptr<GatewayContext> _context;
    int64_t _limit = kGatewayCacheLimit;
    // In use order, least recent first.
    Entries _entries;
    QHash<QString, Entries::iterator> _index;
    int64_t _bytes = 0;
    QHash<QString, InFlight> _inFlight;
    // Where the buffers of the entries let go return, for the next blocks fetched.
    std::shared_ptr<BlockBuffers> _buffers;
    // The entries' buffers, by where their bytes begin, with how many entries share each.
    QHash<const char *, int> _kept;
    int _segmentsInFlight = 0;
    int64_t _segmentBytes = 0;
};

} // namespace vx
