// The controls' more menu (file info, picture, audio track, settings) and the player's sheet of
// playback options it opens: the speed, the picture's fit and, with more than one, the audio
// tracks. Thread contract: UI thread only; the text rules are pure.
#pragma once

#include "src/ui/player/control_icons.h"
#include "src/ui/player/video_layer.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

class QMenu;
class QPushButton;

namespace vx {

class ModalRoute;
class Navigator;

enum class PlayerSheetPart { speed, aspect, audio };

// One audio track of the player, as the sheet lists it.
struct AudioTrackChoice {
    QString id; // libmpv's track number ("1", "2", …)
    QString title;
    QString language;
    friend bool operator==(const AudioTrackChoice &, const AudioTrackChoice &) = default;
};

// Title and language joined by " · " (those present), else "Track " and the id.
QString audioTrackLabel(const AudioTrackChoice &track);
// The fit as the aspect control event names it: "fit" (contain), "fill" (cover), "stretch" (fill).
QString fitOption(VideoFit fit);

// The three-dot button and its menu. Items, in order: "info", "aspect" (only while the file can
// play), "audio" (only while it can play and has more than one audio track) and "settings";
// choosing one calls `choose` with that value. Opening the menu does not restart the controls'
// auto-hide.
class MoreMenuButton : public ControlButton {
    Q_OBJECT
public:
    explicit MoreMenuButton(std::function<void(const QString &value)> choose, QWidget *parent = nullptr);

    void setAudioTrackCount(size_t count);
    // Over a file that cannot play, the picture and the audio track have nothing to act on.
    void setPlayable(bool playable);
    QMenu *menu() const { return _menu; }
    // The values of the items the menu shows now, in order.
    QStringList shownValues() const;
    void openMenu();

private:
    void showItems();

    std::function<void(const QString &)> _choose;
    QMenu *_menu;
    QAction *_aspect = nullptr;
    QAction *_audio = nullptr;
    size_t _audioTracks = 0;
    bool _playable = true;
};

struct PlayerMoreSheetOptions {
    std::optional<PlayerSheetPart> part; // none: every part
    double rate = 1.0;
    VideoFit fit = VideoFit::contain;
    std::vector<AudioTrackChoice> tracks;
    std::optional<QString> currentTrack;
    std::function<void(double)> onSpeed;
    std::function<void(VideoFit)> onFit;
    // The screen sets the player's audio track and remembers the choice.
    std::function<void(const QString &id)> onAudio;
};

// "播放速度", "画面", "音轨", or "更多" for every part; translated.
QString playerMoreSheetTitle(std::optional<PlayerSheetPart> part);

// The sheet's content. Each pick calls its callback and closes the sheet.
class PlayerMoreSheet : public QWidget {
    Q_OBJECT
public:
    explicit PlayerMoreSheet(PlayerMoreSheetOptions options, QWidget *parent = nullptr);

    // The choices in order, for tests and keyboard users: rates, fits, tracks.
    const std::vector<QPushButton *> &rateButtons() const { return _rates; }
    const std::vector<QPushButton *> &fitButtons() const { return _fits; }
    const std::vector<QPushButton *> &trackButtons() const { return _tracks; }

private:
    void pick(const std::function<void()> &call);

    PlayerMoreSheetOptions _options;
    std::vector<QPushButton *> _rates;
    std::vector<QPushButton *> _fits;
    std::vector<QPushButton *> _tracks;
};

// Opens the sheet as the navigator's titled picker dialog; the route closes with the first pick.
ModalRoute *openPlayerMoreSheet(Navigator &navigator, PlayerMoreSheetOptions options);

} // namespace vx
