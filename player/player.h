// The video player component over libmpv's client API: one Player owns one mpv core.
// Thread contract: a Player lives on the thread that made it (the UI thread) and every member is
// called there. libmpv runs its own threads; their wakeups only post a drain to the UI thread,
// where events become signals. Nothing here blocks the UI thread: reads, writes and commands are
// tasks matched to libmpv's replies by an id, and the core is destroyed on a worker.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <QCoro/QCoroTask>
#include <QPointer>

#include "base/clock.h"
#include "base/completer.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

struct mpv_handle;
struct mpv_event;

namespace vx {

// A libmpv failure: the operation that failed, libmpv's error code (negative) and its text.
class PlayerError : public std::runtime_error {
public:
    PlayerError(QString operation, int code);
    const QString &operation() const { return _operation; }
    int code() const { return _code; }

private:
    QString _operation;
    int _code;
};

// A call on a player that is disposed or being disposed; pending replies fail with it too.
class PlayerDisposed : public PlayerError {
public:
    explicit PlayerDisposed(QString operation);
};

// The properties a player can observe: one table maps each id to libmpv's name, format and the
// value reported while libmpv has none. Handlers switch on the id.
enum class PlayerProperty : int {
    timePos = 1, // double seconds; invalid while unknown
    duration, // double seconds; invalid while unknown
    eofReached, // bool
    pause, // bool
    idleActive, // bool
    trackList, // QVariantList of track maps
    pausedForCache, // bool: playback waits for the cache (buffering)
    videoWidth, // int64 pixels of the decoded picture; invalid without video
    speed, // double playback rate
    volume, // double 0..100 (more with amplification)
    coreIdle, // bool: nothing is being played right now
    videoHeight, // int64 pixels of the decoded picture; invalid without video
    audioSampleRate, // int64 Hz of the audio output's input; invalid without audio
    cacheDuration, // double seconds of media buffered ahead of the playhead; invalid while unknown
    // QVariantMap: the size the picture was last drawn at ("w", "h") and the bands around the
    // picture inside it ("mt", "mb", "ml", "mr"), in device pixels
    pictureArea,
};

struct PlayerLogMessage {
    QString prefix; // libmpv module, e.g. "cplayer", "ffmpeg/demuxer"
    QString level; // "fatal", "error", "warn", "info", "v", "debug", "trace"
    QString text; // without the trailing line break
};

struct PlayerEndFile {
    int reason = 0; // mpv_end_file_reason
    int error = 0; // libmpv error code when the reason is an error, else 0
    bool failed = false; // the file ended because of an error
};

// Configuration applied before the core starts. The playback player and the headless extraction
// sessions share it, with their own titles and outputs.
struct PlayerConfig {
    QString videoOutput = QStringLiteral("null");
    QString title;
    // Lowest log level delivered as logMessage; none delivers no log messages.
    std::optional<QString> logLevel;
    int64_t bufferBytes = 0; // demuxer cache size; 0 keeps libmpv's default
    QStringList protocolWhitelist;
    // The last frame stays up at the end instead of the player going idle.
    bool keepOpen = false;
    // The audio output; libmpv's default (the system's sound) when none.
    std::optional<QString> audioOutput;
    // The file's own subtitles (embedded tracks and files beside it) drawn into the picture.
    bool drawSubtitles = true;
};

// A render surface (the video view) that holds a render context on this player's core. The
// player asks it to free that context before the core goes, as libmpv requires.
class PlayerRenderHook {
public:
    virtual ~PlayerRenderHook() = default;
    virtual void releaseRenderContext() = 0;
};

class Player : public QObject {
    Q_OBJECT
public:
    // Creates the core (not yet started). Throws PlayerError when libmpv cannot make one (it
    // refuses unless LC_NUMERIC is "C", which the application sets once its QApplication exists).
    explicit Player(QObject *parent = nullptr);
    // Destroys the core without waiting when dispose() was not called.
    ~Player() override;

