// The live translation of one playing video: per-window state, the tick that starts window runs
// from the playhead, the cue lookups the player draws from, stop and disposal.
// Thread contract: UI thread only. Owned by a std::shared_ptr; window runs see it only as their
// WindowRunContext, hold a weak_ptr to it and, after every wait, re-check through currentFor that
// the session still exists, is not disposed and that their view is still the one stored for their
// window. The clock, metrics, extractor and gates handed in must
// outlive every run (the process-wide ones do; a test waits for activeRuns() to reach 0).
#pragma once

#include "base/change_notifier.h"
#include "base/clock.h"
#include "base/metrics.h"
#include "protocol/adaptive_prefetch.h"
#include "protocol/cue.h"
#include "protocol/runtime_policy.h"
#include "protocol/vx_api_client.h"
#include "protocol/window_pcm.h"
#include "protocol/window_scheduler.h"
#include "protocol/window_source.h"
#include "src/media/track_material.h"
#include "src/telemetry/window_measures.h"
#include "src/translate/route_gate.h"
#include "src/translate/translate_reports.h"
#include "src/translate/window_run_context.h"
#include "src/translate/window_view.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace vx {

class AudioExtractor;
class OfflineCaptions;
class PlaybackAudioGate;

struct TranslationSessionInputs {
    VxApiClient client; // its policy is the session's policy
    std::shared_ptr<TranslateAttemptReports> attempt;
    std::shared_ptr<AudioExtractor> extractor;
    QString mediaId;
    QString source; // the local path handed to the extractor
    double duration = 0; // seconds, finite and > 0
    Metrics *metrics = nullptr;
    std::optional<AdaptivePrefetch> prefetch;
    QString routeGroup;
    std::optional<QString> srcLang;
    QString tgtLang;
    std::optional<TrackMaterial> material; // subtitle cues to translate instead of audio
    WindowSource windowSource = WindowSource::local();
    std::optional<QString> audioTrackId;
    std::shared_ptr<FailureSceneReports> failureScenes;
    std::shared_ptr<OfflineCaptions> offline;

    // The system clock when left empty.
    Clock *clock = nullptr;
    // Required: the application's gates (AppServices), or a test's own.
    RouteGate *routeGate = nullptr;
    PlaybackAudioGate *audioGate = nullptr;
    WindowEncoder encode;
};

