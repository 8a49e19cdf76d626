// The captions part of the player screen: feeds the caption overlay from the playhead, the
// session and the screen's look, and marks the session's windows on the timeline.
// Thread contract: UI thread only; a child of the screen.
#pragma once

#include "src/ui/player/player_screen_context.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>

namespace vx {

class VideoLayer;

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

    PlayerScreenContext &_context;
    CaptionFactsWriter _marks;
    Neighbours _neighbours;
    VideoLayer *_layer;
    std::set<int64_t> _seenReady;
    // The session the set belongs to; a new session starts it empty.
    std::weak_ptr<TranslationSession> _seenOf;
};

} // namespace vx
