// What the parts of the player screen share: the services, the source, the player facade and the
// facts one part learns and the others read (the media ids, the duration, the generation, the
// session, the look of the screen), each set with its one writer (player_screen_state.h). The
// parts never reach into each other: they read these facts, change the ones they own, and say so
// through the signals here or their own.
// Thread contract: UI thread only. The screen owns it; it outlives every part.
#pragma once

#include "player/player_facade.h"
#include "protocol/runtime_policy.h"
#include "src/media/track_material.h"
#include "src/tabs/tabs_model.h"
#include "src/translate/ahead_probe.h"
#include "src/translate/playback_source.h"
#include "src/translate/whole_video_runs.h"
#include "src/ui/player/player_screen_services.h"
#include "src/ui/player/player_screen_state.h"
#include "src/ui/player/player_status.h"
#include "src/ui/player/seek_marks.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vx {

class Clock;
class PlaybackFailures;

struct PlayerViewOptions {
    // How the tab was opened ("sample" for the demo sample); none when not known.
    std::optional<QString> via;
    // The screen's title; the file's name when none.
    std::optional<QString> title;
    // The back and library actions (both turn the tab back into the start page).
    std::function<void()> onBack;
    std::function<void()> onLibrary;
    // The more menu's "settings" (the shell opens its settings page; none: nothing).
    std::function<void()> onSettings;
    // Software rendering even where OpenGL exists (tests of the fallback).
    bool softwareVideo = false;
    // libmpv's audio output; when none, the system's sound, or the null output where there is
    // nowhere to send sound. Tests pass "null".
    std::optional<QString> audioOutput;
    // The tab's frame-capture slot: the screen offers its snapshot there while it lives (none:
    // nothing is offered).
    std::shared_ptr<SnapshotterHolder> snapshotter;
    // Told whether a whole-video preparation attached to this screen runs (the shell marks the
    // tab with it); nothing when empty.
    std::function<void(bool running)> onWholeVideoRunning;
    // The id of the tab the screen stands in, as the run registry records it.
    QString tab;
    // The screen opens where nobody sees it (a page stands over the shell): the video waits,
    // paused where it opens (its resume point), and its notices wait with it, until the screen
    // first shows, so a video opened under a page is never heard before it is seen. Only the
    // opening waits: a video already playing when a page opens over it (the account page) plays
    // on under the page.
    bool opensUnseen = false;
};

// Seconds as the player's time in microseconds; 0 for a value that is not finite.
inline std::chrono::microseconds secondsToMicros(double seconds)
{
    return std::chrono::microseconds(std::isfinite(seconds) ? std::llround(seconds * 1e6) : 0);
}

// A command to the player without waiting for it. The screen may close before the player
// answers; the request then fails as disposed, which is no error of anyone's.
void sendToPlayer(QCoro::Task<void> request);

class PlayerScreenContext : public QObject {
    Q_OBJECT
public:
    // Fills the services' empty reports and sign-in with do-nothing ones. Throws
    // std::invalid_argument without settings.
    PlayerScreenContext(PlayerScreenServices services, PlaybackSource source, PlayerViewOptions options,
                        QWidget *screen);
    ~PlayerScreenContext() override;

    const PlayerScreenServices &services() const { return _services; }
    const PlaybackSource &source() const { return _source; }
    const PlayerViewOptions &options() const { return _options; }
    const QString &title() const { return _title; }
    // The key of the video in the library and the per-video settings.
    const QString &libraryKey() const { return _source.address(); }
    // The screen's widget: parent of the surfaces, visible or not.
    QWidget *screen() const { return _screen; }
    // Whether the reports are the screen's own do-nothing ones (product events then go nowhere).
    bool ownReports() const { return _ownReports != nullptr; }

    // The player's facade; null until the player exists and after disposal.
    PlayerFacade *player() const { return _player; }
    void setPlayer(PlayerFacade *player) { _player = player; }
    // The facade while the player can take commands; null once the screen is disposed.
    PlayerFacade *livePlayer() const { return !_disposed && _player && _player->live() ? _player.get() : nullptr; }
    // The playhead in seconds (0 while unknown), and whether the video plays.
    double position() const;
    bool playing() const;

    Clock &clock() const;
    // The runtime policy, read once per screen.
    const RuntimePolicy &policy() const;
    std::unique_ptr<ScreenTimer> makeTimer() const;
    bool signedIn() const;
    // The screen shows and the application is in the foreground.
    bool visibleNow() const;

