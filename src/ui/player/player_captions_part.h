// The captions part of the player screen: feeds the caption overlay from the playhead, the
// session and the screen's look, and marks the session's windows on the timeline.
// Thread contract: UI thread only; a child of the screen.
#pragma once

#include "src/ui/player/player_screen_context.h"

#include <QObject>

namespace vx {

class VideoLayer;

class PlayerCaptionsPart : public QObject {
    Q_OBJECT
public:
    PlayerCaptionsPart(PlayerScreenContext &context, VideoLayer *layer);

    // Hands the overlay the playhead and its inputs, then the timeline its marks.
    void refresh();

Q_SIGNALS:
    // The overlay and the marks were fed: the controls read them again.
    void fed();
    // A tap on the captions (it toggles the controls).
    void tapped();

private:
    PlayerScreenContext &_context;
    VideoLayer *_layer;
};

} // namespace vx
