// The player screen: plays one local video file in its video view, translates it and shows the
// captions over the picture. A thin host: it makes the screen's context and its parts (playback,
// translation, failures, controls with keys, status, captions), wires their signals, and runs
// their disposal in order. The parts share facts through the context only; the next parts
// (trackers) join the same way.
// Thread contract: UI thread only. Disposal hands the player and the file handle to a detached
// task: the player's core goes first, then the file is closed.
#pragma once

#include "src/ui/kit/navigator.h"
#include "src/ui/player/player_controls_part.h"
#include "src/ui/player/player_playback_part.h"
#include "src/ui/player/player_screen_context.h"
#include "src/ui/player/player_status_part.h"
#include "src/ui/player/player_translation_part.h"
#include "src/ui/player/video_layer.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

namespace vx {

class ControlsFade;
class DesktopControls;
class FeedbackBubble;
class LibraryButton;
class PlaybackFailures;
class PlayerCaptionsPart;
class PlayerControlsPart;
class PlayerDemoPart;
class PlayerFailuresPart;
class PlayerLayerHost;
class PlayerLayoutPart;
class PlayerSourcePart;
class PlayerPlaybackPart;
class PlayerReportsPart;
class PlayerResumePart;
class PlayerStatusLine;
class PlayerStatusPart;
class PlayerTabPart;
class PlayerTranslationPart;
class PlayerWholeVideoPart;
class SeekBar;
class TranslateChip;
class VideoView;

class PlayerView : public QWidget, public NoticeArea {
    Q_OBJECT
public:
    // Creates the player and starts the boot without waiting for it. Throws PlayerError when the
    // player cannot be made: the screen cannot be built then.
    PlayerView(PlayerScreenServices services, PlaybackSource source, PlayerViewOptions options = {},
               QWidget *parent = nullptr);
    ~PlayerView() override;

    // The parts and what they share, for the shell and the tests: what the screen knows is read
    // from the part or the fact set that owns it.
    PlayerScreenContext &context() const { return *_context; }
    PlayerPlaybackPart &playback() const { return *_playback; }
    PlayerTranslationPart &translation() const { return *_translation; }
    PlayerControlsPart &controlsPart() const { return *_controls; }
    PlayerStatusPart &status() const { return *_status; }
    PlayerWholeVideoPart &wholeVideo() const { return *_wholeVideo; }
    PlayerDemoPart &demo() const { return *_demo; }
    PlayerSourcePart &sourcePart() const { return *_source; }
    PlayerLayoutPart &layoutPart() const { return *_layout; }

    // The application went to the background (false) or came back (true). Playback pauses in
    // the background and stays paused on return.
    void setForeground(bool foreground);
    // The screen's route was asked to close: it refuses, and leaves full screen or goes back.
    // Always false (the close is refused).
    bool closeRequested();
    // Player disposals still finishing across all screens (the core going, the file closing).
    static int pendingDisposals();

    // The picture's surfaces (the picture is a child of the layer).
    VideoView *videoView() const { return _video; }
    VideoLayer *videoLayer() const { return _layer; }

    // Short notices stand over the picture, above the controls bar and beside the panel.
    QRect noticeArea() const override;

Q_SIGNALS:
    // The state changed: surfaces over the screen read it again.
    void changed();
    // The open ended (decided, failed or given up); it happens once.
    void opened();
    // T was pressed: the caption panel toggles, or in full screen the subtitle sheet opens.
    void captionPanelRequested(const QString &via);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    static QCoro::Task<void> _afterSourceDecided(QPointer<PlayerView> self);
    void _makeSurfaces();
    void _wire();
    void _onStatusAction(StatusAction action);
    void _dispose();

    PlayerScreenContext *_context = nullptr;
    PlayerPlaybackPart *_playback = nullptr;
    PlayerReportsPart *_reports = nullptr;
    std::unique_ptr<PlayerLayerHost> _layerHost;
    VideoLayer *_layer = nullptr;
    VideoView *_video = nullptr;
    PlayerStatusPart *_status = nullptr;
    PlayerFailuresPart *_failures = nullptr;
    PlayerControlsPart *_controls = nullptr;
    PlayerCaptionsPart *_captions = nullptr;
    PlayerTranslationPart *_translation = nullptr;
    PlayerTabPart *_tab = nullptr;
    PlayerWholeVideoPart *_wholeVideo = nullptr;
    PlayerDemoPart *_demo = nullptr;
    PlayerSourcePart *_source = nullptr;
    PlayerLayoutPart *_layout = nullptr;
    PlayerResumePart *_resume = nullptr;
    // Opened unseen: the short notices said meanwhile, shown once the screen shows.
    struct HeldNotices {
        bool held = false;
        std::vector<QString> texts;
    };
    std::shared_ptr<HeldNotices> _held;
};

} // namespace vx
