// The captions part of the player screen: chooses the cue the caption overlay shows from the
// playhead, the session and the screen's look, and marks the session's windows on the timeline.
// Thread contract: UI thread only; a child of the screen.
#pragma once

#include "src/ui/player/player_screen_context.h"
#include "src/ui/player/subtitle_view.h"

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>

namespace vx {

class AppSettings;
class Navigator;
class VideoLayer;

inline constexpr int kCaptionNoticeGap = 8; // between a notice over the picture and the caption

// What the screen knows when the caption overlay is fed.
struct CaptionFeedState {
    std::shared_ptr<TranslationSession> session;
    std::optional<QString> activeMediaId; // the caption time offset is kept per video
    std::optional<QString> actualSourceLanguage;
    // The demo sample without a session: its cue at a caption time, and its captions' language.
    std::function<CuePtr(double)> demoCueAt;
    std::optional<QString> demoLanguage;
    bool captionsHidden = false;
    bool sheetOpen = false;
    bool controlsVisible = true;
    double controlsBottomInset = 0; // the desktop bar's height
    // From the video area's bottom to just above a short notice over the picture (0 without
    // one): the caption rests above it, so neither covers the other.
    double noticeInset = 0;
    double viewTopInset = 0;
    std::optional<CaptionStatus> status; // none while the caption panel shows or sign-in is needed
    bool statusBeforeSession = false;
    bool demoActive = false;
    // Told after the frame that a session cue was drawn: the cue, the window that holds it (or
    // the playhead's window when no view holds it) and that window's cues (empty then).
    std::function<void(const CuePtr &cue, int64_t window, const CueList &windowCues)> cueDrawn;
};

// Chooses what the caption overlay shows for a reported position `x` (seconds) and hands it to
// the layer: the session's cue at the caption time (the position less the video's offset in
// `settings`), else the demo's; none while the captions are hidden, unless the subtitle sheet
// shows them. After the frame, a session cue at `x` is measured and told to `state.cueDrawn`
// (while the layer shows). `tapAction` and `captionSetting` come from the screen.
void feedCaptions(VideoLayer &layer, const AppSettings &settings, double x, const CaptionFeedState &state,
                  std::function<void()> tapAction, std::function<void(const QString &)> captionSetting);

class PlayerCaptionsPart : public QObject {
    Q_OBJECT
public:
    struct Neighbours {
        // The demo sample's captions while signed out (none: never).
        PlayerDemoCaptions *demo = nullptr;
        // The controls' bar height over the picture, which the captions keep clear of.
        std::function<int()> controlsInset;
    };

    PlayerCaptionsPart(PlayerScreenContext &context, VideoLayer *layer, Neighbours neighbours);
    PlayerCaptionsPart(PlayerScreenContext &context, VideoLayer *layer);

    // Hands the overlay the playhead and its inputs, then the timeline its marks.
    void refresh();

    // Windows of the current session seen with their captions ready (or without speech); they
    // stay marked after the session lets go of them behind the playhead.
    const std::set<int64_t> &seenReady() const { return _seenReady; }

Q_SIGNALS:
    // The overlay and the marks were fed: the controls read them again.
    void fed();
    // A tap on the captions (it toggles the controls).
    void tapped();

private:
    void _noteReadyWindows();
    // The notice inset of the navigator's notice over the video area; listens to its moves.
    double _noticeInset();

    PlayerScreenContext &_context;
    CaptionFactsWriter _marks;
    Neighbours _neighbours;
    VideoLayer *_layer;
    std::set<int64_t> _seenReady;
    // The session the set belongs to; a new session starts it empty.
    std::weak_ptr<TranslationSession> _seenOf;
    QPointer<Navigator> _noticesOf; // whose notice moves feed the overlay again
};

} // namespace vx
