#include "gateway/source_registry.h"

#include "protocol/gateway_url.h"

#include <QUrlQuery>

namespace vx {

std::shared_ptr<GatewaySource> SourceRegistry::add(GatewaySourceOptions options)
{
    auto source = std::make_shared<GatewaySource>(std::move(options), _clock);
    _sources.insert(source->id, source);
    return source;
}

std::shared_ptr<GatewaySource> SourceRegistry::ofUrl(const QUrl &url) const
{
    const QStringList segments = urlPathSegments(url);
    return segments.size() >= 4 ? _sources.value(segments.at(1)) : nullptr;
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
