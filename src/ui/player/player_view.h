// The player screen: plays one local video file in its video view, decides which caption source
// a translation would use, starts and stops translation, and drives the session, the reports and
// the resume position from its ticks.
// Thread contract: UI thread only. Every asynchronous step holds a QPointer to the screen and
// stops silently once the screen is gone or disposed; starts and stops of translation bump
// _generation so late results of older ones are dropped. Disposal hands the player and the file
// handle to a detached task: the player's core goes first, then the file is closed.
#pragma once

#include "player/player.h"
#include "protocol/runtime_policy.h"
#include "src/auth/login_resume.h"
#include "src/media/local_media.h"
#include "src/media/track_material.h"
#include "src/store/app_settings.h"
#include "src/translate/ahead_probe.h"
#include "src/translate/playback_source.h"
#include "src/ui/player/desktop_shortcuts.h"
#include "src/ui/player/fullscreen_switch.h"
#include "src/ui/player/player_screen_services.h"
#include "src/ui/player/player_status.h"
#include "src/ui/player/seek_marks.h"
#include "src/ui/player/video_layer.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

class QTimer;

namespace vx {

class ControlsFade;
class DesktopControls;
class FeedbackBubble;
class LibraryButton;
class PlaybackFailures;
class PlayerStatusLine;
class SeekBar;
class TranslateChip;
class VideoView;

// "_Translate.preparing", …
QString translateStateText(TranslateState state);

// Seconds as the player's time in microseconds; 0 for a value that is not finite.
inline std::chrono::microseconds secondsToMicros(double seconds)
{
    return std::chrono::microseconds(std::isfinite(seconds) ? std::llround(seconds * 1e6) : 0);
}

// A command to the player without waiting for it. The screen may close before the player
// answers; the request then fails as disposed, which is no error of anyone's.
void sendToPlayer(QCoro::Task<void> request);

struct PlayerViewOptions {
    // How the tab was opened ("sample" for the demo sample); none when not known.
    std::optional<QString> via;
    // The screen's title; the file's name when none.
    std::optional<QString> title;
    // The back and library actions (both turn the tab back into the start page).
    std::function<void()> onBack;
    std::function<void()> onLibrary;
    // Software rendering even where OpenGL exists (tests of the fallback).
    bool softwareVideo = false;
    // libmpv's audio output; its default (the system's sound) when none. Tests pass "null".
    std::optional<QString> audioOutput;
};

// Position within which a saved resume point counts as the end of the video.
inline constexpr double kResumeEndMarginSeconds = 10.0;
// The screen tick saves progress every this many beats and asks ahead every that many.
inline constexpr int64_t kProgressEveryTicks = 20;
inline constexpr int64_t kAheadEveryTicks = 8;
// Time positions reach the screen at most this often per second.
inline constexpr int kPositionUpdatesPerSecond = 12;
// The open report goes out with what it holds after this long, if the file's facts are late.
inline constexpr std::chrono::milliseconds kOpenReportDelay{5000};
// A user seek counts as landed once the player reports within this of its target, or after this
// long in any case.
inline constexpr double kSeekLandedSeconds = 1.0;
inline constexpr int64_t kSeekShownMs = 2000;
// A session event asks for the account again at most this often.
inline constexpr std::chrono::seconds kAccountRefreshInterval{120};

class PlayerView : public QWidget {
    Q_OBJECT
public:
    // Creates the player and starts the boot without waiting for it. Throws PlayerError when the
    // player cannot be made: the screen cannot be built then.
    PlayerView(PlayerScreenServices services, PlaybackSource source, PlayerViewOptions options = {},
               QWidget *parent = nullptr);
    ~PlayerView() override;

