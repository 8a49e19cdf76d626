// The live translation of one playing video: per-window state, the tick that starts window runs
// from the playhead, the cue lookups the player draws from, stop and disposal.
// Thread contract: UI thread only. Owned by a std::shared_ptr; window runs hold a weak_ptr and,
// after every wait, re-check through currentFor that the session still exists, is not disposed and
// that their view is still the one stored for their window. The clock, metrics, extractor and gates handed in must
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

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace vx {

class AudioExtractor;
struct ExtractDiagnostic;
class ExtractProgress;
class OfflineCaptions;
class PlaybackAudioGate;

enum class WindowPhase { lookup, extracting, submitting, waiting, ready, noSpeech, gap, failed };

// The telemetry name: "no_speech" for noSpeech, otherwise the member name.
QString windowPhaseName(WindowPhase phase);
// The member name ("noSpeech"), as "window_done" records it.
QString windowPhaseMemberName(WindowPhase phase);
// ready, noSpeech and gap end a window; failed does not count as ready on arrival.
bool isTerminalPhase(WindowPhase phase);

// The reason a session stops itself; the only one there is.
inline constexpr char kStopMaintenance[] = "maintenance";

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

    WindowPhase phase() const { return _phase; }
    // A different phase restarts the phase clock.
    void setPhase(WindowPhase phase);
    int64_t phaseMs() const;
    void finishInitialAdmission()
    {
        admitted = false;
        initialAdmission = false;
    }

private:
    Clock &_clock;
    WindowPhase _phase = WindowPhase::lookup;
    int64_t _phaseStartedMs;
};
using WindowViewPtr = std::shared_ptr<WindowView>;

// Turns one window's PCM into its upload; encodeOpusUpload unless a test hands in another.
using WindowEncoder = std::function<QCoro::Task<WindowUpload>(WindowPcm pcm)>;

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

// What a window run sends with, copied out of the session so it stays valid across a wait.
struct WindowRunContext {
    VxApiClient client;
    RouteGate *gate = nullptr;
    RouteTicketPtr ticket;
    std::shared_ptr<RouteClient> routeClient;
    WindowSource source;
    WindowEncoder encode;
};

class TranslationSession : public ChangeNotifier, public std::enable_shared_from_this<TranslationSession> {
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
    bool hasTranslatedCues() const;
    // The current window's state for the attempt's abandon report; none without a view or span.
    std::optional<MetricProps> abandonWindowState() const;

    void dispose();

    // What the player reads.
    const std::map<int64_t, WindowViewPtr> &windows() const { return _windows; }
    int64_t currentWindow() const { return _currentWindow; }
    const std::optional<QString> &stopReason() const { return _stopReason; }
    bool stopped() const { return _stopped; }
    bool disposed() const { return _disposed; }
    std::optional<double> audioEndSec() const { return _audioEndSec; }
    const std::optional<QString> &srcLang() const { return _in.srcLang; }
    const QString &tgtLang() const { return _in.tgtLang; }
    const QString &mediaId() const { return _in.mediaId; }
    const std::optional<TrackMaterial> &material() const { return _in.material; }
    const std::shared_ptr<TranslateAttemptReports> &attempt() const { return _in.attempt; }
    const std::shared_ptr<FailureSceneReports> &failureScenes() const { return _in.failureScenes; }
    double duration() const { return _in.duration; }
    bool playing() const { return _playing; }
    const std::map<int64_t, CueList> &cueCache() const { return _cueCache; }
    const std::map<int64_t, int64_t> &createdJobs() const { return _createdJobs; }
    int64_t failureCount() const { return _failureCount; }
    const RuntimePolicy &policy() const { return _in.client.policy(); }
    // Window runs still in flight (they end at their next check once the session is disposed).
    int activeRuns() const { return _activeRuns; }

    const TranslationSessionInputs &inputs() const { return _in; }
    Clock &clock() const { return *_in.clock; }
    Metrics &metrics() const { return *_in.metrics; }
    // The window measurements of this session, marked through its metrics.
    WindowMeasures &measures() { return _measures; }

    // What window runs use and change; nothing else calls these.
    //
    // The session, when the run of `view` may go on after a wait: it still exists, is not disposed,
    // and the view is still the one stored for its window, the current or the next.
    static std::shared_ptr<TranslationSession> currentFor(const std::weak_ptr<TranslationSession> &session,
                                                          const WindowView &view);
    bool isCurrent(const WindowView &view) const;
    // isCurrent, not stopped, and playing or admitted.
    bool canSubmit(const WindowView &view) const;
    bool maintenanceStopped() const { return _stopReason == QLatin1String(kStopMaintenance); }
    WindowRunContext runContext() const;
    WindowQuery queryFor(int64_t index) const;
    // Stores a fresh view for the window (replacing the run that held it) and counts the run.
    WindowViewPtr openWindow(int64_t index, bool admitted);
    void runEnded() { _activeRuns -= 1; }
    void setPhase(WindowView &view, WindowPhase phase);
    // The service created a job for the window in this run's pass.
    void jobCreated(int64_t index);
    // A job ended well: failures are counted from nought again.
    void jobSucceeded() { _failureCount = 0; }
    // Counts a failed job once, however often the service reports it (`failureKey` names the job
    // and its update).
    void countFailure(const QString &failureKey);
    // The job no longer holds the media route.
    void markTerminal(const QString &jobKey);
    // Keeps the window's cues for the player's cache and, when offline captions are on, on disk.
    void keepCues(int64_t index, const CueList &cues);
    void saveOffline(int64_t index, const CueList &cues);
    void finish(const WindowViewPtr &view, WindowPhase phase, std::optional<QString> errorCode = std::nullopt);
    void reportWindow(int64_t index, const QString &code);
    void failWindow(const WindowViewPtr &view, const QString &code);
    // Finishes the window from the offline captions when the failure says the service is out of
    // reach and cues for the window were stored.
    bool useOffline(const WindowViewPtr &view, const std::exception &error);
    // A failure on our side, for the attempt report (dropped once disposed).
    void clientFailed(int64_t index, const std::optional<QString> &code, const ExtractDiagnostic *diagnostic,
                      const std::exception_ptr &error);
    // The audio ended before the window: no window past `seconds` has any.
    void audioEnded(double seconds) { _audioEndSec = seconds; }
    void stop(const QString &reason);

private:
    explicit TranslationSession(TranslationSessionInputs inputs);
    void start();
    void notify();
    std::optional<QString> offlineKey() const;

    TranslationSessionInputs _in;
    WindowMeasures _measures;
    std::shared_ptr<RouteClient> _routeClient;
    WindowScheduler _scheduler;
    RouteTicketPtr _routeTicket;

    std::map<int64_t, WindowViewPtr> _windows;
    std::map<int64_t, int64_t> _createdJobs;
    std::set<QString> _countedFailures;
    int64_t _failureCount = 0;
    int64_t _currentWindow = 0;
    std::map<int64_t, CueList> _cueCache;
    bool _cuesSeen = false;
    bool _stopped = false;
    std::optional<QString> _stopReason;
    bool _playing = false;
    std::optional<double> _audioEndSec;
    bool _disposed = false;
    int _activeRuns = 0;
};

} // namespace vx
