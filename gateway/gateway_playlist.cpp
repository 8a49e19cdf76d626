// Playlist serving: the upstream playlist through the cache, its segment timeline learned, and
// a rewritten copy answered.
#include "gateway/media_gateway.h"
#include "gateway/playlist_rewrite.h"
#include "src/media/hls_playlist.h"

#include <QUrlQuery>

namespace vx {

// Each check throws before the timeline is learned and before the exchange is answered, so a
// refused playlist teaches the source nothing and the client gets no partial answer.
QCoro::Task<void> MediaGateway::_servePlaylist(Exchange exchange, std::shared_ptr<GatewaySource> source, QUrl target)
{
    auto self = shared_from_this();
    const auto fetched = _fetchWhole(source, target, kHlsPlaylistLimit);
    const QByteArray bytes = co_await fetched;
    // The playlist reader's limits: no stream we can identify needs more, and a playlist is
    // parsed on the thread that serves every other request.
    if (bytes.size() > kHlsPlaylistLimit)
        throw UpstreamException(QStringLiteral("playlist too large"), 502);
    // Malformed sequences become replacement characters: a stray byte does not lose the playlist.
    const QString text = QString::fromUtf8(bytes);
    QStringView lead(text);
    while (!lead.isEmpty() && lead.front().isSpace())
        lead = lead.mid(1);
    if (!lead.startsWith(QLatin1String("#EXTM3U")))
        throw UpstreamException(QStringLiteral("not a playlist"), 502);
    const QStringList lines = splitPlaylistLines(text);

    // Each segment's address with the second it begins at, which is the sum of the durations
    // before it: durations of 6, 6 and 4 give 0, 6 and 12. Variant addresses in a master playlist
    // follow no #EXTINF line and so add nothing.
    std::vector<std::pair<QString, double>> timeline;
    double sum = 0;
    std::optional<double> pending;
    for (const QString &raw : lines) {
        const QString t = raw.trimmed();
        if (t.startsWith(QLatin1String("#EXTINF:"))) {
            const QString value = t.mid(8).section(QLatin1Char(','), 0, 0).trimmed();
            bool ok = false;
            const double seconds = value.toDouble(&ok);
            // A duration that does not parse also clears an earlier one, so the address after it
            // is left out and the sum stays where it was.
            pending = ok ? std::optional<double>(seconds) : std::nullopt;
            continue;
        }
        if (t.isEmpty() || t.startsWith(QLatin1Char('#')) || !pending)
            continue;
        if (timeline.size() >= size_t(kHlsMaxSegments))
            throw UpstreamException(QStringLiteral("playlist too long"), 502);
        // Resolved against the playlist's own address and fully encoded, the same form in which
        // that address is handed to learnTimeline below.
        timeline.emplace_back(target.resolved(QUrl(t, QUrl::TolerantMode)).toString(QUrl::FullyEncoded), sum);
        sum += *pending;
        pending.reset();
    }
    source->learnTimeline(target.toString(QUrl::FullyEncoded), timeline);

    const QUrlQuery asked(QString::fromUtf8(exchange->request().query));
    const bool extract = asked.queryItemValue(QStringLiteral("client")) == QLatin1String("extract");
    const bool highest = asked.queryItemValue(QStringLiteral("variant")) == QLatin1String("highest");
    const bool subtitles = asked.queryItemValue(QStringLiteral("subtitles")) == QLatin1String("1");
    // Only these two choices travel on in the rewritten addresses, so a nested playlist is picked
    // by the same rule; the subtitles choice shapes this answer alone.
    QUrlQuery passed;
    if (extract)
        passed.addQueryItem(QStringLiteral("client"), QStringLiteral("extract"));
    if (highest)
        passed.addQueryItem(QStringLiteral("variant"), QStringLiteral("highest"));
    const QString query = passed.toString(QUrl::FullyEncoded);
    // client=extract alone picks the lowest variant; adding variant=highest, or asking without
    // client=extract, picks the highest.
    const HlsVariantPick pick = extract && !highest ? HlsVariantPick::lowest : HlsVariantPick::highest;

    const PlaylistRewriter::Map map = [this, source, query](const QUrl &address, const std::optional<QString> &role) {
        return _localUrl(source, address, gatewayKindOf(address, true, role), query).toString(QUrl::FullyEncoded);
    };
    const QByteArray body = PlaylistRewriter::rewritePlaylist(text, target, map, subtitles, pick).toUtf8();
    exchange->respond(200, {{"Content-Type", "application/vnd.apple.mpegurl"}}, body);
    if (exchange->request().method == "GET")
        source->diagnostics.servedBytes += body.size();
}

} // namespace vx
