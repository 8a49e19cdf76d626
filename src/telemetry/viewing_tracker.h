// How well the translated captions kept up during one translated viewing: time eligible, time
// waiting for the captions of the window being played (before the first caption, after a seek,
// during ordinary play, and in which window phase), stalls, seconds played and captioned, cues
// drawn, and how fast captions came back after each seek. Reported as "app_viewing" at the same
// moments as the playback report.
// Thread contract: UI thread only. Every reading is the analytics pipeline's monotonic clock.
#pragma once

#include "base/metrics.h"
#include "protocol/cue.h"
#include "src/telemetry/event_sink.h"
#include "src/telemetry/playback_tracker.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace vx {

class TranslateAttempt;

// Window phases by their telemetry names ("no_speech"): the telemetry room does not see the
// session's enum.
namespace viewing_phase {
inline constexpr char kReady[] = "ready";
inline constexpr char kNoSpeech[] = "no_speech";
inline constexpr char kFailed[] = "failed";
inline constexpr char kGap[] = "gap";
} // namespace viewing_phase

struct ViewingSample {
    bool foreground = false;
    bool playing = false;
    bool captionsOn = true;
    bool buffering = false;
    bool ended = false;
    double position = 0;
    double rate = 1;
    int64_t windowIndex = 0;
    std::optional<QString> phase{}; // none: the session has no view of the window
    bool hasCues = false;
    bool cueShowing = false;

    bool readyWithCaptions() const { return phase == QLatin1String(viewing_phase::kReady) && hasCues; }
    bool noSpeech() const { return phase == QLatin1String(viewing_phase::kNoSpeech); }
    bool missing() const { return !readyWithCaptions() && !noSpeech(); }
};

class ViewingTracker final : public AnalyticsLiveReport, public std::enable_shared_from_this<ViewingTracker> {
public:
    using SampleProvider = std::function<std::optional<ViewingSample>()>;

    // Use startViewing, which also makes it live.
    ViewingTracker(EventSink &events, std::shared_ptr<TranslateAttempt> attempt);

    void setSampleProvider(SampleProvider provider) { _sampleProvider = std::move(provider); }

    void sample(const ViewingSample &sample)
    {
        if (!_ended)
            fold(sample);
    }
    void seekIssued(int64_t windowIndex, double target, double from);
    void cueDrawn(const CuePtr &cue, bool captionsOn, int64_t windowIndex, double position);
    void background() override;
    std::optional<QString> attemptId() const override;
    void end(const QString &reason);
    void endWith(const QString &reason, const std::optional<ViewingSample> &last);

    const std::shared_ptr<TranslateAttempt> &attempt() const { return _attempt; }
    int64_t eligibleMs() const { return _eligibleMs; }
    int64_t waitMs() const { return _waitMs; }
    int64_t stallMs() const { return _stallMs; }
    int64_t firstWaitMs() const { return _firstWaitMs; }
    int64_t seekWaitMs() const { return _seekWaitMs; }
    int64_t maxWaitMs() const { return _maxWaitMs; }
    double playedSeconds() const { return _playedSeconds; }
    double captionSeconds() const { return _captionSeconds; }
    int64_t seeks() const { return _seeks; }
    int64_t seekRecovered() const { return _seekRecovered; }
    int64_t seekRecoveryMs() const { return _seekRecoveryMs; }
    int64_t cues() const { return _cues; }
    bool ended() const { return _ended; }
    QString captionState() const;
    QString playbackState() const;
    // The phase that took longest in a bucket ("first", "seek", "play"); the first reached wins a tie.
    std::optional<QString> waitPhase(const QString &bucket) const;

private:
    // Phase names in the order they were first reached, with their totals.
    using PhaseTotals = std::vector<std::pair<QString, int64_t>>;

    int64_t now() const;
    QString totalsText() const;
    void fold(const ViewingSample &sample);
    void countPair(const ViewingSample &former, const ViewingSample &sample, int64_t d, int64_t t);
    void send(const QString &trigger, const std::optional<QString> &endReason = std::nullopt);

    EventSink &_events;
    std::shared_ptr<TranslateAttempt> _attempt;
    int64_t _startedAt;
    int64_t _eligibleMs = 0;
    int64_t _waitMs = 0;
    int64_t _stallMs = 0;
    int64_t _firstWaitMs = 0;
    int64_t _seekWaitMs = 0;
    int64_t _maxWaitMs = 0;
    int64_t _playWaitStreak = 0;
    std::map<QString, PhaseTotals> _waitByPhase;
    bool _firstCueSeen = false;
    bool _seeking = false;
    double _playedSeconds = 0;
    double _captionSeconds = 0;
    int64_t _seeks = 0;
    int64_t _seekRecovered = 0;
    int64_t _seekRecoveryMs = 0;
    int64_t _cues = 0;
    SampleHistory<ViewingSample> _previous;
    CuePtr _lastDrawnCue;
    bool _seekIssued = false;
    bool _seekPending = false;
    bool _seekLanded = false;
    int64_t _seekAt = 0;
    double _seekFrom = 0;
    double _seekTarget = 0;
    int64_t _seekTargetWindow = 0;
    std::optional<int64_t> _recoveryStart;
    bool _ended = false;
    PeriodicSchedule _periodic;
    QString _lastTotals;
    SampleProvider _sampleProvider;
};

// The viewing report of one translation start, live in the pipeline until it ends.
std::shared_ptr<ViewingTracker> startViewing(EventSink &events, std::shared_ptr<TranslateAttempt> attempt);

} // namespace vx
