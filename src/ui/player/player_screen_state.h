// The facts the parts of the player screen share, each set with the one part that writes it. Every
// part reads every set through a const reference; the owner writes through the one Writer the
// screen's context hands out, and says so through the set's change notifier where readers listen.
// Thread contract: UI thread only; the context holds the sets and outlives every part.
#pragma once

#include "base/change_notifier.h"
#include "src/media/track_material.h"
#include "src/translate/ahead_probe.h"
#include "src/translate/whole_video_runs.h"
#include "src/ui/player/player_screen_services.h"
#include "src/ui/player/player_status.h"
#include "src/ui/player/seek_marks.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vx {

class PlaybackFailures;

// What the open learned of the file and the player. Writer: the playback part.
struct PlayerPlaybackFacts {
    double duration = 0; // seconds; 0 until the open read it
    bool openFinished = false;
    std::optional<double> resumeAt;
    // The file as the open holds it; none before (the source's path stands in then).
    std::optional<QString> openedPath;
    // The application is in the foreground (the screen tells the playback part).
    bool foreground = true;
};

// What translation reads: the file's ids and the caption source decided on. Writer: the caption
// source part; its notifier moves whenever the source changes (the caption panel reads its label
// again).
struct PlayerSourceFacts {
    std::optional<QString> mediaId; // the file's content id; none while unresolved
    std::optional<QString> activeMediaId; // what translation would run on
    std::optional<TrackMaterial> material; // subtitle cues translated instead of the audio
    std::optional<QString> declaredLanguage; // the source language the user declared
    bool hasAudio = true;
    bool sourceDecided = false;
};

// Translation's state on this screen. Writer: the translation part.
struct PlayerTranslationFacts {
    TranslateState translate = TranslateState::preparing;
    // Every start and stop bumps it.
    int64_t generation = 0;
    // Moves on every start or stop of translation, change of languages and sign-in or sign-out:
    // a caption source chosen before a move no longer applies.
    int64_t choiceGeneration = 0;
    std::shared_ptr<TranslationSession> session;
    std::shared_ptr<AheadProbe> ahead;
    std::optional<PlayerAttempt> attempt;
    ViewingReport *viewingReport = nullptr; // the live viewing report, if any
};

// How the screen looks, as every surface over it shows it. Writer: the controls part.
struct PlayerLook {
    bool fullscreen = false;
    bool captionsHidden = false;
    bool controlsVisible = true;
};

// Where the caption panel and the subtitle sheet stand. Writer: the layout part.
struct PlayerPanelLook {
    bool panelShown = false; // not in full screen and the caption panel open
    bool sheetOpen = false; // the subtitle sheet stands over the screen
};

// The timeline's marks of the session's windows. Writer: the captions part.
struct PlayerCaptionFacts {
    std::vector<SegmentMark> marks;
};

// What the failure logic holds. Writer: the failures part.
struct PlayerFailureFacts {
    PlaybackFailures *failures = nullptr;
    // Nothing of the file can be played (its open failed for good, or its end came right at its
    // start): the controls that act on playback go, and translation does not start.
    bool playbackFailed = false;
};

// What the demo part tells the captions and the status of the demo sample's captions.
class PlayerDemoCaptions {
public:
    virtual ~PlayerDemoCaptions() = default;
    // Demo captions are loaded, the user is signed out and no session exists.
    virtual bool demoActive() const = 0;
    // The demo cue at a caption time (none while a session exists or signed in).
    virtual CuePtr demoCueAt(double seconds) = 0;
    // The language of the demo captions shown.
    virtual QString shownLanguage() const = 0;
    // Called after a frame that drew captions: reloads when the language changed meanwhile.
    virtual void reloadIfNeeded() = 0;
};

// One set of facts and its one writer.
template<typename Facts>
class OwnedFacts {
public:
    class Writer {
    public:
        Facts *operator->() const { return &_owned->_facts; }
        Facts &operator*() const { return _owned->_facts; }
        // Tells the readers that listen.
        void notify() const { _owned->_changes.tell(); }

    private:
        friend class OwnedFacts;
        explicit Writer(OwnedFacts *owned) : _owned(owned) {}
        OwnedFacts *_owned;
    };

    explicit OwnedFacts(const char *name) : _name(name) {}
    OwnedFacts(const OwnedFacts &) = delete;
    OwnedFacts &operator=(const OwnedFacts &) = delete;

    const Facts &operator*() const { return _facts; }
    const Facts *operator->() const { return &_facts; }
    ChangeNotifier *changes() const { return &_changes; }

    // The one writer; a second call throws std::logic_error (each fact has one writer).
    Writer takeWriter()
    {
        if (_taken)
            throw std::logic_error(std::string("player screen: a second writer of the ") + _name);
        _taken = true;
        return Writer(this);
    }

private:
    class Notifier final : public ChangeNotifier {
    public:
        void tell() { notifyChanged(); }
    };

    Facts _facts{};
    mutable Notifier _changes;
    const char *_name;
    bool _taken = false;
};

using PlaybackFactsWriter = OwnedFacts<PlayerPlaybackFacts>::Writer;
using SourceFactsWriter = OwnedFacts<PlayerSourceFacts>::Writer;
using TranslationFactsWriter = OwnedFacts<PlayerTranslationFacts>::Writer;
using LookWriter = OwnedFacts<PlayerLook>::Writer;
using PanelLookWriter = OwnedFacts<PlayerPanelLook>::Writer;
using CaptionFactsWriter = OwnedFacts<PlayerCaptionFacts>::Writer;
using FailureFactsWriter = OwnedFacts<PlayerFailureFacts>::Writer;
using StatusModelWriter = OwnedFacts<PlayerStatusModel *>::Writer;
using WholeVideoWriter = OwnedFacts<WholeVideoRunPtr>::Writer;
using PlaybackReportWriter = OwnedFacts<PlaybackReport *>::Writer;

} // namespace vx
