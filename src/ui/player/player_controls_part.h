// The controls part of the player screen: the fading controls layer over the picture, the library
// button and the floating translate chip, and what the controls, the keys, the clicks, the wheel
// and the gestures do (play/pause, seeks, volume and mute, hiding the captions, the speed, the
// picture's fit, full screen, the controls' auto-hide, the flash, going back to the library).
// Thread contract: UI thread only; a child of the screen.
#pragma once

#include "src/ui/player/desktop_shortcuts.h"
#include "src/ui/player/player_screen_context.h"
#include "src/ui/player/video_layer.h"

#include <QObject>

#include <chrono>
#include <memory>
#include <optional>

namespace vx {

class ClockDelay;
class ControlsFade;
class DesktopControls;
class DesktopPlayerShortcuts;
class FeedbackBubble;
class FullscreenSwitch;
class LibraryButton;
class PlayerControlsHost;
class PlayerInput;
class SeekBar;
class TranslateChip;

// A user seek counts as landed once the player reports within this of its target, or after this
// long in any case.
inline constexpr double kSeekLandedSeconds = 1.0;
inline constexpr int64_t kSeekShownMs = 2000;

class PlayerControlsPart : public QObject {
    Q_OBJECT
public:
    // Sets up the keys, the bubble and the full-screen switch, then the controls in `layer`.
    PlayerControlsPart(PlayerScreenContext &context, VideoLayer *layer);
    ~PlayerControlsPart() override;

    DesktopControls *controls() const { return _controls; }
    // The controls' bar height over the picture, which the captions and notices keep clear of.
    int controlsInset() const;
    ControlsFade *fade() const { return _fade; }
    LibraryButton *libraryButton() const { return _library; }
    TranslateChip *floatingChip() const { return _chip; }
    FeedbackBubble *bubble() const { return _bubble; }
    DesktopPlayerShortcuts *shortcuts() const;
    SeekBar *seekBar() const;
    double volume() const { return _volume; }
    bool muted() const { return _muted; }
    // The rate chosen in the speed menu (a hold for double speed does not change it).
    double rate() const { return _rate; }
    VideoFit fit() const { return _fit; }
    bool fullscreenChanging() const;
    std::optional<std::chrono::microseconds> seekPreview() const { return _seekPreview; }
    // Where the controls show the playhead: the target of a user seek until the player reports
    // from there (or a moment has passed), else the player's position.
    double shownPosition() const;

    // Play or pause; play at the end starts again from the beginning.
    void togglePlay();
    // A relative seek by whole seconds ("key" or "button"), flashed once the player did it.
    void seekBy(int seconds, const QString &via);
    // Bookkeeping of a user seek, then the player's seek; gives the normalised target.
    std::chrono::microseconds _userSeek(std::chrono::microseconds target, const QString &via = QStringLiteral("bar"));
    // Clamped to 0..100 and rounded; unmutes; stored for the next screen.
    void setVolume(double value, bool flash = false);
    void toggleMute();
    void toggleCaptions();
    void setChosenRate(double rate);
    void setFit(VideoFit fit);
    void setSeekPreview(std::optional<std::chrono::microseconds> target);
    void chooseAudioTrack(const QString &id);
    // One switch at a time; `via` is "button", "key" or "double_click".
    void setFullscreen(bool on, const QString &via = QStringLiteral("button"));
    // Counts the control ("button", "key" or "mouse"), leaves full screen and goes back.
    void backToLibrary(const QString &via = QStringLiteral("button"));
    // Asks the shell to go back, from the event loop.
    void leave();
    // (Re)starts the controls' auto-hide; it hides them only if the video plays by then.
    void scheduleHide();
    // Whether `focus` is one of the controls that fade (the bar's, the library button).
    bool focusInControls(const QWidget *focus) const;
    // Keeps the controls up (no auto-hide) until the next scheduleHide.
    void holdControls();
    void toggleControls();
    // Shows hidden controls and restarts the auto-hide (activity over the picture).
    void showControls();
    void flash(const QString &text, StatusIcon icon, std::optional<QString> detail = std::nullopt,
               std::chrono::milliseconds duration = kFlashDuration);
    // A click on the picture: play or pause, or on a double click full screen.
    void tap();

    // The stored volume for the next screen, once the player exists.
    void restoreVolume();
    // The player reported a new position: a user seek may have landed.
    void onPosition();
    // Reads the screen's state into the controls, the library button and the floating chip.
    void refresh();
    void placeFloatingChip();
    // The screen goes: no more timers, and the window leaves full screen if this screen set it.
    void dispose();

Q_SIGNALS:
    // T was pressed or the panel button clicked: the caption panel toggles.
    void captionPanelRequested(const QString &via);
    // The screen is about to go back to the library.
    void leaving();
    // The more menu switched the player to this audio track.
    void audioTrackChosen(const QString &id);

private:
    void setUpKeys();
    void makeControls();
    void setControlsVisible(bool visible);
    void onFullscreenSwitched();
    static QCoro::Task<void> _seekByTask(QPointer<PlayerControlsPart> self, int seconds, QString via);
    // The bookkeeping of every user seek: the normalised target, and the "seek" control.
    std::chrono::microseconds _noteUserSeek(std::chrono::microseconds target, const QString &via);
    // The player while its file can play; null otherwise.
    PlayerFacade *_playablePlayer() const;

    PlayerScreenContext &_context;
    LookWriter _look;
    VideoLayer *_layer;
    std::unique_ptr<PlayerControlsHost> _host;
    std::unique_ptr<PlayerInput> _input;
    DesktopControls *_controls = nullptr;
    ControlsFade *_fade = nullptr;
    LibraryButton *_library = nullptr;
    QWidget *_chipHolder = nullptr; // shows the floating chip, which shows itself only with content
    TranslateChip *_chip = nullptr;
    QObject *_hoverWatch = nullptr;
    FeedbackBubble *_bubble = nullptr;
    FullscreenSwitch *_fullscreenSwitch = nullptr;
    std::unique_ptr<ClockDelay> _flashTimer;
    std::unique_ptr<ClockDelay> _hideTimer;
    double _volume = 100.0;
    bool _muted = false;
    double _rate = 1.0;
    VideoFit _fit = VideoFit::contain;
    std::optional<std::chrono::microseconds> _seekPreview;
    std::optional<double> _seekTarget; // seconds
    int64_t _seekTargetAtMs = 0;
};

} // namespace vx
