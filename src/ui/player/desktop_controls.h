// The controls layer of the desktop player: the shade, the top row (exit and title in full
// screen, the translate chip, the more menu), the play symbol in the middle while paused, and
// the bottom bar with the seek bar and the row of buttons. The layer only reads the screen's
// state and asks the screen for everything through DesktopControlsHost; its widgets are made
// once and refreshed in place on every change of the screen.
// Thread contract: UI thread only. The host must outlive the layer.
#pragma once

#include "src/ui/player/more_menu.h"
#include "src/ui/player/player_status.h"
#include "src/ui/player/seek_marks.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QSlider;

namespace vx {

class ControlButton;
class ControlsText;
class MoreMenuButton;
class SeekBar;
class SpeedMenuButton;

inline constexpr int kDesktopBarHeight = 92;
inline constexpr double kLargeControlScale = 1.25;
inline constexpr int kLargeControlsMinWidth = 1920; // in full screen, from this video-area width on
inline constexpr int kSeekButtonsMinWidth = 560;
inline constexpr int kVolumeSliderMinWidth = 720;
inline constexpr int kVolumeSliderWidth = 96;

// Widths are always the video area's (the window minus a docked caption panel).
double controlScale(bool fullscreen, int width);
// 92, or 115 at the large scale.
int desktopBarHeight(bool fullscreen, int width);
bool showsSeekButtons(int width);
bool showsVolumeSlider(int width);
// The top row carries the translate chip while the caption panel is not shown and the chip
// offers to sign in or to start translating.
bool topRowChipShown(TranslateState translate, bool panelShown);

// What the controls read of the player screen and ask of it. The names are the screen's
// operations; each one is the screen's whole operation unless said otherwise.
class DesktopControlsHost {
public:
    virtual ~DesktopControlsHost() = default;

    // Reads.
    virtual bool playing() const = 0;
    virtual std::chrono::microseconds position() const = 0; // the latest the player reported
    virtual std::chrono::microseconds duration() const = 0; // 0 while not known
    virtual std::optional<std::chrono::microseconds> seekPreview() const = 0;
    virtual double volume() const = 0; // 0..100
    virtual bool muted() const = 0;
    virtual bool captionsHidden() const = 0;
    virtual bool fullscreen() const = 0;
    // Not in full screen and the caption panel open.
    virtual bool panelShown() const = 0;
    virtual double rate() const = 0; // the chosen rate, not a hold's
    virtual VideoFit fit() const = 0;
    virtual QString title() const = 0;
    virtual TranslateState translateState() const = 0;
    virtual std::vector<SegmentMark> seekMarks() const = 0;
    virtual QString seekHoverLabel(std::chrono::microseconds position) const = 0;
    virtual std::vector<AudioTrackChoice> audioTracks() const = 0; // the real ones
    virtual std::optional<QString> currentAudioTrack() const = 0;
    virtual QString filePath() const = 0;
    virtual std::optional<int> videoWidth() const = 0;
    virtual std::optional<int> videoHeight() const = 0;
    // False once nothing of the file can be played: what acts on playback is not offered.
    virtual bool canPlay() const { return true; }

    // Asks.
    virtual void playPause() = 0;
    virtual void seekBy(int seconds, const QString &via) = 0;
    // Bookkeeping of a user seek, then the player's seek to the normalised target it returns.
    virtual std::chrono::microseconds userSeek(std::chrono::microseconds target, const QString &via) = 0;
    virtual void setSeekPreview(std::optional<std::chrono::microseconds> target) = 0;
    virtual void setVolume(double volume) = 0; // without a flash
    virtual void toggleMute() = 0;
    virtual void toggleCaptions() = 0;
    virtual void setFullscreen(bool on, const QString &via) = 0;
    // In full screen the subtitle sheet, otherwise the caption panel toggled with via "button".
    virtual void toggleCaptionPanel() = 0;
    // Only the state: the chosen rate (and the player's), the picture's fit. The control event
    // is the controls' part (applySpeed, applyFit below).
    virtual void setChosenRate(double rate) = 0;
    virtual void setFit(VideoFit fit) = 0;
    // Sets the player's audio track and remembers the choice.
    virtual void chooseAudioTrack(const QString &id) = 0;
    virtual void openSettings() = 0;
    virtual void backToLibrary(const QString &via) = 0;
    virtual void scheduleHide() = 0;
    virtual void control(const QString &action, const QString &option = {}) = 0;
};

class DesktopControls : public QWidget {
    Q_OBJECT
public:
    using SizeLookup = std::function<QCoro::Task<std::optional<int64_t>>(QString path)>;

