// The playback part of the player screen: makes the player and boots it, opens the file (its
// duration, facts and the resume point; the caption source part reads the rest of it and decides
// what translation reads, at the steps named in Neighbours), runs the screen tick, saves the resume position, keeps the
// display awake while playing, and disposes of the player. What it does is reported through its signals. Thread
// contract: UI thread only; a child of the screen. Every asynchronous step holds a QPointer to the part and stops
// silently once the screen is disposed. Disposal hands the player and the file handle to a detached task: the player's
// core goes first, then the file is closed.
#pragma once

#include "src/media/local_media.h"
#include "src/media/track_material.h"
#include "src/store/app_settings.h"
#include "src/store/library.h"
#include "src/ui/player/player_screen_context.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vx {

class VideoView;

// Position within which a saved resume point counts as the end of the video.
inline constexpr double kResumeEndMarginSeconds = 10.0;
// The screen tick saves progress every this many beats.
inline constexpr int64_t kProgressEveryTicks = 20;

class PlayerPlaybackPart : public QObject {
    Q_OBJECT
public:
    struct Neighbours {
        // The file is loaded and its duration known: the caption source reads the file's id and its
        // text tracks (awaited; false when the screen went meanwhile).
        std::function<QCoro::Task<bool>()> identify;
        // Playback stands at its start or resume point: the caption source is decided (awaited;
        // false when the screen went meanwhile).
        std::function<QCoro::Task<bool>()> decideSource;
        // The caption source is decided: translation starts or says why not (awaited).
        std::function<QCoro::Task<void>()> afterSourceDecided;
    };

    // Makes and starts the player (into the context). Throws PlayerError when it cannot be made.
    PlayerPlaybackPart(PlayerScreenContext &context, Neighbours neighbours);
    ~PlayerPlaybackPart() override;

    // The picture's surface; it needs its render context before the file loads.
    void setVideoView(VideoView *view) { _video = view; }
    // Starts the boot and the open without waiting for them.
    void start();

    Player *player() const { return _player.get(); }
    bool bootFailed() const { return _bootFailed; }
    int64_t ticks() const { return _ticks; }
    const QString &cacheFolder() const { return _cacheFolder; }
    bool sourceUnavailable() const { return _sourceUnavailable; }

    // The screen came to the foreground or went to the background.
    void setForeground(bool foreground);
    // The screen opens unseen: the file loads paused and stays so until releaseHold(), which plays
    // it (unless the application went to the background meanwhile). Called before start().
    void holdPaused();
    void releaseHold();
    // The screen could not be made to play: the failure, then the open's end.
    void initializationFailed(const QString &reason, std::exception_ptr error = nullptr);
    // The failure logic stopped the screen: the ticks stop, and a video that only this open
    // added to the library leaves it again (nothing of it can be resumed). So does one that
    // never opened, when the screen goes.
    void stopForFailure();

    // The steps of the screen's disposal, in the order the screen runs them.
    void saveProgress();
    void stopTick();
    void disposePlayer();

    // Player disposals still finishing across all screens (the core going, the file closing).
    static int pendingDisposals();

Q_SIGNALS:
    // The player has been sent its settings (it applies them before the file): the stored volume
    // may be restored.
    void playerReady();
    // The player's events reach the screen from now on.
    void booted();
    // One beat of the screen tick.
    void ticked(int64_t beat);
    // The player reported a new position or duration.
    void positionChanged();
    // The video played to its end.
    void completed();
    // Playback stopped at `position`, well before the end of the file: the rest did not play.
    void endedShort(double position);
    // The open ended (decided, failed or given up); it happens once.
    void opened();
    // The open began, with the facts known before the file is read.
    void openBegan(const MetricProps &props);
    // The file's facts were read (once the duration is known).
    void factsRead(const MetricProps &facts);
    // The file is in the player.
    void fileLoaded();
    // Playback moves to the resume point.
    void resuming(double seconds);
    // Playback went to the resume point.
    void resumed(double seconds);

private:
    static QCoro::Task<void> _bootGuarded(QPointer<PlayerPlaybackPart> self);
    static QCoro::Task<void> _boot(QPointer<PlayerPlaybackPart> self);
    static QCoro::Task<bool> _open(QPointer<PlayerPlaybackPart> self);
    static QCoro::Task<bool> _openMedia(QPointer<PlayerPlaybackPart> self);
    static QCoro::Task<void> _awaitSettings(QPointer<PlayerPlaybackPart> self);
    static QCoro::Task<bool> _identify(QPointer<PlayerPlaybackPart> self);
    static QCoro::Task<bool> _resume(QPointer<PlayerPlaybackPart> self);
    static QCoro::Task<MetricProps> _localFileFacts(QPointer<PlayerPlaybackPart> self);
    void _beginOpen();
    void _addToLibrary();
    void _listenToPlayer();
    void _finishOpen();
    void _onBootError(std::exception_ptr error);
    void _tick();
    void _startTicking();
    void _onStill();
    void _updateKeepAwake();
    bool _gone() const { return _context.disposed(); }

    PlayerScreenContext &_context;
    PlaybackFactsWriter _facts;
    Neighbours _neighbours;
    std::unique_ptr<Player> _player;
    PlayerFacade *_facade = nullptr;
    VideoView *_video = nullptr;
    std::optional<LocalMediaHandle> _mediaHandle;
    QString _cacheFolder;
    std::shared_ptr<FailureScene> _bootScene;
    // The player's cache settings, sent at boot and awaited once the file is on its way.
    std::optional<QCoro::Task<void>> _settingsApplied;
    std::shared_ptr<FailureScene> _openScene;
    std::unique_ptr<ScreenTimer> _tickTimer;
    int64_t _ticks = 0;
    // The playhead the library was last given, in seconds.
    double _savedPosition = -1;
    bool _keepingAwake = false;
    bool _held = false;
    bool _bootFailed = false;
    bool _sourceUnavailable = false;
    // A video new to the library is added only once it opens, so a file that fails to open
    // never takes the place of another; an add taken back for a failure returns what it evicted.
    bool _addOnOpen = false;
    bool _addedToLibrary = false;
    std::vector<LibraryItem> _evictedByAdd;
};

} // namespace vx
