/*
 * Keeps the sources in a hash by id and stamps an entry's time when it is looked up, by id or
 * through a gateway URL. add() and find() also sweep out idle entries, while a lookup by URL only
 * stamps. The remaining calls resolve their URL through ofUrl() and then read or change the source
 * itself; a URL that names no source gives an empty result or no effect.
 */
#include "gateway/source_registry.h"

#include "protocol/gateway_url.h"

#include <QUrlQuery>

namespace vx {

std::shared_ptr<GatewaySource> SourceRegistry::add(GatewaySourceOptions options)
{
    dropIdle();
    auto source = std::make_shared<GatewaySource>(std::move(options), _clock);
    _sources.insert(source->id, Entry{source, _clock.monotonicMs()});
    return source;
}

std::shared_ptr<GatewaySource> SourceRegistry::find(const QString &id)
{
    std::shared_ptr<GatewaySource> source;
    if (const auto entry = _sources.constFind(id); entry != _sources.cend()) {
        // The stamp and the local reference both come before the sweep, so dropIdle() cannot
        // remove the source being asked for, even after a long silence.
        entry->usedAtMs = _clock.monotonicMs();
        source = entry->source;
    }
    dropIdle();
    return source;
}

std::shared_ptr<GatewaySource> SourceRegistry::ofUrl(const QUrl &url) const
{
    const QStringList segments = urlPathSegments(url);
    // The id is the second path segment; a path of three segments or fewer names no source.
    if (segments.size() < 4)
        return nullptr;
    const auto entry = _sources.constFind(segments.at(1));
    if (entry == _sources.cend())
        return nullptr;
    entry->usedAtMs = _clock.monotonicMs();
    return entry->source;
}

void SourceRegistry::dropIdle()
{
    const int64_t now = _clock.monotonicMs();
    // Held elsewhere too (a request being answered, a fetch, a response streaming, the component
    // that registered it): in use, however long ago it was last asked for.
    _sources.removeIf([now](QHash<QString, Entry>::iterator entry) {
        // A count of 1 is the registry's own reference. Last asked for at 0 ms, an unheld source
        // stays at 1,799,999 ms and goes in a sweep at 1,800,000 ms.
        return now - entry->usedAtMs >= kIdleSourceMs && entry->source.use_count() == 1;
    });
}

void SourceRegistry::release(const QUrl &url)
{
    if (const auto source = ofUrl(url))
        source->bump(QUrlQuery(url).queryItemValue(QStringLiteral("client"), QUrl::FullyDecoded));
}

void SourceRegistry::updatePlayhead(const QUrl &url, double seconds, std::optional<double> duration)
{
    const auto source = ofUrl(url);
    if (!source)
        return;
    source->playhead = seconds;
    // A missing, zero or negative duration leaves the known one in place.
    if (duration && *duration > 0)
        source->duration = *duration;
}

void SourceRegistry::confirmPlayback(const QUrl &url)
{
    if (const auto source = ofUrl(url))
        source->playbackConfirmed = true;
}

std::optional<int> SourceRegistry::refusedBeforePlayback(const QUrl &url) const
{
    const auto source = ofUrl(url);
    // Once playback is confirmed this gives nothing even for a stopped source; stoppedStatus()
    // still reports it.
    if (!source || source->playbackConfirmed)
        return std::nullopt;
    return source->status;
}

std::optional<int> SourceRegistry::stoppedStatus(const QUrl &url) const
{
    const auto source = ofUrl(url);
    return source ? source->status : std::nullopt;
}

std::optional<OpenCounts> SourceRegistry::openCounts(const QUrl &url) const
{
    const auto source = ofUrl(url);
    if (!source)
        return std::nullopt;
    return source->diagnostics.counts();
}

std::optional<MetricProps> SourceRegistry::openDiagnostics(const QUrl &url) const
{
    const auto source = ofUrl(url);
    if (!source)
        return std::nullopt;
    const bool fallback = source->transport && source->transport->usingFallback();
    return source->diagnostics.toProps(fallback ? QStringLiteral("webview") : QStringLiteral("native"));
}

} // namespace vx
