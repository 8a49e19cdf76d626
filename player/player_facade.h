// The typed face of one playback player for the screens: what they read of it, ask of it and
// hear from it, with no libmpv name in sight. The names live in two tables in player_facade.cpp
// (the observed properties are the player's own table in player.cpp).
// Thread contract: UI thread only, like the player. The facade does not own the player: it holds
// it weakly, reads nothing (defaults) once it is gone, and its writes fail with PlayerDisposed
// once it is disposed.
#pragma once

#include "player/player.h"
#include "player/player_metadata.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>
#include <vector>

namespace vx {

// One entry of the player's track list.
struct PlayerTrack {
    enum class Kind { video, audio, subtitle, other };
    Kind kind = Kind::other;
    QString id;
    QString title;
    QString language;
    QString codec;
    bool selected = false;
    bool albumArt = false; // a still picture attached to an audio file, not a video track
};

// The player's one-off reads that are not observed.
enum class PlayerReading {
    videoSelection, // the video track chosen ("no" when the picture is off)
    audioSelection, // the audio track chosen ("no" when the sound is off)
    videoFormat, // the codec of the video being decoded
    audioCodecName, // the codec of the audio being decoded
    hardwareDecoder, // the hardware decoder in use ("no" for software)
    idle, // "yes" while nothing is loaded
    currentVideoTrackId, // the id of the video track being played; refused without one
    currentAudioTrackId, // the id of the audio track being played; refused without one
};

// One decoded frame as the player hands it out: rows of 4-byte pixels in blue, green, red and
// one unused byte, `stride` bytes apart.
struct PlayerFrame {
    int width = 0;
    int height = 0;
    int stride = 0;
    QByteArray pixels;
};

// A frame is well formed when its rows fit in its pixels.
bool frameIsWhole(const PlayerFrame &frame);
// The frame of a screenshot answer (a map with "w", "h", "stride", "format", "data"); none for
// an answer of another shape or format.
std::optional<PlayerFrame> playerFrameOf(const QVariant &answer);

// How the picture fills the view.
enum class PlayerFit { contain, cover, fill };

// The cache and network settings the playback player is started with.
struct PlayerCacheSettings {
    QString reconnectOptions; // the demuxer's reconnect options
    QString networkTimeoutSeconds;
    QString cacheFolder;
    QString cacheSeconds = QStringLiteral("90");
    QString readaheadSeconds = QStringLiteral("60");
    QString maxBytes = QStringLiteral("96MiB");
    QString maxBackBytes = QStringLiteral("32MiB");
};

class PlayerFacade : public QObject {
    Q_OBJECT
public:
    explicit PlayerFacade(Player *player, QObject *parent = nullptr);

    // The player itself (for its render surface and its metadata streams); null once it is gone.
    Player *player() const { return _player.get(); }
    // The player can still take commands.
    bool live() const { return _player && !_player->isDisposed(); }
    // Observes everything the typed reads below report.
    void observeAll();

    // The last values the player reported; none (or false) while unknown.
    std::optional<double> position() const;
    std::optional<double> duration() const;
    bool paused() const;
    bool idle() const;
    bool endReached() const;
    bool waitingForCache() const; // buffering
    std::optional<double> speed() const;
    std::optional<double> volume() const;
    std::optional<int> videoWidth() const;
    std::optional<int> videoHeight() const;
    std::optional<int> audioSampleRate() const;
    std::optional<double> bufferedSeconds() const;
    std::vector<PlayerTrack> tracks() const;
    // The ids of the video and audio tracks.
    PlayerTracks trackIds() const;
    // Something plays right now: a known position, not paused, not idle, not at the end.
    bool playing() const;

    // Writes and commands; each completes with the player's answer.
    QCoro::Task<void> setPaused(bool paused);
    QCoro::Task<void> setSpeed(double rate);
    QCoro::Task<void> setVolume(double volume);
    QCoro::Task<void> setAudioTrack(QString id);
    QCoro::Task<void> turnOffVideo();
    QCoro::Task<void> setFit(PlayerFit fit);
    QCoro::Task<void> seekTo(double seconds);
    QCoro::Task<void> loadFile(QString path);
    // Unloads the file; the player stays, idle.
    QCoro::Task<void> stop();
    // Sends all the settings at once and awaits their answers in order; the first refusal throws.
    QCoro::Task<void> applyCacheSettings(PlayerCacheSettings settings);
    // The current video frame as decoded, without captions or scaling; none when there is no
    // picture (audio only, nothing loaded, the player refused). Fails with PlayerDisposed once
    // the player is disposed.
    QCoro::Task<std::optional<PlayerFrame>> screenshot();
    // A one-off read as text.
    QCoro::Task<QString> read(PlayerReading reading);

    // The table's names, for tests that read the player directly.
    static const char *readingName(PlayerReading reading);

Q_SIGNALS:
    // Position and duration in seconds; none while unknown.
    void positionChanged(std::optional<double> seconds);
    void durationChanged(std::optional<double> seconds);
    void pausedChanged(bool paused);
    void idleChanged(bool idle);
    void endReachedChanged(bool ended);
    void waitingForCacheChanged(bool waiting);
    void videoSizeChanged();
    void speedChanged(std::optional<double> rate);
    void volumeChanged(std::optional<double> volume);
    void tracksChanged();
    // Log lines at the configured level and above.
    void logLine(const vx::PlayerLogMessage &message);
    void fileStarted();
    // A file ended because it failed; `error` is the player's error code.
    void fileFailed(int error);

private:
    QVariant last(PlayerProperty property) const;
    Player &liveOrThrow(const char *operation) const;
    void onProperty(PlayerProperty property, const QVariant &value);

    QPointer<Player> _player;
};


// The track list as the player reports it (a list of maps) in typed entries.
std::vector<PlayerTrack> playerTracksOf(const QVariant &trackList);

} // namespace vx