    // What the screen shows and decided; read by the shell and by tests.
    TranslateState translateState() const { return _translate; }
    // The failure banner's text; none while no banner shows.
    const std::optional<QString> &banner() const;
    // The picture cannot be decoded and playback goes on with the sound alone.
    bool audioOnly() const;
    PlaybackFailures *failures() const { return _failures; }
    bool openFinished() const { return _openFinished; }
    bool bootFailed() const { return _bootFailed; }
    double duration() const { return _duration; }
    const std::optional<QString> &mediaId() const { return _mediaId; }
    const std::optional<QString> &activeMediaId() const { return _activeMediaId; }
    const std::optional<TrackMaterial> &material() const { return _material; }
    const std::optional<TrackMaterial> &standbyMaterial() const { return _standbyMaterial; }
    bool rememberedMissing() const { return _rememberedMissing; }
    bool hasAudio() const { return _hasAudio; }
    bool sourceDecided() const { return _sourceDecided; }
    bool sourceUnavailable() const { return _sourceUnavailable; }
    std::optional<double> resumeAt() const { return _resumeAt; }
    const std::shared_ptr<TranslationSession> &session() const { return _session; }
    const std::shared_ptr<AheadProbe> &aheadProbe() const { return _ahead; }
    int64_t generation() const { return _generation; }
    int64_t ticks() const { return _ticks; }
    const QString &cacheFolder() const { return _cacheFolder; }
    Player *player() const { return _player.get(); }
    VideoView *videoView() const { return _video; }
    VideoLayer *videoLayer() const { return _layer; }
    // The controls layer over the picture, its fading wrapper and the library button beside it.
    DesktopControls *controls() const { return _controls; }
    ControlsFade *controlsFade() const { return _fade; }
    LibraryButton *libraryButton() const { return _library; }
    // The controls' seek bar.
    SeekBar *seekBar() const;
    PlayerStatusModel *statusModel() const { return _status; }
    // The chip that floats over the picture while the controls are hidden (the top row has its own).
    TranslateChip *translateChip() const { return _chip; }
    PlayerStatusLine *statusLine() const { return _statusLine; }
    const QString &title() const { return _title; }
    const QString &libraryKey() const { return _source.address(); }
    bool fullscreen() const { return _fullscreen; }
    // The playhead in seconds (0 while unknown).
    double position() const;
    bool playing() const;

    // The application went to the background (false) or came back (true). Playback pauses in
    // the background and stays paused on return.
    void setForeground(bool foreground);

    // What the keys, the clicks and the controls do (player_view_keys.cpp).
    // Play or pause; play at the end starts again from the beginning.
    void togglePlay();
    // A relative seek by whole seconds ("key" or "button"), flashed once the player did it.
    void seekBy(int seconds, const QString &via);
    // Clamped to 0..100 and rounded; unmutes; stored for the next screen.
    void setVolume(double value, bool flash = false);
    void toggleMute();
    void toggleCaptions();
    // One switch at a time; `via` is "button", "key" or "double_click".
    void setFullscreen(bool on, const QString &via = QStringLiteral("button"));
    // Counts the control ("button", "key" or "mouse"), leaves full screen and goes back.
    void backToLibrary(const QString &via = QStringLiteral("button"));
    // (Re)starts the controls' auto-hide; it hides them only if the video plays by then.
    void scheduleHide();
    void toggleControls();
    // Shows hidden controls and restarts the auto-hide (activity over the picture).
    void showControls();
    // One counted control event ("app_control").
    void control(const QString &action, const std::optional<QString> &option = std::nullopt);
    double volume() const { return _volume; }
    bool muted() const { return _muted; }
    bool captionsHidden() const { return _captionsHidden; }
    bool controlsVisible() const { return _controlsVisible; }
    // The rate chosen in the speed menu (a hold for double speed does not change it).
    double rate() const { return _rate; }
    VideoFit fit() const { return _fit; }
    bool fullscreenChanging() const { return _fullscreenSwitch && _fullscreenSwitch->changing(); }
    FeedbackBubble *feedbackBubble() const { return _bubble; }
    DesktopPlayerShortcuts *shortcuts() const { return _shortcuts; }

    // Starts translation when the table of conditions allows it; completes once decided.
    QCoro::Task<void> startTranslation(bool autoStart = false);
    void stopTranslation(const QString &reason = QStringLiteral("stop"));
    // Sign-in from the screen, to translate.
    QCoro::Task<void> login();
    // True when the translate switch may be turned on.
    bool canTurnOn() const;
    // Whether a window's captions are ready: here, or found on the service by the ahead probe.
    bool windowReadyHere(int64_t index) const;
    bool windowReady(int64_t index) const;

    // The screen's route was asked to close: it refuses, and leaves full screen or goes back.
    // Always false (the close is refused).
    bool closeRequested();

    // Player disposals still finishing across all screens (the core going, the file closing).
    static int pendingDisposals();

Q_SIGNALS:
    // The state changed: surfaces over the screen read it again.
    void changed();
    // The open ended (decided, failed or given up); it happens once.
    void opened();
    // T was pressed: the caption panel toggles, or in full screen the subtitle sheet opens.
    void captionPanelRequested(const QString &via);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    friend class PlayerViewProbe;