class TranslationSession : public ChangeNotifier,
                           public WindowRunContext,
                           public std::enable_shared_from_this<TranslationSession> {
    Q_OBJECT
public:
    // Starts the scheduler, claims the media route and hands the attempt the window-state report.
    // Throws WindowArgumentError for a duration the grid refuses, std::invalid_argument when the
    // attempt, metrics or (for audio) the extractor is missing.
    static std::shared_ptr<TranslationSession> create(TranslationSessionInputs inputs);
    ~TranslationSession() override;

    // One player tick: caches cues, asks the scheduler, drops views a seek or the playhead left
    // behind, and starts the due window runs without waiting for them.
    void tick(bool playing, double position);

    // The view, among the current and the next window, whose cue list holds this very object.
    WindowViewPtr windowOf(const CuePtr &cue) const;
    // The cue showing at a position among the live cues of the current and the next window.
    CuePtr cueAt(double position) const;
    // cueAt, else the cached cues around the position's window; none for a non-finite position.
    CuePtr displayCueAt(double position) const;
    // The cue likely to show next: the earliest one with content that starts after `position`,
    // over the live cues and the cache around the position. The overlay paints its plate ahead; a wrong guess costs
    // only that work.
    CuePtr nextDisplayCueAfter(double position) const;
    bool hasTranslatedCues() const;
    // The current window's state for the attempt's abandon report; none without a view or span.
    std::optional<MetricProps> abandonWindowState() const;

    void dispose();

    // Hears how the passes of windows started from now on settle (a test or a developer tool).
    void setWindowTrace(WindowTrace trace) { _trace = std::move(trace); }

    // What the player reads.
    const std::map<int64_t, WindowViewPtr> &windows() const { return _windows; }
    int64_t currentWindow() const { return _currentWindow; }
    const std::optional<QString> &stopReason() const { return _stopReason; }
    bool stopped() const override { return _stopped; }
    bool disposed() const override { return _disposed; }
    std::optional<double> audioEndSec() const { return _audioEndSec; }
    // The last request of a window that settled could not reach the service; a later answer
    // clears it.
    bool serviceUnreachable() const { return _serviceUnreachable; }
    const std::optional<QString> &srcLang() const { return _in.srcLang; }
    const QString &tgtLang() const { return _in.tgtLang; }
    const QString &mediaId() const { return _in.mediaId; }
    const std::optional<TrackMaterial> &material() const override { return _in.material; }
    const std::shared_ptr<TranslateAttemptReports> &attempt() const { return _in.attempt; }
    const std::shared_ptr<FailureSceneReports> &failureScenes() const override { return _in.failureScenes; }
    double duration() const { return _in.duration; }
    bool playing() const override { return _playing; }
    const std::map<int64_t, CueList> &cueCache() const { return _cueCache; }
    const std::map<int64_t, int64_t> &createdJobs() const override { return _createdJobs; }
    int64_t failureCount() const override { return _failureCount; }
    int64_t reconnects() const override { return _reconnects; }
    const RuntimePolicy &policy() const override { return _in.client.policy(); }
    // Window runs still in flight (they end at their next check once the session is disposed).
    int activeRuns() const { return _activeRuns; }

    const TranslationSessionInputs &inputs() const { return _in; }
    Clock &clock() const override { return *_in.clock; }
    Metrics &metrics() const override { return *_in.metrics; }
    // The window measurements of this session, marked through its metrics.
    WindowMeasures &measures() override { return _measures; }

    // A window's view the way its run makes it; screens' tests use these to put windows in a
    // phase without a service.
    // Stores a fresh view for the window (replacing the run that held it) and counts the run.
    WindowViewPtr openWindow(int64_t index, bool admitted) override;
    void runEnded() override { _activeRuns -= 1; }
    void setPhase(WindowView &view, WindowPhase phase) override;

Q_SIGNALS:
    // Every tick, whether or not it changed anything (changed() tells only what did): for work
    // that keeps time with the playback beat but draws nothing, so it goes on while paused
    // without waking every screen that reads the session. Never after dispose.
    void ticked();

private:
    explicit TranslationSession(TranslationSessionInputs inputs);
    void start();
    void notify();
    void beat();
    std::optional<QString> offlineKey() const;

    // What window runs and their material use of the session (WindowRunContext); nothing else
    // reaches these.
    QString attemptId() const override;
    WindowQuery queryFor(int64_t index) const override;
    WindowSendContext sendContext() const override;
    WindowAudioSource audioSource() const override;
    const WindowTrace &trace() const override { return _trace; }
    bool maintenanceStopped() const override { return _stopReason == QLatin1String(kStopMaintenance); }
    bool isCurrent(const WindowView &view) const override;
    bool canSubmit(const WindowView &view) const override;
    bool playheadWindowPending(const WindowView &view) const override;
    void jobCreated(int64_t index) override;
    void jobSucceeded() override { _failureCount = 0; }
    void serviceReached(bool reached) override;
    void countFailure(const QString &failureKey) override;
    void markTerminal(const QString &jobKey) override;
    void keepCues(int64_t index, const CueList &cues) override;
    void saveOffline(int64_t index, const CueList &cues) override;
    void finish(const WindowViewPtr &view, WindowPhase phase, std::optional<QString> errorCode) override;
    void reportWindow(int64_t index, const QString &code) override;
    bool useOffline(const WindowViewPtr &view, const std::exception &error) override;
    void clientFailed(int64_t index, const std::optional<QString> &code, const ExtractDiagnostic *diagnostic,
                      const std::exception_ptr &error) override;
    void audioEnded(double seconds) override { _audioEndSec = seconds; }
    void stop(const QString &reason) override;

    TranslationSessionInputs _in;
    WindowMeasures _measures;
    std::shared_ptr<RouteClient> _routeClient;
    WindowScheduler _scheduler;
    RouteTicketPtr _routeTicket;

    std::map<int64_t, WindowViewPtr> _windows;
    std::map<int64_t, int64_t> _createdJobs;
    std::set<QString> _countedFailures;
    int64_t _failureCount = 0;
    bool _serviceUnreachable = false;
    int64_t _reconnects = 0;
    int64_t _currentWindow = 0;
    std::map<int64_t, CueList> _cueCache;
    bool _cuesSeen = false;
    bool _stopped = false;
    std::optional<QString> _stopReason;
    bool _playing = false;
    std::optional<double> _audioEndSec;
    bool _disposed = false;
    int _activeRuns = 0;
    WindowTrace _trace;
};

} // namespace vx
