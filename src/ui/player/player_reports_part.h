// The reports of the player screen's playback: the open report ("app_video_open"), which waits
// for the file's facts a little and then goes with what it has, and the playback report with
// its ticker, which also lets the failure watch read the player while a stall lasts. The ticker
// beats only while playback goes on.
// Thread contract: UI thread only; a child of the screen. The playback part says what happens
// to the file (through the screen's wiring); this part only reports it.
#pragma once

#include "src/ui/player/player_screen_context.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace vx {

// The open report goes out with what it holds after this long, if the file's facts are late.
inline constexpr std::chrono::milliseconds kOpenReportDelay{5000};

class PlayerReportsPart : public QObject {
    Q_OBJECT
public:
    struct Neighbours {
        // Whether a translation runs now (for the playback samples).
        std::function<bool()> translating;
    };

    PlayerReportsPart(PlayerScreenContext &context, Neighbours neighbours);
    ~PlayerReportsPart() override;

    // The open began with these facts: its report waits for the file's, and playback is
    // reported from now on.
    void openBegan(const MetricProps &props);
    // The file is in the player: the ticker samples it.
    void fileLoaded();
    // The open report goes now, with `facts` added; later calls do nothing.
    void sendOpenReport(const MetricProps &facts = {});
    // The open report hears of a translation attempt before it starts; the playback report once
    // it has.
    void beforeAttempt();
    void attemptStarted();
    // The playback report, while one runs: whether it does, and a position it did not see.
    bool reporting() const { return _playback != nullptr; }
    void markPosition(double seconds);
    // The video played to its end.
    void completed();
    // The screen stops playing (a failure or the leave): the ticker stops, playback ends as left.
    void stop();

private:
    void _updateTicker();
    void _beat();
    void _startPlayback();
    void _endPlayback(const QString &reason);
    PlaybackSample _sample(double position, std::optional<bool> ended) const;

    PlayerScreenContext &_context;
    PlaybackReportWriter _report;
    Neighbours _neighbours;
    std::unique_ptr<OpenReport> _openReport;
    QTimer *_openReportTimer = nullptr;
    std::unique_ptr<ScreenTimer> _ticker;
    bool _stopped = false;
    std::unique_ptr<PlaybackReport> _playback;
};

} // namespace vx