    // The source language of the captions: the material's, or the one declared for the video.
    std::optional<QString> actualSrcLang() const;
    // Whether a window's captions are ready: in the session, or found on the service ahead.
    bool windowReadyHere(int64_t index) const;
    bool windowReady(int64_t index) const;

    // Nothing of the file can be played now: it failed for good, or the player refused to open it
    // and has reported no duration since (one that still comes makes it playable again).
    bool playbackBlocked() const;

    // One counted control event ("app_control"), with the current attempt if any.
    void control(const QString &action, const std::optional<QString> &option = std::nullopt);

    // The screen's state changed: the status and every surface read it again.
    void rebuild() { Q_EMIT changed(); }
    // The playhead or what the captions show changed.
    void refreshOverlay() { Q_EMIT overlayStale(); }

    // The shared facts, read by every part. Each set is written by the one part that took its
    // writer (named); a second taker gets std::logic_error.
    const PlayerPlaybackFacts &playbackFacts() const { return *_playbackFacts; }
    PlaybackFactsWriter takePlaybackWriter() { return _playbackFacts.takeWriter(); } // playback
    const PlayerSourceFacts &sourceFacts() const { return *_sourceFacts; }
    // Moves whenever the caption source changes.
    ChangeNotifier *sourceChanges() const { return _sourceFacts.changes(); }
    SourceFactsWriter takeSourceWriter() { return _sourceFacts.takeWriter(); } // caption source
    const PlayerTranslationFacts &translationFacts() const { return *_translationFacts; }
    TranslationFactsWriter takeTranslationWriter() { return _translationFacts.takeWriter(); } // translation
    const PlayerLook &look() const { return *_look; }
    LookWriter takeLookWriter() { return _look.takeWriter(); } // controls
    const PlayerPanelLook &panelLook() const { return *_panelLook; }
    PanelLookWriter takePanelLookWriter() { return _panelLook.takeWriter(); } // layout
    const PlayerCaptionFacts &captionFacts() const { return *_captionFacts; }
    CaptionFactsWriter takeCaptionWriter() { return _captionFacts.takeWriter(); } // captions
    const PlayerFailureFacts &failureFacts() const { return *_failureFacts; }
    PlaybackFailures *failures() const { return _failureFacts->failures; }
    FailureFactsWriter takeFailureWriter() { return _failureFacts.takeWriter(); } // failures
    PlayerStatusModel *status() const { return *_status; }
    StatusModelWriter takeStatusWriter() { return _status.takeWriter(); } // status
    // The whole-video run attached to the screen; null when none.
    const WholeVideoRunPtr &wholeVideo() const { return *_wholeVideo; }
    WholeVideoWriter takeWholeVideoWriter() { return _wholeVideo.takeWriter(); } // whole video
    // The live playback report, if any.
    PlaybackReport *playbackReport() const { return *_playbackReport; }
    PlaybackReportWriter takePlaybackReportWriter() { return _playbackReport.takeWriter(); } // reports

    // The screen is being disposed of: the parts stop acting. Only the screen (or a test standing
    // in for it) marks it.
    bool disposed() const { return _disposed; }
    void markDisposed() { _disposed = true; }

Q_SIGNALS:
    void changed();
    void overlayStale();

private:
    PlayerScreenServices _services;
    std::unique_ptr<PlayerReports> _ownReports;
    std::unique_ptr<SignedOutAuth> _ownAuth;
    PlaybackSource _source;
    PlayerViewOptions _options;
    QString _title;
    QWidget *_screen;
    QPointer<PlayerFacade> _player;
    mutable std::optional<RuntimePolicy> _policy;
    bool _disposed = false;
    OwnedFacts<PlayerPlaybackFacts> _playbackFacts{"playback facts"};
    OwnedFacts<PlayerSourceFacts> _sourceFacts{"caption source facts"};
    OwnedFacts<PlayerTranslationFacts> _translationFacts{"translation facts"};
    OwnedFacts<PlayerLook> _look{"look"};
    OwnedFacts<PlayerPanelLook> _panelLook{"panel look"};
    OwnedFacts<PlayerCaptionFacts> _captionFacts{"caption marks"};
    OwnedFacts<PlayerFailureFacts> _failureFacts{"failure facts"};
    OwnedFacts<PlayerStatusModel *> _status{"status model"};
    OwnedFacts<WholeVideoRunPtr> _wholeVideo{"whole-video run"};
    OwnedFacts<PlaybackReport *> _playbackReport{"playback report"};
};

} // namespace vx
