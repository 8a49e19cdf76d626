// One registered upstream source of the media gateway: its fetching rules, its upstream
// health (pause, probe, stop), its limiter and the media facts the serving code learns.
// Thread contract: UI thread only; waiters are resumed from the event loop.
#pragma once

#include "base/clock.h"
#include "base/completer.h"
#include "gateway/gateway_types.h"
#include "gateway/open_diagnostics.h"
#include "protocol/runtime_policy.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vx {

// At most this many fetches of one source run at once.
inline constexpr int kSourceFetchLimit = 3;
// A fetch is let go once it has had readers and none of them was still there at two looks this far
// apart: a player that closes one connection and asks the same bytes again keeps its fetch.
inline constexpr int64_t kReaderLookMs = 1000;
// The last this many segments players asked for are kept per source: a player that asked more
// since a fetch ahead was made for it has moved on.
inline constexpr int kRecentPlaybackAsks = 32;
// The segment timelines of this many playlists are kept per source (a player reads a few at a
// time: a variant, its audio, its subtitles); older ones are forgotten.
inline constexpr int kTimelinePlaylists = 8;

// Who one fetch is for: the requests that wait for its bytes, and the player a fetch ahead was
// started for; each with a look at whether it is still there.
class FetchReaders {
public:
    // A reader of the fetch. An empty look names nobody.
    void add(std::function<bool()> present);
    // Readers were named and none of them is still there: nobody is left to take the bytes.
    bool left() const;

private:
    std::vector<std::function<bool()>> _readers;
    bool _named = false;
};

struct GatewaySourceOptions {
    QString id;
    RuntimePolicy policy;
    std::shared_ptr<UpstreamTransport> transport;
    int64_t blockSize = 2048 * 1024;
    std::chrono::milliseconds refusalPause{0};
    std::function<void(std::optional<double> playhead, int status)> onExpired;
    bool expireBeforePlayback = false;
};

class GatewaySource {
public:
    GatewaySource(GatewaySourceOptions options, Clock &clock);

    // Set at registration.
    const QString id;
    const RuntimePolicy policy;
    const std::shared_ptr<UpstreamTransport> transport;
    const int64_t blockSize;
    const std::chrono::milliseconds refusalPause;
    const std::function<void(std::optional<double>, int)> onExpired;
    const bool expireBeforePlayback;
    OpenDiagnostics diagnostics;

    // Upstream health.
    bool succeeded = false;
    bool refused = false;
    std::optional<int> status;
    std::optional<int64_t> pausedUntil; // monotonic ms
    std::optional<Completer<void>> _probe;
    int strikes = 0;

    // Limiter.
    int active = 0;

    // Media facts.
    QHash<QString, int64_t> sizes;
    // The sizes that bytes at their very end have backed; only these are announced to a client.
    QSet<QString> confirmedSizes;
    std::optional<double> playhead;
    std::optional<double> duration;
    std::vector<double> latencies;
    QHash<QString, int64_t> generations;
    QHash<QString, double> segmentStarts;
    QHash<QString, QString> nextSegment;

    bool playbackConfirmed = false;
    bool longTargetReported = false;

    // Takes a place in the limiter, waiting behind the running fetches. A place that comes free goes
    // to the first urgent fetch that waits, or, when none does, to the first normal one. A waiting
    // fetch whose readers have all left (at two looks, or when a place would come to it) is let
    // go: it fails with UpstreamAbandoned, having asked the upstream nothing. Every successful
    // acquire is matched by one release.
    QCoro::Task<void> acquire(GatewayStats &stats, bool urgent, std::shared_ptr<FetchReaders> readers = {});
    void release();

    // True when the caller is the probe after a pause. Fails with UpstreamException once the
    // source is stopped.
    QCoro::Task<bool> admit();
    void settleProbe();
    // The refusal rules for one answer; true when it stopped the source.
    bool noteStatus(int status, bool probe);
    void expire(int status);

    std::chrono::microseconds hedgeDelay(std::chrono::microseconds hedgeMs) const;
    void recordMs(double ms);
    int64_t runBlocks(std::chrono::microseconds runLatency, int64_t cap) const;

    int64_t generation(const QString &client) const { return generations.value(client, 0); }
    int64_t bump(const QString &client);

    // A player asked for `segment`; returns the number of that ask.
    int64_t notePlaybackAsk(const QString &segment);
    // Whether a player asked, after ask `since`, for a segment of the same playlist as `segment`
    // other than those of `path`: the player that asked `segment` has gone elsewhere.
    bool askedOffPath(int64_t since, const QString &segment, const std::vector<QString> &path) const;

    // What `playlist` says of its segments (address and start, in order) replaces what it said
    // before, in `segmentStarts` and `nextSegment`.
    void learnTimeline(const QString &playlist, const std::vector<std::pair<QString, double>> &segments);

private:
    double medianLatency() const;

    // A fetch waiting for a place in the limiter; completed when it gets one or is let go.
    struct Queued {
        Completer<void> turn;
        std::shared_ptr<FetchReaders> readers;
        bool urgent = false;
    };
    static QCoro::Task<void> watchQueued(Clock &clock, std::shared_ptr<Queued> queued);

    Clock &_clock;
    // In the order they came.
    std::deque<std::shared_ptr<Queued>> _queue;
    // Playlist address → its segment addresses, the playlist heard of last at the back.
    std::deque<std::pair<QString, std::vector<QString>>> _timelines;
    // The last few segments players asked for, with the number of each ask.
    std::deque<std::pair<int64_t, QString>> _playbackAsks;
    int64_t _playbackAskCount = 0;
};

// Holds a limiter place for a scope.
class LimiterPlace {
public:
    explicit LimiterPlace(std::shared_ptr<GatewaySource> source) : _source(std::move(source)) {}
    ~LimiterPlace() { _source->release(); }
    LimiterPlace(const LimiterPlace &) = delete;
    LimiterPlace &operator=(const LimiterPlace &) = delete;

private:
    std::shared_ptr<GatewaySource> _source;
};

} // namespace vx
