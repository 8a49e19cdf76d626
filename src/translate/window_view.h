// One window's state in a live session, as the window's run makes it and the player reads it,
// with the phases a window goes through.
// Thread contract: UI thread only.
#pragma once

#include "base/clock.h"
#include "protocol/cue.h"
#include "protocol/window_pcm.h"
#include "src/telemetry/window_measures.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace vx {

class ExtractProgress;

enum class WindowPhase { lookup, extracting, submitting, waiting, ready, noSpeech, gap, failed };

// The telemetry name: "no_speech" for noSpeech, otherwise the member name.
QString windowPhaseName(WindowPhase phase);
// The member name ("noSpeech"), as "window_done" records it.
QString windowPhaseMemberName(WindowPhase phase);
// ready, noSpeech and gap end a window; failed does not count as ready on arrival.
bool isTerminalPhase(WindowPhase phase);

// The reason a session stops itself; the only one there is.
inline constexpr char kStopMaintenance[] = "maintenance";
// Back-offs of one window after which its status says why it is not getting on: one retry is
// routine, more are worth telling.
inline constexpr int64_t kRetriesBeforeTelling = 2;

// One window's state in a live session, made by the window's run. Read by the player.
class WindowView {
public:
    WindowView(int64_t index, bool admitted, Clock &clock);

    const int64_t index;
    std::shared_ptr<WindowSpan> span;
    // May proceed while playback is paused (the window was current when its run started).
    bool admitted;
    // Still in its first admission: becomes admitted as soon as it is the current window.
    bool initialAdmission = true;
    CueList cues;
    std::optional<QString> errorCode;
    std::shared_ptr<ExtractProgress> extractProgress;
    int64_t extractTries = 0;
    std::optional<QString> extractLastReason;
    bool extractStarted = false;
    // Back-offs this run took since the service last showed the window's job, and the failure
    // code behind the last one.
    int64_t retries = 0;
    std::optional<QString> retryCode;
    // While the run sleeps out a back-off: the session's reconnection count when the sleep began.
    std::optional<int64_t> backoffSince;
    // The last back-off follows the service's word that the window's job is gone: once it is
    // slept, the window's material goes to the service again.
    bool jobLost = false;
    // The run sleeps until a rate-limit cool-down ends.
    bool coolingDown = false;
    // The run that made this view is still going.
    bool running = true;

    WindowPhase phase() const { return _phase; }
    // A different phase restarts the phase clock.
    void setPhase(WindowPhase phase);
    int64_t phaseMs() const;
    void finishInitialAdmission()
    {
        admitted = false;
        initialAdmission = false;
    }
    void noteRetry(QString code)
    {
        retries += 1;
        retryCode = std::move(code);
    }
    // The code behind the retries once they are worth telling, while the window is still on
    // its way; none otherwise.
    std::optional<QString> retryStatusCode() const;

private:
    Clock &_clock;
    WindowPhase _phase = WindowPhase::lookup;
    int64_t _phaseStartedMs;
};
using WindowViewPtr = std::shared_ptr<WindowView>;

// Turns one window's PCM into its upload; encodeOpusUpload unless a test hands in another.
using WindowEncoder = std::function<QCoro::Task<WindowUpload>(WindowPcm pcm)>;

} // namespace vx
