/*
 * Wraps a Player in typed reads, typed change signals and awaitable commands, so that callers need
 * no libmpv names or QVariant handling. Reads such as position() and tracks() answer from the last
 * value the Player holds, without asking the core, and they stay unknown or false until
 * observeAll() has made the core report. The commands, screenshot() and read() go through
 * liveOrThrow() first and then wait for the core's reply. Changes take the other way:
 * Player::propertyChanged enters onProperty(), which converts the value and emits the matching
 * signal.
 */
#include "player/player_facade.h"

#include <array>
#include <cmath>
#include <utility>

namespace vx {

namespace {

// Ties a reading's id to the property name that read() asks the core for.
struct ReadingSpec {
    PlayerReading id;
    const char *name;
};

// These are fetched on demand by read() rather than observed. An id without a row here gets an
// empty name from readingName(), so a new PlayerReading needs a row, and the array's size must
// grow with it.
constexpr std::array<ReadingSpec, 8> kReadings{{
    {PlayerReading::videoSelection, "vid"},
    {PlayerReading::audioSelection, "aid"},
    {PlayerReading::videoFormat, "video-format"},
    {PlayerReading::audioCodecName, "audio-codec-name"},
    {PlayerReading::hardwareDecoder, "hwdec-current"},
    {PlayerReading::idle, "idle-active"},
    {PlayerReading::currentVideoTrackId, "current-tracks/video/id"},
    {PlayerReading::currentAudioTrackId, "current-tracks/audio/id"},
}};

// What the screens observe: everything the typed reads report.
constexpr std::array<PlayerProperty, 13> kObserved{
    PlayerProperty::timePos,        PlayerProperty::duration,    PlayerProperty::eofReached,
    PlayerProperty::pause,          PlayerProperty::idleActive,  PlayerProperty::trackList,
    PlayerProperty::pausedForCache, PlayerProperty::videoWidth,  PlayerProperty::speed,
    PlayerProperty::volume,         PlayerProperty::videoHeight, PlayerProperty::audioSampleRate,
    PlayerProperty::cacheDuration,
};

// Turns an unset, infinite or NaN value into "unknown", so callers never do arithmetic on it.
std::optional<double> finiteOf(const QVariant &value)
{
    if (!value.isValid())
        return std::nullopt;
    const double number = value.toDouble();
    return std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
}

// Zero and negative numbers count as unknown as well as an invalid value: a width of 1920 comes
// back as 1920, a width of 0 as none.
std::optional<int> positiveIntOf(const QVariant &value)
{
    if (!value.isValid() || value.toLongLong() <= 0)
        return std::nullopt;
    return int(value.toLongLong());
}

PlayerTrack::Kind kindOf(const QString &type)
{
    if (type == QLatin1String("video"))
        return PlayerTrack::Kind::video;
    if (type == QLatin1String("audio"))
        return PlayerTrack::Kind::audio;
    if (type == QLatin1String("sub"))
        return PlayerTrack::Kind::subtitle;
    // A type not known here still yields a track in the list, marked as other, instead of being
    // dropped.
    return PlayerTrack::Kind::other;
}

} // namespace

// Builds the typed list from the observed track list, keeping its order. Entries that are not maps
// are skipped, and a key missing from a map leaves that field empty or false.
std::vector<PlayerTrack> playerTracksOf(const QVariant &trackList)
{
    std::vector<PlayerTrack> tracks;
    // Anything but a list of maps (a text would convert to a list of itself) holds no tracks.
    if (trackList.typeId() != QMetaType::QVariantList)
        return tracks;
    for (const QVariant &entry : trackList.toList()) {
        if (entry.typeId() != QMetaType::QVariantMap)
            continue;
        const QVariantMap map = entry.toMap();
        PlayerTrack track;
        track.kind = kindOf(map.value(QStringLiteral("type")).toString());
        // A numeric id becomes text here, 2 turning into "2", which is the form setAudioTrack()
        // takes.
        track.id = map.value(QStringLiteral("id")).toString();
        track.title = map.value(QStringLiteral("title")).toString();
        track.language = map.value(QStringLiteral("lang")).toString();
        track.codec = map.value(QStringLiteral("codec")).toString();
        track.selected = map.value(QStringLiteral("selected")).toBool();
        track.albumArt = map.value(QStringLiteral("albumart")).toBool();
        tracks.push_back(std::move(track));
    }
    return tracks;
}

// A null player is accepted: nothing is connected, and the reads then answer unknown, false or an
// empty list. Connecting here, ahead of observeAll(), lets the initial values reach onProperty()
// too.
PlayerFacade::PlayerFacade(Player *player, QObject *parent) : QObject(parent), _player(player)
{
    if (!player)
        return;
    connect(player, &Player::propertyChanged, this, &PlayerFacade::onProperty);
    connect(player, &Player::logMessage, this, &PlayerFacade::logLine);
    connect(player, &Player::fileStarted, this, &PlayerFacade::fileStarted);
    // Only an end caused by an error is passed on, with libmpv's code; a file that ends normally
    // raises no signal here.
    connect(player, &Player::fileEnded, this, [this](const PlayerEndFile &end) {
        if (end.failed)
            Q_EMIT fileFailed(end.error);
    });
}

// May be called again without harm, since observing a property twice changes nothing.
void PlayerFacade::observeAll()
{
    if (!_player)
        return;
    for (PlayerProperty property : kObserved)
        _player->observe(property);
}

const char *PlayerFacade::readingName(PlayerReading reading)
{
    for (const auto &spec : kReadings) {
        if (spec.id == reading)
            return spec.name;
    }
    return "";
}

QVariant PlayerFacade::last(PlayerProperty property) const
{
    return _player ? _player->lastValue(property) : QVariant();
}

// The gate for whatever needs the core. In the coroutines below its exception is stored in the
// task and reaches the caller at the co_await, not at the call itself.
Player &PlayerFacade::liveOrThrow(const char *operation) const
{
    if (!live())
        throw PlayerDisposed(QString::fromLatin1(operation));
    return *_player;
}

// The stored value is not throttled, so this can be ahead of the last positionChanged.
std::optional<double> PlayerFacade::position() const
{
    return finiteOf(last(PlayerProperty::timePos));
}

std::optional<double> PlayerFacade::duration() const
{
    return finiteOf(last(PlayerProperty::duration));
}

// An unknown value converts to false, so before the first report this says "not paused"; the other
// bool reads behave alike.
bool PlayerFacade::paused() const
{
    return last(PlayerProperty::pause).toBool();
}

bool PlayerFacade::idle() const
{
    return last(PlayerProperty::idleActive).toBool();
}

bool PlayerFacade::endReached() const
{
    return last(PlayerProperty::eofReached).toBool();
}

bool PlayerFacade::waitingForCache() const
{
    return last(PlayerProperty::pausedForCache).toBool();
}

std::optional<double> PlayerFacade::speed() const
{
    return finiteOf(last(PlayerProperty::speed));
}

std::optional<double> PlayerFacade::volume() const
{
    return finiteOf(last(PlayerProperty::volume));
}

std::optional<int> PlayerFacade::videoWidth() const
{
    return positiveIntOf(last(PlayerProperty::videoWidth));
}

std::optional<int> PlayerFacade::videoHeight() const
{
    return positiveIntOf(last(PlayerProperty::videoHeight));
}

std::optional<int> PlayerFacade::audioSampleRate() const
{
    return positiveIntOf(last(PlayerProperty::audioSampleRate));
}

std::optional<double> PlayerFacade::bufferedSeconds() const
{
    return finiteOf(last(PlayerProperty::cacheDuration));
}

std::vector<PlayerTrack> PlayerFacade::tracks() const
{
    return playerTracksOf(last(PlayerProperty::trackList));
}

PlayerTracks PlayerFacade::trackIds() const
{
    return playerTracksFrom(last(PlayerProperty::trackList));
}

bool PlayerFacade::playing() const
{
    // The time position must be known because the three flags also read false before anything was
    // reported. Waiting for the cache is not considered, so a buffering file still counts as
    // playing.
    return _player && !paused() && !idle() && !endReached() && last(PlayerProperty::timePos).isValid();
}

QCoro::Task<void> PlayerFacade::setPaused(bool paused)
{
    Player &player = liveOrThrow("pause");
    co_await player.setPropertyAsync(QStringLiteral("pause"), paused ? QStringLiteral("yes") : QStringLiteral("no"));
}

QCoro::Task<void> PlayerFacade::setSpeed(double rate)
{
    Player &player = liveOrThrow("speed");
    co_await player.setPropertyAsync(QStringLiteral("speed"), QVariant(rate));
}

QCoro::Task<void> PlayerFacade::setVolume(double volume)
{
    Player &player = liveOrThrow("volume");
    co_await player.setPropertyAsync(QStringLiteral("volume"), QVariant(volume));
}

// The id is taken by value so that the coroutine owns it while it waits for the reply.
QCoro::Task<void> PlayerFacade::setAudioTrack(QString id)
{
    Player &player = liveOrThrow("aid");
    co_await player.setPropertyAsync(QStringLiteral("aid"), id);
}

QCoro::Task<void> PlayerFacade::turnOffVideo()
{
    Player &player = liveOrThrow("vid");
    co_await player.setPropertyAsync(QStringLiteral("vid"), QStringLiteral("no"));
}

QCoro::Task<void> PlayerFacade::setFit(PlayerFit fit)
{
    // The picture is drawn by the player: contain keeps the aspect with bars, cover crops to fill
    // (pan and scan all the way), fill stretches.
    Player &player = liveOrThrow("fit");
    // The player can be destroyed while the first write is awaited, and the plain reference would
    // then dangle. The guard turns null in that case and is tested before the second write.
    QPointer<Player> guard(&player);
    co_await player.setPropertyAsync(QStringLiteral("keepaspect"),
                                     fit == PlayerFit::fill ? QStringLiteral("no") : QStringLiteral("yes"));
    if (!guard)
        throw PlayerDisposed(QStringLiteral("fit"));
    co_await guard->setPropertyAsync(QStringLiteral("panscan"),
                                     fit == PlayerFit::cover ? QStringLiteral("1") : QStringLiteral("0"));
}

// Seeks to an absolute time, sent with three decimals: 12.3456 goes out as "12.346". A NaN or
// infinite time seeks to the start.
QCoro::Task<void> PlayerFacade::seekTo(double seconds)
{
    Player &player = liveOrThrow("seek");
    // Named first: g++ 12 cannot take a braced list inside the awaited expression.
    const QStringList command{QStringLiteral("seek"), QString::number(std::isfinite(seconds) ? seconds : 0.0, 'f', 3),
                              QStringLiteral("absolute")};
    co_await player.commandAsync(command);
}

QCoro::Task<void> PlayerFacade::loadFile(QString path)
{
    Player &player = liveOrThrow("loadfile");
    co_await player.loadFileAsync(path);
}

QCoro::Task<void> PlayerFacade::stop()
{
    Player &player = liveOrThrow("stop");
    const QStringList command{QStringLiteral("stop")};
    co_await player.commandAsync(command);
}

QCoro::Task<void> PlayerFacade::applyCacheSettings(PlayerCacheSettings settings)
{
    // The rows are sent from top to bottom. cache-on-disk is always "no", whatever the settings
    // hold.
    const std::pair<const char *, QString> writes[] = {
        {"stream-lavf-o", settings.reconnectOptions},
        {"network-timeout", settings.networkTimeoutSeconds},
        {"cache-dir", settings.cacheFolder},
        {"cache-on-disk", QStringLiteral("no")},
        {"cache-secs", settings.cacheSeconds},
        {"demuxer-readahead-secs", settings.readaheadSeconds},
        {"demuxer-max-bytes", settings.maxBytes},
        {"demuxer-max-back-bytes", settings.maxBackBytes},
    };
    // All writes go to the core at once and their answers are awaited in order: one trip through
    // the core rather than one each, on the way to the file's first frame. The core applies them
    // in the order sent, so the first refusal is still the one that throws.
    Player &player = liveOrThrow("applyCacheSettings");
    // A QCoro task starts running when it is called, so filling this vector is what sends the
    // writes. A failure stays in its task until awaited: if the third write is refused, the loop
    // below throws there, though the five after it were already sent.
    std::vector<QCoro::Task<void>> sent;
    sent.reserve(std::size(writes));
    for (const auto &[name, value] : writes)
        sent.push_back(player.setPropertyAsync(QString::fromLatin1(name), value));
    // A disposal while the answers wait fails every pending one with PlayerDisposed.
    for (QCoro::Task<void> &write : sent)
        co_await std::move(write);
}

// The last row need not be padded to the full stride. A 2 by 2 picture with a stride of 12 needs
// 12 + 8 = 20 bytes, not 24. The sums are done in 64 bits so that large sizes cannot overflow an
// int.
bool frameIsWhole(const PlayerFrame &frame)
{
    if (frame.width <= 0 || frame.height <= 0 || frame.stride < int64_t(frame.width) * 4)
        return false;
    return int64_t(frame.stride) * (frame.height - 1) + int64_t(frame.width) * 4 <= frame.pixels.size();
}

// An answer that is not a map gives an empty one, which fails the format test. Missing sizes read
// as 0 and are refused by frameIsWhole().
std::optional<PlayerFrame> playerFrameOf(const QVariant &answer)
{
    const QVariantMap map = answer.toMap();
    // The raw screenshot is always 4 bytes a pixel in this order; another format is not ours to read.
    if (map.value(QStringLiteral("format")).toString() != QLatin1String("bgr0"))
        return std::nullopt;
    PlayerFrame frame;
    frame.width = int(map.value(QStringLiteral("w")).toLongLong());
    frame.height = int(map.value(QStringLiteral("h")).toLongLong());
    frame.stride = int(map.value(QStringLiteral("stride")).toLongLong());
    frame.pixels = map.value(QStringLiteral("data")).toByteArray();
    if (!frameIsWhole(frame))
        return std::nullopt;
    return frame;
}

QCoro::Task<std::optional<PlayerFrame>> PlayerFacade::screenshot()
{
    Player &player = liveOrThrow("screenshot");
    // "video": the decoded picture alone, with no subtitles of the player's own drawn in.
    const QStringList command{QStringLiteral("screenshot-raw"), QStringLiteral("video")};
    QVariant answer;
    try {
        answer = co_await player.commandResultAsync(command);
    } catch (const PlayerDisposed &) {
        // PlayerDisposed derives from PlayerError, so it has to be caught first; otherwise a
        // disposal would be reported as "no frame".
        throw;
    } catch (const PlayerError &) {
        // libmpv refuses a screenshot while no picture exists: that is "no frame", not a fault.
        co_return std::nullopt;
    }
    co_return playerFrameOf(answer);
}

// Asks the core for the current value instead of using a stored one. The property name also serves
// as the operation named in the error.
QCoro::Task<QString> PlayerFacade::read(PlayerReading reading)
{
    Player &player = liveOrThrow(readingName(reading));
    co_return co_await player.getPropertyStringAsync(QString::fromLatin1(readingName(reading)));
}

// Properties without a case, such as audioSampleRate and cacheDuration, emit nothing; their stored
// values are there to be read when needed.
void PlayerFacade::onProperty(PlayerProperty property, const QVariant &value)
{
    switch (property) {
    case PlayerProperty::timePos:
        Q_EMIT positionChanged(finiteOf(value));
        return;
    case PlayerProperty::duration:
        Q_EMIT durationChanged(finiteOf(value));
        return;
    case PlayerProperty::pause:
        Q_EMIT pausedChanged(value.toBool());
        return;
    case PlayerProperty::idleActive:
        Q_EMIT idleChanged(value.toBool());
        return;
    case PlayerProperty::eofReached:
        Q_EMIT endReachedChanged(value.toBool());
        return;
    case PlayerProperty::pausedForCache:
        Q_EMIT waitingForCacheChanged(value.toBool());
        return;
    // Width and height arrive as separate changes, so going from 1280x720 to 1920x1080 emits
    // twice, and a listener may read a mixed size after the first.
    case PlayerProperty::videoWidth:
    case PlayerProperty::videoHeight:
        Q_EMIT videoSizeChanged();
        return;
    case PlayerProperty::speed:
        Q_EMIT speedChanged(finiteOf(value));
        return;
    case PlayerProperty::volume:
        Q_EMIT volumeChanged(finiteOf(value));
        return;
    // The signal carries no list; receivers fetch it with tracks() or trackIds().
    case PlayerProperty::trackList:
        Q_EMIT tracksChanged();
        return;
    default:
        return;
    }
}

} // namespace vx