    static QCoro::Task<void> _bootGuarded(QPointer<PlayerView> self);
    static QCoro::Task<void> _boot(QPointer<PlayerView> self);
    static QCoro::Task<bool> _open(QPointer<PlayerView> self);
    static QCoro::Task<bool> _openMedia(QPointer<PlayerView> self);
    static QCoro::Task<void> _readTracks(QPointer<PlayerView> self);
    static QCoro::Task<MetricProps> _localFileFacts(QPointer<PlayerView> self);
    static QCoro::Task<void> _startTranslationTask(QPointer<PlayerView> self, bool autoStart);
    static QCoro::Task<void> _resumeAfterLogin(QPointer<PlayerView> self);
    static QCoro::Task<bool> _readyOnServer(QPointer<PlayerView> self, int64_t index);
    static QCoro::Task<void> _finishDisposal(std::unique_ptr<Player> player, std::optional<LocalMediaHandle> handle,
                                             QString cacheFolder);
    void _onBootError(std::exception_ptr error);
    // Sends the open report now with these facts, if it has not gone yet.
    void _sendOpenReport(const MetricProps &facts = {});
    // Ends the current translation attempt, if any, as abandoned for this reason.
    void _abandonAttempt(const QString &reason);
    void _dispose();
    // Disposes the translation session and the ahead probe, if any.
    void _dropSession();
    void _rebuild();
    void _setTranslate(TranslateState state);
    void _onPlayerProperty(PlayerProperty property, const QVariant &value);
    void _onLog(const PlayerLogMessage &message);
    void _onFileEnded(const PlayerEndFile &end);
    void _onCompleted();
    // Feeds the caption overlay and the seek bar from the playhead and the session.
    void _refreshOverlay();
    // Fills the status model the chip and the status line show from.
    void _refreshStatus();
    void _placeStatus();
    void _onStatusAction(StatusAction action);

    // Playback failures and recovery (player_view_failures.cpp).
    class FailureSeam;
    void _makeFailures();
    // The screen could not be made to play: "initialization", "source_unavailable" or
    // "duration_closed".
    void _initializationFailed(const QString &reason, std::exception_ptr error = nullptr);
    void _stopForFailure();
    // The player's error stream: its error log lines and the errors that end a file.
    void _onPlayerError(const QString &text);

    // How the video layer reaches the screen.
    class LayerHost;
    // Bookkeeping of a user seek, then the player's seek; gives the normalised target.
    std::chrono::microseconds _userSeek(std::chrono::microseconds target, const QString &via = QStringLiteral("bar"));
    // The bookkeeping of every user seek: the normalised target, and the "seek" control.
    std::chrono::microseconds _noteUserSeek(std::chrono::microseconds target, const QString &via);
    // The player while it can take commands; null once disposed.
    Player *_livePlayer() const;

    // Translation (from the player).
    void _startSession(bool autoStart);
    void _onSession();
    void _onSettings();
    void _onAuth();
    void _onAuthSessionChanged();
    std::optional<QString> _actualSrcLang() const;
    QString _languages() const;
    QString _routeGroup() const;
    QString _routeMaterial() const;
    void _sourceChanged();
    // Whole-video runs attach here once they exist; nothing to attach to yet.
    void _attachWholeVideo() {}
    void _dropWholeVideo() {}

    // Tick, progress and samples.
    void _tick();
    void _startPlaybackTicker();
    void _saveProgress();
    void _startPlayback();
    void _endPlayback(const QString &reason);
    void _endViewing(const QString &reason);
    PlaybackSample _playbackSample(double position, std::optional<bool> ended) const;
    std::optional<ViewingSampleInput> _viewingSample(double position, std::optional<bool> ended) const;
    void _updateKeepAwake();

    // Keys, clicks, wheel, flash and full screen (player_view_keys.cpp).
    void _setUpKeys();
    void _disposeKeys();
    static QCoro::Task<void> _seekByTask(QPointer<PlayerView> self, int seconds, QString via);
    void _flash(const QString &text, StatusIcon icon, std::optional<QString> detail = std::nullopt,
                std::chrono::milliseconds duration = kFlashDuration);
    void _onDesktopTap();
    void _leave();
    void _setControlsVisible(bool visible);
    void _onFullscreenSwitched();
    Clock &_clock() const;
    // Where the controls show the playhead: the target of a user seek until the player reports
    // from there (or a moment has passed), else the player's position.
    double _shownPosition() const;

    // The controls layer, the library button and the floating chip (player_view_controls.cpp).
    class ControlsHost;
    void _makeControls();
    // Reads the screen's state into the controls, the library button and the floating chip.
    void _refreshControls();
    void _placeFloatingChip();
    void _setSeekPreview(std::optional<std::chrono::microseconds> target);
    void _setChosenRate(double rate);
    void _setFit(VideoFit fit);
    // The pointer moved over the video area without a button held.
    void _onHover();

    const RuntimePolicy &operationPolicy();
    bool signedIn() const;
    bool visibleNow() const;
    std::unique_ptr<ScreenTimer> makeTimer() const;

