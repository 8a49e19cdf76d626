/*
 * Decides whether playing media is a given video, from the page's list of videos or from the
 * stream's own playlists, and derives an audio id from the video id. The stream check tests the
 * playlist address, then fetches its text: a media playlist is judged at once, while a master is
 * tested for tracks and addresses before a few coroutines, sharing one run state, read its
 * distinct media playlists. One playlist that does not fit makes the answer false, whereas an
 * exception from a fetch is passed on instead of being turned into an answer.
 */
#include "src/web/x_identity.h"

#include "base/await_all.h"
#include "base/json.h"
#include "protocol/gateway_url.h"
#include "src/media/hls_playlist.h"
#include "src/web/page_identity.h"
#include "src/webconfig/site_switches.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include <cmath>
#include <exception>
#include <memory>
#include <set>

namespace vx {

namespace {

constexpr qsizetype kMediaIdDigits = 24;

// Lines split at "\r\n", "\n" or "\r".
QList<QStringView> allLines(const QString &text)
{
    // The pair "\r\n" stands first so that it counts as one break. The returned views point into
    // `text`, which must outlive them.
    static const QRegularExpression lineEnd(QStringLiteral("\r\n|\n|\r"));
    return QStringView(text).split(lineEnd);
}

bool isBound(const std::optional<QUrl> &address, const QString &id)
{
    // A reference that could not be resolved counts as foreign, so it fails the whole playlist.
    if (!address)
        return false;
    const std::optional<QUrl> origin = gatewayOriginOf(*address);
    // An empty optional never equals a QString, so an origin without a video id fails as well.
    return origin && xMediaIdOf(*origin) == id;
}

bool allBound(const QString &text, const QUrl &playlistAddress, const QString &id)
{
    for (const std::optional<QUrl> &address : _referenced(text, playlistAddress)) {
        if (!isBound(address, id))
            return false;
    }
    // A text without references passes here; callers refuse empty playlists themselves, by the
    // segment test or by the count of addresses.
    return true;
}

bool mediaCheck(const HlsMedia &media, const QString &text, const QUrl &address, const QString &id,
                double durationSeconds, double toleranceSeconds)
{
    // A playlist that has not ended may still grow, so its total could not be held against the
    // playing duration.
    if (!media.ended || media.invalid || media.keyMethod != QLatin1String("NONE") || media.segments.empty())
        return false;
    double total = 0;
    for (const HlsSegment &segment : media.segments)
        total += segment.duration;
    // Segments of 6, 6 and 3.5 seconds total 15.5; against a playing duration of 16 they pass with
    // a tolerance of 0.5 and fail with 0.25.
    if (!std::isfinite(total) || !(total > 0) || !_within(durationSeconds, total, toleranceSeconds))
        return false;
    return allBound(text, address, id);
}

// What the two playlist readers of a master share: one cursor and the verdict so far.
struct PlaylistRun {
    PlaylistTextFetch fetchText;
    std::vector<QString> addresses;
    QString id;
    double durationSeconds = 0;
    double toleranceSeconds = 0;
    size_t cursor = 0;
    bool failed = false;
    bool stopped = false; // a fetch threw
};

// The pointer is taken by value so that the coroutine frame holds its own share of the run across
// suspensions.
QCoro::Task<void> playlistReader(std::shared_ptr<PlaylistRun> run)
{
    // The flags stop new fetches only; one already under way in the other reader runs to its end.
    while (!run->failed && !run->stopped && run->cursor < run->addresses.size()) {
        // The cursor moves on before the co_await, so the other reader, running meanwhile on the
        // same thread, takes the next address. There is no lock, so the readers must stay on one
        // thread.
        const QString address = run->addresses[run->cursor++];
        auto fetch = run->fetchText(address);
        QString text;
        try {
            text = co_await std::move(fetch);
        } catch (...) {
            // Keeps the other reader from starting another fetch; the exception itself leaves
            // through this task.
            run->stopped = true;
            throw;
        }
        const std::optional<HlsPlaylist> playlist = parseHlsPlaylist(text, address);
        // Text that does not parse, or an entry that turns out to be another master, leaves this
        // null and fails the run; masters are not followed a second level down.
        const HlsMedia *media = playlist ? std::get_if<HlsMedia>(&*playlist) : nullptr;
        if (!media
            || !mediaCheck(*media, text, QUrl(address), run->id, run->durationSeconds, run->toleranceSeconds))
            run->failed = true;
    }
}

} // namespace

std::optional<QString> xMediaIdOf(const QUrl &address)
{
    // QUrl reports -1 only when no port is written, so an explicit :443 is refused too.
    if (!address.isValid() || address.scheme().toLower() != QLatin1String("https") || !address.userInfo().isEmpty()
        || address.port() != -1)
        return std::nullopt;
    if (address.host().toLower() != builtInSiteDomain("xVideoCdn"))
        return std::nullopt;
    // The slash after the digits is required, so a run of 25 digits fails instead of being cut to
    // 24.
    static const QRegularExpression path(QStringLiteral("^/(?:ext_tw_video|amplify_video)/([0-9]{1,24})/"));
    const QRegularExpressionMatch match = path.match(address.path(QUrl::FullyEncoded));
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1);
}

