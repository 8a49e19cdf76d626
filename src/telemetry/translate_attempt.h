// The telemetry of one translation start: its start, how the start phase ended (first caption,
// a failure before anything was submitted, or giving up), failures of single windows, the first
// caption with real content, timings from the session, and the time spent in the background or
// behind another tab. Also the report of one opened video.
// Thread contract: UI thread only; nothing here throws into its callers' code paths except
// programming errors, and every report goes through the event sink.
#pragma once

#include "base/metrics.h"
#include "protocol/cue.h"
#include "src/telemetry/error_facts.h"
#include "src/telemetry/event_sink.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace vx {

// Step name → milliseconds, as the session's window spans give them.
using AttemptSteps = QList<std::pair<QString, int64_t>>;

inline constexpr int64_t kMaxAttemptMs = 3'600'000;
inline constexpr int kAttemptTimingKeep = 200;
inline constexpr int kRecentJumpsKept = 8;

// The first 16 hex digits of SHA-256 over the media id without a final track suffix
// (".t3", ".a12").
QString mediaRefOf(const QString &mediaId);

// Counts distinct cues drawn in one window until the window shows real content.
class ContentfulCounter {
public:
    // True once: when three or more distinct non-blank cues were drawn in the window and the
    // window's cues carry content.
    bool drawn(const CuePtr &cue, int64_t window, const CueList &windowCues);
    bool hasReported() const { return _reported; }

private:
    std::optional<int64_t> _window;
    // Held, not just their addresses: a freed cue's address could come back as another cue.
    std::vector<CuePtr> _cues;
    bool _reported = false;
};

class TranslateAttempt final : public AnalyticsAttempt, public std::enable_shared_from_this<TranslateAttempt> {
public:
    // Use startAttempt.
    TranslateAttempt(EventSink &events, QString source, std::optional<QString> siteHost, QString attemptId);

    QString id() const override { return _attemptId; }
    std::optional<QString> source() const override { return _source; }
    const std::optional<QString> &siteHost() const { return _siteHost; }

    void submitted();
    void firstResult(int64_t aheadMs);
    void firstWindowTiming(const AttemptSteps &steps, int64_t windowMs);
    void audioWindowTiming(const AttemptSteps &steps, std::optional<int64_t> uploadBytes, double prefetchLeadSeconds);
    void windowCreated(int64_t window);
    void playheadJumped(int64_t window);

    // A client-side failure (extraction, an unexpected error). `extractFacts` are the
    // diagnostic's "extractStage", "extractReason", "extractMs", empty without one.
    void clientFailed(int64_t window, const std::optional<QString> &code, const MetricProps &extractFacts,
                      std::exception_ptr error);
    // A window failed; reported once per window index.
    void windowFailed(int64_t window, const std::optional<QString> &code, const MetricProps &extractFacts,
                      const std::optional<ErrorFacts> &facts);

    // The player drew a caption; `translated` unless only the source language is shown.
    void cueDrawn(const CuePtr &cue, bool translated, int64_t window, const CueList &windowCues);
    // "stop" (or the screen's reason), "switch", "leave", "background".
    void abandon(const QString &reason) override;
    void tabHidden();
    void tabShown();

    // The timing summary for the viewing report; empty before any window was timed.
    MetricProps windowTimingProps() const;

    // Extra properties of the abandon report (the session's window state).
    void setAbandonFacts(std::function<std::optional<MetricProps>()> facts) { _abandonFacts = std::move(facts); }
    // The first wait of the attempt's live viewing report, when there is one (the viewing report
    // sets it when it starts).
    void setFirstWaitMs(std::function<std::optional<int64_t>()> getter) { _firstWaitMs = std::move(getter); }

    bool isSubmitted() const { return _submitted; }
    bool firstCueShown() const { return _firstCueShown; }
    bool prepFailureSent() const { return _prepFailureSent; }
    bool abandonSent() const { return _abandonSent; }
    bool hasPendingFailure() const { return _pendingFailure.has_value(); }
    int64_t seekSubmitted() const { return _seekSubmitted; }
    int64_t jumpsBeforeCue() const { return _jumpsBeforeCue; }
    int64_t backgroundMs() const;
    int64_t elapsedMs() const;

private:
    struct PendingFailure {
        std::optional<QString> code;
        MetricProps extractFacts;
        std::optional<ErrorFacts> facts;
        int64_t ms = 0;
        int64_t window = 0;
    };

    int64_t now() const;
    int64_t tabAwayAt(int64_t t) const;
    void firstCaption();
    void recordPrepFailed(const std::optional<QString> &code, const MetricProps &extractFacts, int64_t window,
                          const std::optional<ErrorFacts> &facts, std::optional<int64_t> ms);
    void settle();

    EventSink &_events;
    QString _source;
    std::optional<QString> _siteHost;
    QString _attemptId;
    int64_t _startedAt;
    int64_t _awayAtStart;
    bool _submitted = false;
    bool _firstCueShown = false;
    bool _prepFailureSent = false;
    bool _abandonSent = false;
    std::set<int64_t> _failedWindows;
    std::function<std::optional<MetricProps>()> _abandonFacts;
    std::function<std::optional<int64_t>()> _firstWaitMs;
    std::optional<PendingFailure> _pendingFailure;
    ContentfulCounter _contentful;
    int64_t _tabAwayTotalMs = 0;
    std::optional<int64_t> _tabHiddenAt;
    int64_t _awayAtTabHidden = 0;
    std::optional<int64_t> _firstWindowMs;
    std::optional<int64_t> _windowMs;
    std::optional<AttemptSteps> _firstWindowSteps;
    std::optional<int64_t> _firstResultMs;
    std::optional<int64_t> _cueAheadMs;
    int64_t _jumpsBeforeCue = 0;
    std::deque<int64_t> _recentJumps;
    int64_t _seekSubmitted = 0;
    std::map<QString, std::deque<int64_t>> _timings;
    int64_t _windowsTimed = 0;
    std::optional<int64_t> _prefetchLeadSec;
};

// Creates an attempt, makes it live (which tells whoever listens for translation starts) and
// tracks "app_translate_start".
std::shared_ptr<TranslateAttempt> startAttempt(EventSink &events, const QString &source, bool automatic,
                                               const std::optional<QString> &siteHost,
                                               const std::optional<QString> &mediaId);

// Holds "app_video_open" until the player knows enough to send it; sends it again, marked
// "afterLogin", when the user signs in before the first translation of that video.
class VideoOpenReport {
public:
    VideoOpenReport(EventSink &events, MetricProps properties);
    // Only the first call counts.
    void send(const MetricProps &extra = {});
    // Before each translation start.
    void beforeAttempt();
    bool isSent() const { return _sent; }

private:
    EventSink &_events;
    MetricProps _properties;
    bool _sent = false;
    bool _signedOutAtSend = false;
};

std::shared_ptr<VideoOpenReport> videoOpen(EventSink &events, const MetricProps &properties);

} // namespace vx
