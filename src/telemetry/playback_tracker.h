// How much of one playback was really played, how much of it while translating, and how many
// seeks: reported as "app_playback" after the first minute, then at most every ten minutes while
// the totals change, on going to the background, and once at the end.
// Thread contract: UI thread only. Every reading is the analytics pipeline's monotonic clock.
#pragma once

#include "base/metrics.h"
#include "src/telemetry/event_sink.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace vx {

struct PlaybackSample {
    bool foreground = false;
    bool playing = false;
    bool translating = false;
    bool ended = false;
    double position = 0;
    double rate = 1;
};

// What the player knows when a playback seems stuck; `localStallFacts` turns it into report
// properties.
struct LocalStallInput {
    bool audio = false;
    bool buffering = false;
    bool completed = false;
    std::optional<QString> error{}; // the error category of the player's last log line
    bool foreground = false;
    QString hwdec{};
    double position = 0;
    bool open = false; // the duration is known and above 0
    bool playing = false;
    bool video = false;
};

MetricProps localStallFacts(const LocalStallInput &input);

inline constexpr double kPeriodicFirstSeconds = 60;
inline constexpr int64_t kPeriodicEveryMs = 600'000;
inline constexpr int64_t kPairMaxGapMs = 2000;
// A seek has landed once a sample is this close to its target (and closer to it than to where
// it left); until then, for at most kSeekIgnoreMs, samples count nothing.
inline constexpr double kSeekLandingSeconds = 2;
inline constexpr int64_t kSeekIgnoreMs = 3000;

// Whole seconds of a report, clamped to 0..86 400 (0 when not finite).
int64_t reportSeconds(double seconds);

// When a playback or viewing report sends "periodic": once the first minute has been played,
// then at most every ten minutes and only when its totals changed.
class PeriodicSchedule {
public:
    // Asked on every counted pair of samples.
    bool due(double playedSeconds, int64_t nowMs, const QString &totals, const QString &lastTotals);

private:
    bool _started = false;
    int64_t _lastAt = 0;
};

// The sample a tracker folded last and when; folding the next gives back the one before it.
template <typename Sample>
class SampleHistory {
public:
    struct Former {
        std::optional<Sample> sample;
        int64_t at = 0;
    };
    Former advance(const Sample &sample, int64_t at)
    {
        Former former{std::move(_last), _lastAt};
        _last = sample;
        _lastAt = at;
        return former;
    }
    const std::optional<Sample> &last() const { return _last; }

private:
    std::optional<Sample> _last;
    int64_t _lastAt = 0;
};

class PlaybackTracker final : public AnalyticsLiveReport, public std::enable_shared_from_this<PlaybackTracker> {
public:
    using SampleProvider = std::function<std::optional<PlaybackSample>()>;
    using StallFactsProvider = std::function<MetricProps()>;

    // Use startPlayback, which also makes it live.
    PlaybackTracker(EventSink &events, QString source, std::optional<QString> via);

    void setSampleProvider(SampleProvider provider) { _sampleProvider = std::move(provider); }
    void setStallFactsProvider(StallFactsProvider provider) { _stallFactsProvider = std::move(provider); }

    void sample(const PlaybackSample &sample)
    {
        if (!_ended)
            fold(sample);
    }
    void translationStarted();
    void seekIssued(double target, double from);
    void markPosition(double position);
    bool endedEarly(double position) const;
    void background() override;
    void end(const QString &reason, const PlaybackSample &last);

    const QString &openId() const { return _open; }
    double played() const { return _played; }
    double translatedSeconds() const { return _translatedSeconds; }
    int64_t seeks() const { return _seeks; }
    bool translated() const { return _translated; }
    bool ended() const { return _ended; }

private:
    int64_t now() const;
    QString totalsText() const;
    void fold(const PlaybackSample &sample);
    void send(const QString &trigger, const std::optional<QString> &endReason = std::nullopt);

    EventSink &_events;
    QString _source;
    std::optional<QString> _via;
    QString _open;
    int64_t _startedAt;
    double _played = 0;
    double _translatedSeconds = 0;
    int64_t _seeks = 0;
    bool _translated = false;
    SampleHistory<PlaybackSample> _previous;
    bool _ended = false;
    PeriodicSchedule _periodic;
    QString _lastTotals;
    SampleProvider _sampleProvider;
    StallFactsProvider _stallFactsProvider;
    bool _seekPending = false;
    bool _seekLanded = false;
    int64_t _seekAt = 0;
    double _seekTarget = 0;
    double _seekFrom = 0;
    double _anchorPosition = 0;
    int64_t _anchorAt;
    double _anchorRate = 1;
};

// A playback report of the player screen ("local" for a local file; `via` as the tab records
// it), live in the pipeline until it ends.
std::shared_ptr<PlaybackTracker> startPlayback(EventSink &events, const QString &source,
                                               const std::optional<QString> &via);

} // namespace vx