std::optional<QString> xMediaIdOf(const QString &address)
{
    return xMediaIdOf(QUrl(address));
}

QString xAudioMediaId(const QString &id)
{
    const QByteArray hex
        = QCryptographicHash::hash((QStringLiteral("x:") + id + QStringLiteral(":audio")).toUtf8(),
                                   QCryptographicHash::Sha256)
              .toHex();
    return QString::fromLatin1(hex.left(kMediaIdDigits));
}

bool xFileProven(const nlohmann::json &proof, const QString &id, double durationSeconds, double toleranceSeconds)
{
    if (!proof.is_object())
        return false;
    const auto site = proof.find("site");
    const auto videos = proof.find("videos");
    if (site == proof.end() || *site != "x" || videos == proof.end() || !videos->is_array())
        return false;
    for (const nlohmann::json &video : *videos) {
        // Entries of the wrong shape are passed over rather than failing the proof, since one
        // fitting video is enough.
        if (!video.is_object())
            continue;
        const auto src = video.find("src");
        const auto seconds = video.find("seconds");
        if (src == video.end() || seconds == video.end() || !seconds->is_number())
            continue;
        // A non-text "src" is read as its text, which never names a CDN address.
        const QString address = src->is_string() ? fromStd(src->get_ref<const std::string &>())
                                                 : QString::fromUtf8(toJsonBytes(*src));
        const double declared = seconds->get<double>();
        // The test for a positive figure is needed because _within checks only the playing
        // duration: 1.5 seconds against a declared 0 would pass a tolerance of 2.
        if (xMediaIdOf(address) == id && declared > 0 && _within(durationSeconds, declared, toleranceSeconds))
            return true;
    }
    return false;
}

bool hlsDeclaresSeveralTracks(const QString &text)
{
    // In HLS the entries of one group are alternatives to choose between, while separate groups
    // may carry the same track in other qualities. So groups "a" and "b", both "en", count as one
    // track, but "a" listed twice counts as several. A missing language or group id is treated as
    // the empty text and compared like any other.
    std::set<QString> languages;
    std::set<QString> groups;
    for (const QStringView line : allLines(text)) {
        if (!line.startsWith(QLatin1String("#EXT-X-MEDIA:")))
            continue;
        // 13 is the length of "#EXT-X-MEDIA:", so only the attribute list is parsed.
        const auto attributes = hlsAttributes(line.mid(13));
        const auto type = attributes.find(QStringLiteral("TYPE"));
        if (type == attributes.end() || type->second != QLatin1String("AUDIO"))
            continue;
        const auto language = attributes.find(QStringLiteral("LANGUAGE"));
        languages.insert(language == attributes.end() ? QString() : language->second.toLower());
        const auto group = attributes.find(QStringLiteral("GROUP-ID"));
        if (!groups.insert(group == attributes.end() ? QString() : group->second).second)
            return true;
    }
    return languages.size() > 1;
}

