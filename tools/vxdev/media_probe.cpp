/*
 * Learns a local file's duration, media id and optional text track by running a player without
 * picture or sound and by reading the file's bytes. probeMedia drives the rest in a fixed order:
 * probeDuration, then mediaIdOf, then trackMaterialOf, which needs the results of the first two.
 * The work is asynchronous underneath, but runBlocking holds the caller until each task ends.
 * Expected failures come back as a message in an optional, where an empty optional means success.
 * fileAndService checks the options before such a probe, and startEvent reports its result.
 */
#include "tools/vxdev/media_probe.h"

#include "base/run_blocking.h"
#include "player/player.h"
#include "player/player_metadata.h"
#include "src/media/byte_range_source.h"
#include "src/media/media_format_error.h"
#include "src/media/media_identity.h"
#include "src/media/mp4_text_tracks.h"
#include "src/media/track_media_id.h"

#include <QFileInfo>

#include <cmath>
#include <exception>
#include <memory>

namespace vx::dev {

namespace {

// Wraps the load in a task of bool, the type the load callback must return. A failed load shows as
// an exception, not as false. The file name is taken by value so that the coroutine frame owns its
// copy while suspended.
QCoro::Task<bool> loadInto(Player *player, QString file)
{
    co_await player->loadFileAsync(file);
    co_return true;
}

} // namespace

QCoro::Task<std::optional<double>> probeDuration(QString file)
{
    auto player = std::make_unique<Player>();
    PlayerConfig config;
    config.title = QStringLiteral("vx-probe");
    player->configure(config);
    // With no video track, a null audio output and a paused start, opening the file neither shows
    // nor plays anything.
    player->setOption(QStringLiteral("vid"), QStringLiteral("no"));
    player->setOption(QStringLiteral("ao"), QStringLiteral("null"));
    player->setOption(QStringLiteral("pause"), QStringLiteral("yes"));
    player->initialize();
    Player *raw = player.get();
    std::optional<double> duration;
    // C++ does not allow co_await inside a catch handler, so the exception is parked here and
    // rethrown once the player has been disposed of.
    std::exception_ptr error;
    // Named before the co_await: g++ 12 destroys closures made inside an awaited expression twice.
    std::function<bool(const double &)> positive = [](const double &d) { return d > 0; };
    // This closure is not a coroutine itself: it passes its captures as arguments to loadInto,
    // whose frame then holds them, so the running task does not depend on the closure's captures.
    std::function<QCoro::Task<bool>()> load = [raw, file] { return loadInto(raw, file); };
    try {
        QCoro::Task<std::optional<double>> reading
            = readPlayerMetadata<double>(playerDurationStream(raw), positive, load, std::chrono::seconds(30));
        duration = co_await std::move(reading);
    } catch (...) {
        error = std::current_exception();
    }
    // Awaited on success and failure alike, while the unique_ptr still owns the player that raw
    // points to.
    co_await player->dispose();
    if (error)
        std::rethrow_exception(error);
    co_return duration;
}

QString mediaIdOf(const QString &file)
{
    // The coroutine gets a reference to the source, so the source must stay alive until
    // runBlocking returns; close it only after that.
    auto source = FileByteRangeSource::open(file);
    const MediaIdentity identity = runBlocking(computeMediaIdentity(*source));
    source->close();
    return identity.id;
}

// The embedded text track `id` of the file as track material, checked against the duration.
TrackMaterial trackMaterialOf(const QString &file, int id, const QString &mediaId, double duration)
{
    // The first track with a matching id wins. An empty list, or one without that id, falls
    // through to the throw below, which probeMedia turns into its message.
    for (EmbeddedTextTrack &track : runBlocking(readLocalTextTracks(file))) {
        if (track.id != id)
            continue;
        TrackMaterial material;
        material.id = trackMediaId(mediaId, id);
        material.srcLang = normalizeTrackLanguage(track.language);
        material.label = track.name.value_or(QString());
        material.kind = QString::fromLatin1(kLocalTrackKind);
        // The cues are checked against the duration, so the caller must know a usable duration
        // before asking for a track.
        material.cues = checkedTrackCues(track.cues, duration);
        return material;
    }
    throw MediaFormatError(QStringLiteral("track_unavailable"));
}

std::optional<QString> probeMedia(const QString &file, const QCommandLineParser &parser, ProbedMedia &out)
{
    // An absent option and an empty value stay distinct: without --track this is nullopt and no
    // track is read, while an empty text reaches toInt below and is refused.
    const std::optional<QString> trackText = parser.isSet(QStringLiteral("track"))
        ? std::optional<QString>(parser.value(QStringLiteral("track")))
        : std::nullopt;
    try {
        const std::optional<double> duration = runBlocking(probeDuration(file));
        // The finiteness test is needed beside the comparison: NaN <= 0 is false, so NaN would
        // otherwise pass as a duration.
        if (!duration || !std::isfinite(*duration) || *duration <= 0)
            return QStringLiteral("the player reported no duration");
        out.duration = *duration;
        out.mediaId = mediaIdOf(file);
        if (trackText) {
            bool ok = false;
            const int id = trackText->toInt(&ok);
            // "3" gives track 3, while "0", "-1" and "x" are refused. By now out already holds the
            // duration and media id, so callers should use it only when nullopt is returned.
            if (!ok || id < 1)
                return QStringLiteral("--track must be a track id of 1 or more");
            out.material = trackMaterialOf(file, id, out.mediaId, out.duration);
            // The order matters: the track's id is derived from the file's own media id, and only
            // then does it take that id's place in out.
            out.mediaId = out.material->id;
        }
    } catch (const MediaFormatError &error) {
        return error.code();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
    return std::nullopt;
}

nlohmann::ordered_json startEvent(const QString &file, const ProbedMedia &probed)
{
    // A braced list of pairs that start with a string becomes a JSON object, and ordered_json
    // keeps the keys in the order written here.
    return {{"event", "start"},
            {"file", file.toStdString()},
            {"duration", probed.duration},
            {"mediaId", probed.mediaId.toStdString()},
            {"track", probed.material.has_value()}};
}

std::optional<QString> fileAndService(const QCommandLineParser &parser, QString &file, QUrl &service)
{
    file = QFileInfo(parser.value(QStringLiteral("file"))).absoluteFilePath();
    // A directory is refused as well as a missing path. Both output parameters may already be
    // changed when a message is returned.
    if (!parser.isSet(QStringLiteral("file")) || !QFileInfo(file).isFile())
        return QStringLiteral("--file must name an existing file");
    service = QUrl(parser.value(QStringLiteral("service")));
    // The scheme test catches addresses typed without one: "localhost:8080" parses with
    // "localhost" as its scheme and is refused.
    if (!service.isValid() || (service.scheme() != QLatin1String("http") && service.scheme() != QLatin1String("https")))
        return QStringLiteral("--service must be an http or https address");
    return std::nullopt;
}

} // namespace vx::dev