    // Options, before initialize(). Throw PlayerError (and PlayerDisposed after disposal).
    void setOption(const QString &name, const QString &value);
    void setOption(const QString &name, const QVariant &value);
    // Applies the configuration's options and log level.
    void configure(const PlayerConfig &config);
    // Starts the core. Throws PlayerError.
    void initialize();
    // Starts change notifications of one property (an initial value always follows); observing
    // a property twice changes nothing.
    void observe(PlayerProperty property);
    // Time-position changes reach propertyChanged at most once per `interval` of `clock` (the
    // latest value always arrives, at the end of the interval); zero delivers every change. The
    // playback screen repaints on each one, and libmpv reports many per frame.
    void setPositionThrottle(std::chrono::milliseconds interval, Clock &clock = systemClock());
    // The last value libmpv reported for an observed property (unthrottled), else invalid.
    QVariant lastValue(PlayerProperty property) const;

    // Property writes and reads, and commands; each completes with libmpv's reply or fails with
    // PlayerError. They fail with PlayerDisposed once the player is disposed.
    QCoro::Task<void> setPropertyAsync(const QString &name, const QString &value);
    QCoro::Task<void> setPropertyAsync(const QString &name, const QVariant &value);
    QCoro::Task<QString> getPropertyStringAsync(const QString &name);
    QCoro::Task<QVariant> getPropertyAsync(const QString &name);
    QCoro::Task<void> commandAsync(const QStringList &args);
    // A command whose answer carries a value (a map, a list, bytes); invalid when it has none.
    QCoro::Task<QVariant> commandResultAsync(const QStringList &args);
    // Loads a local file. The path is made absolute first, so no file name is ever read as a
    // protocol ("av://…", "edl://…").
    QCoro::Task<void> loadFileAsync(const QString &path);
    // Loads an address with a protocol ("http://…", "fd://…") as it is.
    QCoro::Task<void> loadUrlAsync(const QString &url);

    // Stops event delivery at once, fails pending replies, frees the render context and destroys
    // the core on a worker thread; completes when the core is gone. Safe to call more than once.
    QCoro::Task<void> dispose();
    bool isDisposed() const { return _disposed; }

    void setRenderHook(PlayerRenderHook *hook) { _renderHook = hook; }

    // The live core, or null once disposal started. For the render view and the player registry.
    mpv_handle *nativeHandle() const { return _handle; }

    // libmpv's table entry for a property id.
    static const char *propertyName(PlayerProperty property);

Q_SIGNALS:
    void propertyChanged(vx::PlayerProperty property, const QVariant &value);
    void logMessage(const vx::PlayerLogMessage &message);
    void fileStarted();
    void fileLoaded();
    void fileEnded(const vx::PlayerEndFile &end);
    void playbackRestarted();
    void idled();
    void shutdownRequested();
    // dispose() was called: the player's streams end here.
    void disposeStarted();

private:
    struct Bridge;
    struct Event;

    void drainEvents();
    void dispatch(const Event &event);
    uint64_t nextReplyId() { return _nextReplyId++; }
    CompleterFuture<QVariant> expectReply(uint64_t id);
    // Sends a command and answers the reply id it will be matched by.
    uint64_t sendCommand(const QStringList &args);
    void failPending(std::exception_ptr error);
    void requireLive(const char *operation) const;
    CompleterFuture<void> startDisposal();

    mpv_handle *_handle = nullptr;
    std::shared_ptr<Bridge> _bridge;
    std::map<uint64_t, Completer<QVariant>> _pending;
    uint64_t _nextReplyId = 1;
    bool _disposed = false;
    std::optional<Completer<void>> _disposal;
    PlayerRenderHook *_renderHook = nullptr;
    uint64_t _observed = 0; // bit per PlayerProperty id
    std::map<PlayerProperty, QVariant> _last;
    std::chrono::milliseconds _positionThrottle{0};
    Clock *_positionClock = &systemClock();
    // When the last position went out (the throttle clock's monotonic ms).
    std::optional<int64_t> _positionEmittedAt;
    std::optional<QVariant> _positionPending;
    bool _positionFlushQueued = false;
    void deliverPosition(const QVariant &value);
    // Takes its own copy: the value held back is let go before the signal goes out.
    void emitPosition(QVariant value);
    static QCoro::Task<void> flushPositionAfter(QPointer<Player> self, Clock &clock, int64_t ms);
};

} // namespace vx

Q_DECLARE_METATYPE(vx::PlayerLogMessage)
Q_DECLARE_METATYPE(vx::PlayerEndFile)
Q_DECLARE_METATYPE(vx::PlayerProperty)