std::vector<std::optional<QUrl>> _referenced(const QString &text, const QUrl &playlistAddress)
{
    std::vector<std::optional<QUrl>> out;
    auto resolve = [&](QStringView reference) -> std::optional<QUrl> {
        const QUrl relative(reference.toString());
        // An unresolvable reference stays in the result as an empty entry, so that allBound
        // refuses the text instead of overlooking the line.
        if (!relative.isValid() || !playlistAddress.isValid())
            return std::nullopt;
        const QUrl resolved = playlistAddress.resolved(relative);
        if (!resolved.isValid())
            return std::nullopt;
        return resolved;
    };
    for (const QStringView raw : allLines(text)) {
        const QStringView line = raw.trimmed();
        if (line.isEmpty())
            continue;
        if (!line.startsWith(u'#')) {
            out.push_back(resolve(line));
            continue;
        }
        const qsizetype uri = line.indexOf(QLatin1String("URI=\""));
        if (uri < 0)
            continue;
        // Skips the five characters of URI=" so that the reference runs from here to the closing
        // quote.
        const qsizetype start = uri + 5;
        const qsizetype close = line.indexOf(u'"', start);
        if (close < 0)
            continue;
        out.push_back(resolve(line.mid(start, close - start)));
    }
    return out;
}

QCoro::Task<bool> xHlsProven(QString playlistAddress, PlaylistAddressNotice onAudioPathCandidate,
                             PlaylistAddressNotice onMediaPlaylist, PlaylistTextFetch fetchText, QString id,
                             double durationSeconds, double toleranceSeconds)
{
    const std::optional<QUrl> origin = gatewayOriginOf(playlistAddress);
    // Checked before the first fetch, so an address that belongs to another video causes no
    // request.
    if (!origin || xMediaIdOf(*origin) != id)
        co_return false;
    auto fetch = fetchText(playlistAddress);
    const QString text = co_await std::move(fetch);
    const std::optional<HlsPlaylist> playlist = parseHlsPlaylist(text, playlistAddress);
    if (!playlist)
        co_return false;

    if (const auto *media = std::get_if<HlsMedia>(&*playlist)) {
        if (!mediaCheck(*media, text, QUrl(playlistAddress), id, durationSeconds, toleranceSeconds))
            co_return false;
        if (onMediaPlaylist)
            onMediaPlaylist(playlistAddress);
        co_return true;
    }

    const HlsMaster &master = std::get<HlsMaster>(*playlist);
    // Both tests need only the master's own text, so an unfit master is refused before any of its
    // media playlists is fetched.
    if (hlsDeclaresSeveralTracks(text) || !allBound(text, QUrl(playlistAddress), id))
        co_return false;
    auto run = std::make_shared<PlaylistRun>();
    // Variants and audio entries may name the same playlist; each address is fetched once and
    // counts once toward the limit.
    auto addDistinct = [&](const QString &address) {
        if (std::find(run->addresses.begin(), run->addresses.end(), address) == run->addresses.end())
            run->addresses.push_back(address);
    };
    for (const HlsVariant &variant : master.variants)
        addDistinct(variant.uri);
    for (const HlsAudio &audio : master.audios) {
        // In HLS an audio entry without an address means the sound is inside the variant's own
        // stream, which is already listed.
        if (audio.uri)
            addDistinct(*audio.uri);
    }
    // An empty list has to be refused here: the readers would find nothing to do, `failed` would
    // stay false and the answer would be true.
    if (run->addresses.empty() || run->addresses.size() > size_t(kXMaxCheckedPlaylists))
        co_return false;
    const std::optional<QString> preferred = chooseHlsMediaUrl(master);
    // Told before the media playlists are read, so the receiver must treat it as unproven;
    // onMediaPlaylist follows only once they have all passed.
    if (preferred && onAudioPathCandidate)
        onAudioPathCandidate(*preferred);

    // The run must be complete before the first reader is made, because a QCoro task starts
    // running as soon as it is called.
    run->fetchText = fetchText;
    run->id = id;
    run->durationSeconds = durationSeconds;
    run->toleranceSeconds = toleranceSeconds;
    std::vector<QCoro::Task<void>> readers;
    for (int i = 0; i < kXPlaylistReaders; ++i)
        readers.push_back(playlistReader(run));
    QCoro::Task<void> reading = awaitAll(std::move(readers));
    co_await std::move(reading);
    if (run->failed)
        co_return false;
    if (preferred && onMediaPlaylist)
        onMediaPlaylist(*preferred);
    co_return true;
}

} // namespace vx
