/*
 * Turns a player's property changes into typed streams, reads track lists into ids, and sorts log
 * messages into error categories. A stream is a function: making it starts observing the property,
 * and calling it with a sink connects that sink to the player's signals. Raw values pass through a
 * mapping step before they reach the sink, and the returned subscription holds the connections
 * until it is cancelled. The track tests and the error category keep no state and depend on their
 * arguments alone.
 */
#include "player/player_metadata.h"

#include "player/player.h"

#include <QObject>

#include <array>

namespace vx {

// Safe to run twice, as the destructor calls it again after an explicit cancel: the list is
// emptied and the callback is moved out before it runs, so a repeat finds nothing to do.
void StreamSubscription::cancel()
{
    for (auto &connection : _connections)
        QObject::disconnect(connection);
    _connections.clear();
    if (auto onCancel = std::exchange(_onCancel, nullptr))
        onCancel();
}

// A value that is not a list yields empty lists, and an entry without an id or of another type,
// such as a subtitle, is dropped.
PlayerTracks playerTracksFrom(const QVariant &trackList)
{
    PlayerTracks tracks;
    for (const QVariant &entry : trackList.toList()) {
        const QVariantMap track = entry.toMap();
        const QString type = track.value(QStringLiteral("type")).toString();
        const QString id = track.value(QStringLiteral("id")).toString();
        if (id.isEmpty())
            continue;
        if (type == QLatin1String("video"))
            tracks.video << id;
        else if (type == QLatin1String("audio"))
            tracks.audio << id;
    }
    return tracks;
}

namespace {

// Values reported before the subscription are not replayed. The sink must have onValue, while
// onDone may be empty. onDone can come twice, at disposal and again at destruction, so a sink has
// to bear the repeat.
template<typename T, typename Map>
PlayerStream<T> propertyStream(Player *player, PlayerProperty property, Map map)
{
    QPointer<Player> guard(player);
    return [guard, property, map](StreamSink<T> sink) {
        std::vector<QMetaObject::Connection> connections;
        // The stream may outlive the player; a late subscriber hears the end at once, before it
        // has received its subscription.
        if (!guard) {
            if (sink.onDone)
                sink.onDone();
            return std::make_unique<StreamSubscription>();
        }
        auto onDone = sink.onDone;
        connections.push_back(QObject::connect(guard.data(), &Player::propertyChanged, guard.data(),
                                               [sink, property, map](PlayerProperty id, const QVariant &value) {
                                                   if (id != property)
                                                       return;
                                                   // A mapping that gives none swallows the value and
                                                   // the stream goes on.
                                                   if (auto mapped = map(value))
                                                       sink.onValue(std::move(*mapped));
                                               }));
        connections.push_back(QObject::connect(guard.data(), &Player::disposeStarted, guard.data(), [onDone] {
            if (onDone)
                onDone();
        }));
        connections.push_back(QObject::connect(guard.data(), &QObject::destroyed, [onDone] {
            if (onDone)
                onDone();
        }));
        return std::make_unique<StreamSubscription>(std::move(connections));
    };
}

bool isRealTrack(const QString &id)
{
    return id != QLatin1String("auto") && id != QLatin1String("no");
}

bool holdsRealTrack(const QStringList &ids)
{
    return std::any_of(ids.begin(), ids.end(), isRealTrack);
}

} // namespace

PlayerStream<double> playerDurationStream(Player *player)
{
    player->observe(PlayerProperty::duration);
    return propertyStream<double>(player, PlayerProperty::duration, [](const QVariant &value) -> std::optional<double> {
        if (!value.isValid())
            return std::nullopt;
        return value.toDouble();
    });
}

PlayerStream<PlayerTracks> playerTracksStream(Player *player)
{
    player->observe(PlayerProperty::trackList);
    return propertyStream<PlayerTracks>(
        player, PlayerProperty::trackList,
        [](const QVariant &value) -> std::optional<PlayerTracks> { return playerTracksFrom(value); });
}

bool playerTracksKnown(const PlayerTracks &tracks)
{
    return holdsRealTrack(tracks.audio) || holdsRealTrack(tracks.video);
}

// Two empty lists give false, because nothing is known yet; video "1" with audio empty or just
// "auto" gives true.
bool playerTracksLackAudio(const PlayerTracks &tracks)
{
    return playerTracksKnown(tracks) && !holdsRealTrack(tracks.audio);
}

// Needles are matched against the lowercased text, so they must be lower case; the prefix is
// compared exactly.
QString mpvErrorCategory(const QString &message, const std::optional<QString> &prefix)
{
    const QString text = message.toLower();
    const bool audio = prefix && *prefix == QLatin1String("ad");
    const QString kind = audio ? QStringLiteral("audio") : QStringLiteral("video");
    const auto contains = [&text](const char *needle) { return text.contains(QLatin1String(needle)); };
    const auto prefixIs = [&prefix](const char *name) { return prefix && *prefix == QLatin1String(name); };

    struct Rule {
        std::array<const char *, 3> needles;
        const char *category; // null: the codec rule, decided by the kind
    };
    // Order matters: "failed to open audio device" is caught as audio_output before the
    // open_failed row, and "initialize a decoder" before the broader "decod" test below. With
    // prefix "ad" the latter gives audio_codec_unsupported, with no prefix
    // video_codec_unsupported.
    static constexpr Rule kMessageRules[] = {
        {{"unrecognized file format", "recognize file format", "format not supported"}, "unrecognized_format"},
        {{"no video or audio", "no streams", nullptr}, "no_streams"},
        {{"initialize a decoder", "could not open codec", "no decoder"}, nullptr},
        {{"hardware decod", "hwdec", nullptr}, "hwdec_failed"},
        {{"audio device", "audio output", nullptr}, "audio_output"},
        {{"video_out", "video output", "(--vo)"}, "video_output"},
        {{"failed to open", "cannot open", "no such file"}, "open_failed"},
        {{"permission denied", "access denied", nullptr}, "access_denied"},
    };
    for (const Rule &rule : kMessageRules) {
        for (const char *needle : rule.needles) {
            if (needle && contains(needle))
                return rule.category ? QString::fromLatin1(rule.category) : kind + QStringLiteral("_codec_unsupported");
        }
    }
    if (contains("decod")) {
        if (prefixIs("vd") || prefixIs("ad"))
            return kind + QStringLiteral("_decode_error");
        return QStringLiteral("decode_error");
    }
    // An "ad" message is left out so that it falls through to audio_decode_error.
    if (!prefixIs("ad") && contains("audio") && contains("fail"))
        return QStringLiteral("audio_output");
    // From here the wording has told nothing, and the prefix alone decides.
    if (prefixIs("vd"))
        return QStringLiteral("video_decode_error");
    if (prefixIs("ad"))
        return QStringLiteral("audio_decode_error");
    if (prefixIs("stream") || prefixIs("file"))
        return QStringLiteral("stream_error");
    if (prefixIs("ffmpeg"))
        return QStringLiteral("network_error");
    return QStringLiteral("mpv_error");
}

} // namespace vx
