// What the parts of the player screen share: the services, the source, the player facade and the
// facts one part learns and the others read (the media ids, the duration, the generation, the
// session, the look of the screen). The parts never reach into each other: they read these
// facts, change the ones they own, and say so through the signals here or their own.
// Thread contract: UI thread only. The screen owns it; it outlives every part.
#pragma once

#include "player/player_facade.h"
#include "protocol/runtime_policy.h"
#include "src/media/track_material.h"
#include "src/translate/ahead_probe.h"
#include "src/tabs/tabs_model.h"
#include "src/translate/playback_source.h"
#include "src/translate/whole_video_runs.h"
#include "src/ui/player/player_screen_services.h"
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
};

// Seconds as the player's time in microseconds; 0 for a value that is not finite.
inline std::chrono::microseconds secondsToMicros(double seconds)
{
    return std::chrono::microseconds(std::isfinite(seconds) ? std::llround(seconds * 1e6) : 0);
}

// A command to the player without waiting for it. The screen may close before the player
// answers; the request then fails as disposed, which is no error of anyone's.
void sendToPlayer(QCoro::Task<void> request);

// What the open learned of the media, and the caption source it decided on.
struct PlayerMediaFacts {
    std::optional<QString> mediaId; // the file's content id; none while unresolved
    std::optional<QString> activeMediaId; // what translation would run on
    std::optional<TrackMaterial> material; // subtitle cues translated instead of the audio
    std::optional<QString> declaredLanguage; // the source language the user declared
    double duration = 0; // seconds; 0 until the open read it
    bool hasAudio = true;
    bool sourceDecided = false;
};

// What the demo part tells the others of the demo sample's captions.
struct PlayerDemoFacts {
    // Demo captions are loaded, the user is signed out and no session exists.
    std::function<bool()> active;
    // The demo cue at a caption time (none while a session exists or signed in).
    std::function<CuePtr(double)> cueAt;
    // The language of the demo captions shown.
    std::function<QString()> language;
    // Called after a frame that drew captions: reloads when the language changed meanwhile.
    std::function<void()> reloadIfNeeded;
};

// How the screen looks right now, as every surface over it shows it.
struct PlayerLook {
    TranslateState translate = TranslateState::preparing;
    bool fullscreen = false;
    bool captionsHidden = false;
    bool controlsVisible = true;
    bool panelShown = false; // not in full screen and the caption panel open
    bool sheetOpen = false; // the subtitle sheet stands over the screen
};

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
    PlayerFacade *livePlayer() const { return !disposed && _player && _player->live() ? _player.get() : nullptr; }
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

    // The shared facts. Each has one part that writes it (named); the others only read.
    PlayerMediaFacts media; // playback
    PlayerLook look; // translate: translation; fullscreen, captions, controls: controls
    int64_t generation = 0; // translation: every start and stop bumps it
    bool disposed = false; // the screen
    bool foreground = true; // the screen
    bool openFinished = false; // playback
    // Nothing of the file can be played (its open failed for good, or its end came right at its
    // start): the controls that act on playback go, and translation does not start.
    bool playbackFailed = false; // failures
    std::shared_ptr<TranslationSession> session; // translation
    std::shared_ptr<AheadProbe> ahead; // translation
    std::optional<PlayerAttempt> attempt; // translation
    PlaybackReport *playbackReport = nullptr; // playback: the live playback report, if any
    ViewingReport *viewingReport = nullptr; // translation: the live viewing report, if any
    std::vector<SegmentMark> marks; // captions
    std::optional<double> resumeAt; // playback
    PlayerStatusModel *status = nullptr; // status
    PlaybackFailures *failures = nullptr; // failures
    // The file as the open holds it; none before (the source's path stands in then).
    std::optional<QString> openedPath; // playback
    // The controls' bar height over the picture, which the captions keep clear of.
    std::function<int()> controlsInset; // controls
    WholeVideoRunPtr wholeVideo; // whole video: the attached run, null when none
    // The demo sample's captions for a signed-out screen; empty until the demo part fills them.
    PlayerDemoFacts demo; // demo
    // Moves on every start or stop of translation, change of languages and sign-in or sign-out:
    // a caption source chosen before a move no longer applies.
    int64_t choiceGeneration = 0; // translation
    // Moves whenever the caption source changes, so the caption panel reads its label again.
    ValueNotifier<int64_t> sourceChanges{0}; // source
    // Run before every start of translation: the caption source follows the declared language;
    // false when translation may not go on.
    std::function<bool()> refreshSourceLanguage; // source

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
};

} // namespace vx
