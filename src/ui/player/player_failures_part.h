// The failures part of the player screen: the failure logic (PlaybackFailures) over the screen's
// player, the player's error stream and log lines, the stalls, and the banner and the
// undecodable-picture notice over the picture.
// Thread contract: UI thread only; a child of the screen. Product events may go out after the
// screen went: the metrics and the reports outlive it.
#pragma once

#include "src/ui/player/player_screen_context.h"

#include <QObject>

#include <exception>
#include <functional>
#include <memory>

namespace vx {

class PlaybackFailures;
class VideoLayer;

class PlayerFailuresPart : public QObject {
    Q_OBJECT
public:
    // What the failure logic asks of the playback report, which the playback part holds.
    struct Neighbours {
        // Tells the playback report the position after a seek it did not see.
        std::function<void(double seconds)> markPosition;
        // Whether a playback report runs (played seconds are told only then).
        std::function<bool()> playbackReported;
    };

    // Makes the failure logic (into the context) and the banner and notice in `layer`'s slots.
    // Listens to the context's player, which exists by now.
    PlayerFailuresPart(PlayerScreenContext &context, VideoLayer *layer, Neighbours neighbours);
    ~PlayerFailuresPart() override;

    PlaybackFailures *logic() const { return _failures; }
    // The screen could not be made to play: "initialization", "source_unavailable" or
    // "duration_closed".
    void initializationFailed(const QString &reason, std::exception_ptr error = nullptr);
    // The player's error stream: its error log lines and the errors that end a file.
    void onPlayerError(const QString &text);
    // Playback reached the end of the file at `position`, well before its duration.
    void playbackEndedEarly(double position);
    // A stall still under way ends with the screen.
    void endStall();
    // Lets go of the failure logic before the screen's surfaces go.
    void release();

Q_SIGNALS:
    // The screen cannot start: its ticks, reports and session stop.
    void stopRequested();

private:
    void _judgePlayerError(const QString &text);
    class Seam;
    void onLog(const PlayerLogMessage &message);
    void onFileFailed(int error);

    PlayerScreenContext &_context;
    FailureFactsWriter _facts;
    Neighbours _neighbours;
    std::unique_ptr<Seam> _seam;
    PlaybackFailures *_failures = nullptr;
};

} // namespace vx