    PlayerScreenServices _services;
    std::unique_ptr<PlayerReports> _ownReports;
    std::unique_ptr<SignedOutAuth> _ownAuth;
    PlaybackSource _source;
    PlayerViewOptions _options;
    QString _title;

    std::unique_ptr<Player> _player;
    std::unique_ptr<LayerHost> _layerHost;
    VideoLayer *_layer = nullptr;
    VideoView *_video = nullptr;
    std::shared_ptr<ControlsHost> _controlsHost;
    DesktopControls *_controls = nullptr;
    ControlsFade *_fade = nullptr;
    LibraryButton *_library = nullptr;
    QWidget *_chipHolder = nullptr; // shows the floating chip, which shows itself only with content
    QObject *_hoverWatch = nullptr;
    std::vector<SegmentMark> _marks;
    PlayerStatusModel *_status = nullptr;
    TranslateChip *_chip = nullptr;
    PlayerStatusLine *_statusLine = nullptr;
    std::shared_ptr<FailureSeam> _failureSeam;
    PlaybackFailures *_failures = nullptr;
    std::shared_ptr<FailureScene> _bootScene;
    std::shared_ptr<FailureScene> _openScene;
    std::optional<RuntimePolicy> _policy;

    std::shared_ptr<TranslationSession> _session;
    std::optional<PlayerAttempt> _attempt;
    std::unique_ptr<ViewingReport> _viewing;
    std::unique_ptr<PlaybackReport> _playback;
    // When sign-in was asked for from this screen; shared with the sign-in flow, which outlives
    // the screen.
    std::shared_ptr<LoginResume> _loginResume = std::make_shared<LoginResume>();
    std::shared_ptr<AheadProbe> _ahead;
    TranslateState _translate = TranslateState::preparing;
    std::optional<QString> _mediaId;
    std::optional<QString> _activeMediaId;
    std::optional<TrackMaterial> _material;
    std::optional<TrackMaterial> _standbyMaterial;
    std::optional<TrackMaterial> _sidecarMaterial;
    std::vector<EmbeddedTextTrack> _embeddedTracks;
    std::optional<RememberedSource> _rememberedSource;
    bool _rememberedMissing = false;
    bool _trackReadFailed = false;
    bool _hasAudio = true;
    bool _sourceDecided = false;
    std::optional<QString> _declaredLanguage;
    double _duration = 0;
    std::optional<double> _resumeAt;
    std::optional<LocalMediaHandle> _mediaHandle;
    bool _sourceUnavailable = false;
    std::unique_ptr<OpenReport> _openReport;
    QTimer *_openReportTimer = nullptr;
    std::unique_ptr<ScreenTimer> _tickTimer;
    std::unique_ptr<ScreenTimer> _playbackTicker;
    int64_t _ticks = 0;
    int64_t _generation = 0;
    std::optional<QString> _sessionLanguages;
    bool _askingLanguage = false;
    std::optional<int64_t> _accountRefreshedAtMs;
    bool _fullscreen = false;
    double _volume = 100.0;
    bool _muted = false;
    bool _captionsHidden = false;
    bool _controlsVisible = true;
    double _rate = 1.0;
    VideoFit _fit = VideoFit::contain;
    std::optional<std::chrono::microseconds> _seekPreview;
    std::optional<double> _seekTarget; // seconds
    int64_t _seekTargetAtMs = 0;
    FullscreenSwitch *_fullscreenSwitch = nullptr;
    FeedbackBubble *_bubble = nullptr;
    DesktopPlayerShortcuts *_shortcuts = nullptr;
    std::unique_ptr<DesktopClicks> _clicks; // made on the first click
    std::unique_ptr<ClockDelay> _flashTimer;
    std::unique_ptr<ClockDelay> _hideTimer;
    QString _cacheFolder;
    bool _foreground = true;
    bool _keepingAwake = false;
    bool _openFinished = false;
    bool _bootFailed = false;
    bool _disposed = false;
    std::vector<QMetaObject::Connection> _listeners;
};

// How the video layer reaches its screen.
class PlayerView::LayerHost final : public VideoLayerHost {
public:
    explicit LayerHost(PlayerView &screen) : _screen(screen) {}
    std::chrono::microseconds position() const override;
    std::chrono::microseconds duration() const override;
    double rate() const override;
    void setRate(double rate) override;
    void userSeek(std::chrono::microseconds target, const QString &via) override;
    void control(const QString &action, const QString &option) override;
    void flash(const QString &text) override;
    void tap(QPointF at) override;
    void backToLibrary() override;
    void setFit(VideoFit fit) override;
    void seekPreview(std::optional<std::chrono::microseconds> target) override;

private:
    PlayerView &_screen;
};

} // namespace vx