    explicit DesktopControls(DesktopControlsHost &host, QWidget *parent = nullptr);
    ~DesktopControls() override;

    // Reads the host again and updates every widget in place; call on each change of the screen.
    void refresh();

    // The translate chip of the top row; shown there by topRowChipShown. The chip keeps its
    // own content and hides itself when it has none.
    void setTranslateChip(QWidget *chip);

    // The speed and fit choices of the speed menu and the more sheet: the control event, then
    // the host's state.
    void applySpeed(double rate);
    void applyFit(VideoFit fit);
    // Opens the player more sheet with one part.
    void openMore(PlayerSheetPart part);
    // Reads the file's size, then opens the file-information sheet, unless the layer is gone.
    void showFileInfo();
    // Where the file's size comes from (the local source's size by default); tests use a seam.
    void setSizeLookup(SizeLookup lookup) { _sizeLookup = std::move(lookup); }

    double scale() const { return _scale; }
    int barHeight() const;

    // The parts, for the screen's tests and for accessibility checks.
    ControlButton *exitButton() const { return _exit; }
    ControlsText *titleText() const { return _title; }
    QWidget *chipSlot() const { return _chipSlot; }
    MoreMenuButton *moreButton() const { return _more; }
    QWidget *centrePlay() const { return _centre; }
    SeekBar *seekBar() const { return _seekBar; }
    ControlButton *playButton() const { return _play; }
    ControlButton *backButton() const { return _back10; }
    ControlButton *forwardButton() const { return _forward10; }
    ControlButton *muteButton() const { return _mute; }
    QSlider *volumeSlider() const { return _volume; }
    ControlsText *timeText() const { return _time; }
    ControlButton *captionsButton() const { return _captions; }
    SpeedMenuButton *speedButton() const { return _speed; }
    ControlButton *panelButton() const { return _panel; }
    ControlButton *fullscreenButton() const { return _fullscreen; }
    QWidget *topRow() const { return _top; }
    QWidget *bottomBar() const { return _bottom; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    // The icon button of the controls: runs `action`, then restarts the auto-hide.
    ControlButton *iconButton(QWidget *parent, int size, std::function<void()> action);
    void applyScale(double scale);
    void placeParts();
    void chooseMore(const QString &value);
    static QCoro::Task<void> _showFileInfo(QPointer<DesktopControls> self);

    DesktopControlsHost &_host;
    double _scale = 0; // none applied yet
    SizeLookup _sizeLookup;
    bool _settingVolume = false;

    QWidget *_top;
    ControlButton *_exit;
    ControlsText *_title;
    QWidget *_chipSlot;
    QPointer<QWidget> _chip;
    MoreMenuButton *_more;
    QWidget *_centre;
    QWidget *_bottom;
    QWidget *_row;
    SeekBar *_seekBar;
    ControlButton *_play;
    ControlButton *_back10;
    ControlButton *_forward10;
    ControlButton *_mute;
    QSlider *_volume;
    ControlsText *_time;
    ControlButton *_captions;
    SpeedMenuButton *_speed;
    ControlButton *_panel;
    ControlButton *_fullscreen;
};

// One line of white text over the picture with a faint shadow; cut with an ellipsis when
// `elide` is set and the line is too narrow.
class ControlsText : public QWidget {
    Q_OBJECT
public:
    ControlsText(int pixelSize, bool elide, QWidget *parent = nullptr);
    void setText(const QString &text);
    const QString &text() const { return _text; }
    void setScale(double scale);
    // The text as painted now (elided or whole).
    QString shownText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QFont textFont() const;

    QString _text;
    int _pixelSize;
    bool _elide;
    double _scale = 1.0;
};

} // namespace vx
