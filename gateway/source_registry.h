// The media gateway's registered sources by id, and what the player and the extractor ask of
// the source behind one of its URLs (its playhead, its confirmed playback, why it stopped).
// A source nobody has asked for in a while, and that no request, fetch or owner still holds, is
// let go when the next source is registered or requested: its URLs then answer 404.
// Thread contract: UI thread only.
#pragma once

#include "base/clock.h"
#include "gateway/gateway_source.h"

#include <QHash>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

namespace vx {

// How long a source may go without being asked for before it may be let go. A player asks for
// its source on every tick while its screen is open, paused or not.
inline constexpr int64_t kIdleSourceMs = 30 * 60 * 1000;

class SourceRegistry {
public:
    explicit SourceRegistry(Clock &clock) : _clock(clock) {}

    // Registers a source (replacing one of the same id) and returns it.
    std::shared_ptr<GatewaySource> add(GatewaySourceOptions options);
    // The source of that id, for a request to it; none when there is none (or no longer).
    std::shared_ptr<GatewaySource> find(const QString &id);
    // The source a gateway URL names, or none.
    std::shared_ptr<GatewaySource> ofUrl(const QUrl &url) const;
    int size() const { return int(_sources.size()); }

    // Ends the running full reads of the URL's client.
    void release(const QUrl &url);
    void updatePlayhead(const QUrl &url, double seconds, std::optional<double> duration = std::nullopt);
    void confirmPlayback(const QUrl &url);
    std::optional<int> refusedBeforePlayback(const QUrl &url) const;
    std::optional<int> stoppedStatus(const QUrl &url) const;
    std::optional<OpenCounts> openCounts(const QUrl &url) const;
    std::optional<MetricProps> openDiagnostics(const QUrl &url) const;

private:
    struct Entry {
        std::shared_ptr<GatewaySource> source;
        // When it was last asked for (monotonic ms); asking about a source is using it.
        mutable int64_t usedAtMs = 0;
    };

    // Lets go of the sources nobody has asked for within kIdleSourceMs and nothing else holds.
    void dropIdle();

    Clock &_clock;
    QHash<QString, Entry> _sources;
};

} // namespace vx
