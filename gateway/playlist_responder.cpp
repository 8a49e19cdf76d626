/*
 * Serves a playlist through the gateway: it fetches the upstream text through the cache, checks
 * it, records where each segment starts, and rewrites its addresses into local ones. serve()
 * drives this, with learnTimeline() feeding the source and gatewayKindOf() naming the kind of each
 * local address. Every check that can reject the playlist runs before the response is sent, so a
 * bad one surfaces as an exception and not as a half-made answer.
 */
#include "gateway/playlist_responder.h"

#include "gateway/playlist_rewrite.h"
#include "src/media/hls_playlist.h"

#include <QUrlQuery>

#include <cmath>

namespace vx {

// An explicit role wins over the path. Otherwise only the path counts, not the query, and case is
// ignored: inside a playlist "/a/S1.M4S" gives "seg.m4s", while "/v1.2/chunk" has no dot in its
// last part and falls back to "seg.ts".
QString gatewayKindOf(const QUrl &target, bool inPlaylist, const std::optional<QString> &role)
{
    if (role)
        return *role;
    const QString path = target.path().toLower();
    if (path.endsWith(QLatin1String(".m3u8")))
        return QStringLiteral("index.m3u8");
    if (!inPlaylist)
        return QStringLiteral("media");
    const QString last = path.section(QLatin1Char('/'), -1);
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    static const QStringList known{QStringLiteral("ts"),  QStringLiteral("m4s"),   QStringLiteral("aac"),
                                   QStringLiteral("m4a"), QStringLiteral("mp4"),   QStringLiteral("mp3"),
                                   QStringLiteral("vtt"), QStringLiteral("webvtt")};
    const QString extension = dot < 0 ? QString() : last.mid(dot + 1);
    return QStringLiteral("seg.") + (known.contains(extension) ? extension : QStringLiteral("ts"));
}

PlaylistResponder::PlaylistResponder(std::shared_ptr<GatewayContext> context, std::shared_ptr<GatewayCache> cache,
                                     std::shared_ptr<UpstreamFetcher> fetcher, LocalUrl localUrl)
    : _context(std::move(context)), _cache(std::move(cache)), _fetcher(std::move(fetcher)), _localUrl(std::move(localUrl))
{}

// Pairs each segment's absolute address with its start in seconds, the sum of the durations before
// it: 6 and 4.5 followed by a third segment give starts 0, 6 and 10.5. Addresses with no usable
// duration are skipped and add no time.
void PlaylistResponder::learnTimeline(GatewaySource &source, const QUrl &target, const QStringList &lines)
{
    std::vector<std::pair<QString, double>> timeline;
    double sum = 0;
    // The duration the last "#EXTINF" gave, for the address that follows it.
    double pending = 0;
    bool hasPending = false;
    for (const QString &raw : lines) {
        const QString t = raw.trimmed();
        if (t.startsWith(QLatin1String("#EXTINF:"))) {
            const QString value = t.mid(8).section(QLatin1Char(','), 0, 0).trimmed();
            bool ok = false;
            pending = value.toDouble(&ok);
            // "inf" and "nan" read as numbers, yet no segment plays that long: no number either.
            hasPending = ok && std::isfinite(pending);
            continue;
        }
        // Other tags between the duration and its address are passed over without clearing
        // `hasPending`, so the duration still reaches its segment.
        if (t.isEmpty() || t.startsWith(QLatin1Char('#')) || !hasPending)
            continue;
        // Checked before adding, so exactly `kHlsMaxSegments` entries are accepted and the next
        // one throws.
        if (timeline.size() >= size_t(kHlsMaxSegments))
            throw UpstreamException(QStringLiteral("playlist too long"), 502);
        timeline.emplace_back(target.resolved(QUrl(t, QUrl::TolerantMode)).toString(QUrl::FullyEncoded), sum);
        sum += pending;
        hasPending = false;
    }
    source.learnTimeline(target.toString(QUrl::FullyEncoded), timeline);
}

QCoro::Task<void> PlaylistResponder::serve(Exchange exchange, std::shared_ptr<GatewaySource> source, QUrl target)
{
    // Keeps the responder alive across the suspension below, after which its members are used
    // again.
    auto self = shared_from_this();
    // The fetch holds its own shares of the fetcher and source and does not touch this responder.
    GatewayCache::Fetch fetch = [fetcher = _fetcher, source, target](std::shared_ptr<FetchReaders> readers) {
        return fetcher->fetchWhole(source, target, kHlsPlaylistLimit, false, std::move(readers));
    };
    const auto fetched
        = _cache->cached(GatewayCache::wholeKey(*source, target), std::move(fetch), false, clientPresent(exchange));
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
    learnTimeline(*source, target, splitPlaylistLines(text));

    const QUrlQuery asked(QString::fromUtf8(exchange->request().query));
    const bool extract = asked.queryItemValue(QStringLiteral("client")) == QLatin1String("extract");
    const bool highest = asked.queryItemValue(QStringLiteral("variant")) == QLatin1String("highest");
    const bool subtitles = asked.queryItemValue(QStringLiteral("subtitles")) == QLatin1String("1");
    // Only these two choices are carried into the rewritten addresses, so that requests for nested
    // playlists repeat them. "client=extract&subtitles=1" passes on just "client=extract";
    // `subtitles` affects this rewrite alone.
    QUrlQuery passed;
    if (extract)
        passed.addQueryItem(QStringLiteral("client"), QStringLiteral("extract"));
    if (highest)
        passed.addQueryItem(QStringLiteral("variant"), QStringLiteral("highest"));
    const QString query = passed.toString(QUrl::FullyEncoded);
    // An extracting client gets the lowest variant unless it asked for the highest; everyone else
    // gets the highest.
    const HlsVariantPick pick = extract && !highest ? HlsVariantPick::lowest : HlsVariantPick::highest;

    // Passing `true` marks the address as found in a playlist, so one without a role or a playlist
    // extension becomes a "seg." kind, never "media".
    const PlaylistRewriter::Map map = [this, source, query](const QUrl &address, const std::optional<QString> &role) {
        return _localUrl(source, address, gatewayKindOf(address, true, role), query).toString(QUrl::FullyEncoded);
    };
    const QByteArray body = PlaylistRewriter::rewritePlaylist(text, target, map, subtitles, pick).toUtf8();
    exchange->respond(200, {{"Content-Type", "application/vnd.apple.mpegurl"}}, body);
    // Counts the rewritten body, not the upstream bytes, and only for GET: a HEAD request must not
    // move the source's stage to `served`.
    if (exchange->request().method == "GET")
        source->diagnostics.servedBytes += body.size();
    _context->chargeHeld();
}

} // namespace vx
