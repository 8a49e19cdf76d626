// The media gateway's registered sources by id, and what the player and the extractor ask of
// the source behind one of its URLs (its playhead, its confirmed playback, why it stopped).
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

class SourceRegistry {
public:
    explicit SourceRegistry(Clock &clock) : _clock(clock) {}

    // Registers a source (replacing one of the same id) and returns it.
    std::shared_ptr<GatewaySource> add(GatewaySourceOptions options);
    std::shared_ptr<GatewaySource> find(const QString &id) const { return _sources.value(id); }
    // The source a gateway URL names, or none.
    std::shared_ptr<GatewaySource> ofUrl(const QUrl &url) const;

    // Ends the running full reads of the URL's client.
    void release(const QUrl &url);
    void updatePlayhead(const QUrl &url, double seconds, std::optional<double> duration = std::nullopt);
    void confirmPlayback(const QUrl &url);
    std::optional<int> refusedBeforePlayback(const QUrl &url) const;
    std::optional<int> stoppedStatus(const QUrl &url) const;
    std::optional<OpenCounts> openCounts(const QUrl &url) const;
    std::optional<MetricProps> openDiagnostics(const QUrl &url) const;

private:
    Clock &_clock;
    QHash<QString, std::shared_ptr<GatewaySource>> _sources;
};

} // namespace vx
