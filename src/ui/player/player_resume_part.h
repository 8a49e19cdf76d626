// The resume notice of the player screen: once playback went back to where the library left the
// video, "Resumed from 12:34" with "Start over", which seeks to the start as a restart.
// Thread contract: UI thread only; a child of the screen. The notice closes with the screen,
// also when it has not become visible yet.
#pragma once

#include "src/ui/player/player_screen_context.h"
#include "src/ui/player/resume_snack.h"

#include <QObject>

#include <functional>
#include <optional>

namespace vx {

class PlayerResumePart : public QObject {
    Q_OBJECT
public:
    struct Neighbours {
        // Seeks to the start the way the user's own seeks go, named "restart".
        std::function<void()> startOver;
    };

    PlayerResumePart(PlayerScreenContext &context, Neighbours neighbours);
    ~PlayerResumePart() override;

    // Playback resumed at `seconds`: the notice says so (once the hold ends, while held).
    void resumed(double seconds);
    // While the screen is unseen the notice waits; release shows what waited.
    void hold() { _held = true; }
    void release();
    // The screen goes: the notice goes with it.
    void close() { _snack.close(); }

    const ResumeSnack &snack() const { return _snack; }

private:
    PlayerScreenContext &_context;
    Neighbours _neighbours;
    ResumeSnack _snack;
    bool _held = false;
    std::optional<double> _waiting;
};

} // namespace vx
