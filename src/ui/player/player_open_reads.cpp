/*
 * Collects what can be learned of a local file, one awaited read after another, and hands back
 * partial results instead of failing as a whole. The caption read catches the errors of its two
 * sources separately, so one can fail and the other still count. The fact read appends to a single
 * list and returns it as it stands when the caller's check ends the work. The wait for the
 * player's track list is the exception: its timeout reaches the caller.
 */
#include "src/ui/player/player_open_reads.h"

#include "base/error_type_name.h"
#include "player/player_metadata.h"
#include "src/media/local_media.h"
#include "src/media/mp4_text_tracks.h"
#include "src/media/sidecar.h"
#include "src/media/track_media_id.h"
#include "src/telemetry/telemetry_context.h"

#include <cmath>

namespace vx {

// The arguments are taken by value because the coroutine's frame must own them across its waits; a
// reference to a caller's temporary would dangle after the first suspension.
QCoro::Task<LocalTrackReads> readLocalTrackMaterial(QString path, QString mediaId,
                                                    std::optional<QString> declaredLanguage, double duration,
                                                    std::function<bool()> alive)
{
    LocalTrackReads reads;
    try {
        reads.tracks = co_await readLocalTextTracks(path);
        if (const auto track = preferredEmbeddedTrack(reads.tracks, declaredLanguage)) {
            TrackMaterial material;
            material.id = trackMediaId(mediaId, track->id);
            material.srcLang = normalizeTrackLanguage(track->language);
            material.label = track->name.value_or(QString());
            material.kind = QString::fromLatin1(kLocalTrackKind);
            material.cues = checkedTrackCues(track->cues, duration);
            // Assigned only once complete: if building the cues throws, the track list is kept,
            // this stays empty and the failure is noted.
            reads.embedded = std::move(material);
        }
    } catch (...) {
        reads.failures.push_back(errorTypeName(std::current_exception()));
    }
    if (!alive())
        co_return reads;
    try {
        reads.sidecar = co_await discoverSidecar(path, mediaId, declaredLanguage, duration);
    } catch (...) {
        reads.failures.push_back(errorTypeName(std::current_exception()));
    }
    co_return reads;
}

QCoro::Task<std::optional<PlayerTracks>> readPlayerTracks(Player *player, std::chrono::milliseconds wait)
{
    std::function<bool(const PlayerTracks &)> known = [](const PlayerTracks &t) { return playerTracksKnown(t); };
    // Named first: g++ 12 destroys temporaries made inside an awaited expression twice.
    QCoro::Task<std::optional<PlayerTracks>> reading
        = readPlayerMetadata<PlayerTracks>(playerTracksStream(player), std::move(known), {}, wait);
    co_return co_await std::move(reading);
}

QCoro::Task<MetricProps> localFileFacts(QPointer<PlayerFacade> player, QString path, double duration,
                                        std::function<bool()> alive)
{
    MetricProps facts;
    const std::optional<int64_t> size = co_await localSourceSize(path);
    if (!alive())
        co_return facts;
    // Rounded up to whole MiB: 1 byte gives 1, 1048576 bytes give 1, 1048577 give 2, and an empty
    // file gives 0.
    if (size)
        facts.append({QStringLiteral("sizeMiB"), qlonglong((*size + 1048575) / 1048576)});
    facts.append({QStringLiteral("durationSec"), qlonglong(std::llround(duration))});

    // A read that fails counts as the empty text.
    const auto read = [](QPointer<PlayerFacade> facade, PlayerReading reading) -> QCoro::Task<QString> {
        // Checked at each read, because the facade can go during an earlier wait. The lambda
        // captures nothing, so its coroutine depends only on its own parameters.
        if (!facade || !facade->live())
            co_return QString();
        try {
            co_return co_await facade->read(reading);
        } catch (...) {
            co_return QString();
        }
    };
    const struct {
        const char *key;
        PlayerReading selector, codec;
        QString (*map)(const QString &);
    } rows[] = {{"videoCodec", PlayerReading::videoSelection, PlayerReading::videoFormat, &videoCodecOf},
                {"audioCodec", PlayerReading::audioSelection, PlayerReading::audioCodecName, &audioCodecOf}};
    for (const auto &row : rows) {
        QCoro::Task<QString> selectorRead = read(player, row.selector);
        const QString selector = co_await std::move(selectorRead);
        if (!alive())
            co_return facts;
        // A failed selector read comes back empty, which is not "no", so the codec is still asked
        // for.
        if (selector == QLatin1String("no")) {
            facts.append({QString::fromLatin1(row.key), QStringLiteral("none")});
            continue;
        }
        QCoro::Task<QString> codecRead = read(player, row.codec);
        const QString codec = co_await std::move(codecRead);
        if (!alive())
            co_return facts;
        if (!codec.isEmpty())
            facts.append({QString::fromLatin1(row.key), row.map(codec)});
    }
    co_return facts;
}

} // namespace vx
