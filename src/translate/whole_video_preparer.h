// Translates every window of one video ahead of playback in up to four lanes: look the window up,
// else make its material (strictly one window at a time, and never while the live session works
// on audio) and submit it, long-poll the job, keep the cues in the offline captions. The steps of
// one window are the shared window pipeline's; the preparer keeps what is its own: the lanes and
// their order, pause and resume, yielding to playback, and the record of its run.
// Thread contract: UI thread only. Owned by a std::shared_ptr; every lane and every wait holds a
// strong reference, so the object lives until its last lane has ended, even after dispose() (some
// sleeps cannot be cut short). Once disposed it writes nothing and notifies nobody.
#pragma once

#include "base/change_notifier.h"
#include "base/clock.h"
#include "base/completer.h"
#include "base/metrics.h"
#include "base/serial_chain.h"
#include "protocol/cue.h"
#include "protocol/job_wait.h"
#include "protocol/request_errors.h"
#include "protocol/runtime_policy.h"
#include "protocol/vx_api_client.h"
#include "protocol/window_pcm.h"
#include "protocol/window_query.h"
#include "protocol/window_source.h"
#include "src/audio/audio_extractor.h"
#include "src/media/track_material.h"
#include "src/translate/route_gate.h"
#include "src/translate/translate_reports.h"
#include "src/translate/window_pipeline.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

class QRandomGenerator;

namespace vx {

class OfflineCaptions;
class PlaybackAudioGate;

enum class WholeVideoState { running, paused, done, stopped };
// Why a preparation stopped.
enum class WholeVideoStop { network, signIn, audio, other };
// The outcome of one window.
enum class PreparedWindow { done, noSpeech, gap };

// "done", "noSpeech", "gap": the outcome text of "whole_video_window".
QString preparedWindowName(PreparedWindow outcome);
QString wholeVideoStateName(WholeVideoState state);
QString wholeVideoStopName(WholeVideoStop reason);

inline constexpr char kWholeVideoSceneOp[] = "whole_video";
inline constexpr int kWholeVideoMaxLanes = 4;
// Consecutive extraction failures (outside the gap sweep) that stop a run.
inline constexpr int64_t kWholeVideoExtractFailureStop = 3;

namespace whole_video_code {
inline constexpr char kAudioExtractionFailed[] = "audio_extraction_failed";
inline constexpr char kClientError[] = "client_error";
inline constexpr char kJobFailed[] = "job_failed";
inline constexpr char kMaintenance[] = "maintenance";
inline constexpr char kRateLimited[] = "rate_limited";
} // namespace whole_video_code

// request.batchRetryBaseMs × 2^max(attempt − 1, 0), capped at request.batchRetryMaxMs, spread by
// request.batchRetryJitter both ways; at least 1 ms. `random` defaults to a fresh generator.
std::chrono::microseconds wholeVideoRetryDelay(int64_t attempt, const RuntimePolicy &policy,
                                               QRandomGenerator *random = nullptr);

// Seconds of consecutive ready windows ahead of `position`, counted from the window under it.
double leadSeconds(const std::function<bool(int64_t)> &ready, double duration, double position);

// What the preparer does to the outside world; `connect` builds them over the service client
// and the route gate, tests hand in fakes.
struct WholeVideoOperations {
    std::function<QCoro::Task<LookupResult>(WindowQuery query)> lookup;
    // Extracts and encodes one window; `onDiagnostic` hears every extraction failure first.
    std::function<QCoro::Task<WindowUpload>(int64_t window, std::function<bool()> isCancelled,
                                            ExtractFailureSink onDiagnostic)>
        extractAndEncode;
    std::function<QCoro::Task<SubmitResult>(WindowQuery query, WindowUpload upload)> submitAudio;
    std::function<QCoro::Task<SubmitResult>(WindowQuery query, CueList cues)> submitTrack;
    // The job in a terminal status, or nothing when the wait was cancelled.
    std::function<QCoro::Task<std::optional<Job>>(QString jobKey, JobWaitOptions options)> wait;
};

struct WholeVideoConfig {
    QString mediaId;
    double duration = 0; // seconds, finite and > 0
    QString tgtLang;
    std::optional<QString> srcLang;
    std::optional<TrackMaterial> material; // windows go as subtitle cues instead of audio
    RouteTicketPtr ticket;
    RouteGate *routeGate = nullptr; // releases the ticket at dispose
    WholeVideoOperations ops;
    Metrics *metrics = nullptr; // required
    std::shared_ptr<FailureSceneReports> failureScenes;
    std::shared_ptr<OfflineCaptions> offline;
    RuntimePolicy policy;
    int64_t concurrency = 1; // 1 … 4; anything else becomes 1
    // Required: the application's gate (AppServices), or a test's own.
    PlaybackAudioGate *audioGate = nullptr;
    Clock *clock = nullptr; // the system clock when empty
    std::function<std::chrono::microseconds(int64_t attempt)> retryDelay;
    // Hears how every window's passes settle (a test or a developer tool); nothing when empty.
    WindowTrace trace;
};

// What the player hands `connect`.
struct WholeVideoConnectInputs {
    explicit WholeVideoConnectInputs(VxApiClient serviceClient) : client(std::move(serviceClient)) {}

    VxApiClient client; // its policy is the preparer's policy
    int64_t concurrency = 1;
    // Encodes one window's PCM (encodeOpusUpload unless a test hands in another).
    std::function<QCoro::Task<WindowUpload>(WindowPcm pcm)> encode;
    // Extracts one window's PCM (the player passes extractWindowAudio bound to its extractor,
    // path, metrics, policy, duration, audio track and a "whole" ExtractProgress).
    std::function<QCoro::Task<WindowPcm>(int64_t window, std::function<bool()> isCancelled,
                                         ExtractFailureSink onFailure)>
        extract;
    std::shared_ptr<FailureSceneReports> failureScenes;
    double duration = 0;
    QString mediaId;
    Metrics *metrics = nullptr;
    std::shared_ptr<OfflineCaptions> offline;
    QString routeGroup;
    std::optional<QString> srcLang;
    QString tgtLang;
    std::optional<TrackMaterial> material;
    WindowSource windowSource = WindowSource::local();
    // Required: the application's gates (AppServices), or a test's own.
    RouteGate *routeGate = nullptr;
    PlaybackAudioGate *audioGate = nullptr;
    Clock *clock = nullptr; // the system clock when empty
    WindowTrace trace;
};

class WholeVideoPreparer : public ChangeNotifier, public std::enable_shared_from_this<WholeVideoPreparer> {
    Q_OBJECT
public:
    // Claims the video's route and builds the preparer over the service client. Nothing runs
    // until start().
    static std::shared_ptr<WholeVideoPreparer> connect(WholeVideoConnectInputs inputs);
    // Throws WindowArgumentError for a duration the grid refuses, std::invalid_argument without
    // metrics.
    static std::shared_ptr<WholeVideoPreparer> create(WholeVideoConfig config);
    ~WholeVideoPreparer() override;

    // Prepares from `fromWindow` on (then wraps around); completes when this start ends (done,
    // paused, stopped or disposed). The player does not wait for it.
    QCoro::Task<void> start(int64_t fromWindow);
    void pause();
    void resume();
    // The user sought: the lanes go on from `window`.
    void refocus(int64_t window);
    void dispose();

    bool isReady(int64_t window) const;
    WholeVideoState state() const { return _state; }
    const std::optional<WholeVideoStop> &stopReason() const { return _stopReason; }
    const std::optional<QString> &stopCode() const { return _stopCode; }
    const std::optional<double> &audioEnd() const { return _audioEnd; }
    int64_t total() const { return _total; }
    int64_t prepared() const { return int64_t(_outcomes.size()); }
    double fraction() const;
    int64_t gaps() const;
    int64_t retryableGaps() const { return int64_t(_retryableGaps.size()); }
    bool pausing() const { return _pauseRequested && _running; }
    // A start is in progress.
    bool running() const { return _running; }
    bool disposed() const { return _disposed; }
    int64_t concurrency() const { return _concurrency; }
    int64_t lanes() const { return _lanes; }
    const std::map<int64_t, PreparedWindow> &outcomes() const { return _outcomes; }
    const std::set<int64_t> &inFlight() const { return _inFlight; }
    const QString &mediaId() const { return _config.mediaId; }
    double duration() const { return _config.duration; }
    const QString &tgtLang() const { return _config.tgtLang; }
    const std::optional<QString> &srcLang() const { return _config.srcLang; }
    const std::optional<TrackMaterial> &material() const { return _config.material; }
    // The key its cues are stored under in the offline captions (the live session's key).
    QString offlineKey() const;

private:
    struct MaterialResult {
        bool yielded = false;
        std::optional<QString> jobKey;
    };
    // One window on its way through the pipeline: the preparer's side of it.
    class Window;

    explicit WholeVideoPreparer(WholeVideoConfig config);

    Clock &clock() const { return *_config.clock; }
    void mark(const QString &name, const MetricProps &props);
    void notify();
    bool cancelled() const { return _disposed || _pauseRequested || _stopping; }
    // A maintenance notice stopped the run: even long polls end.
    bool maintenanceStopping() const
    {
        return _stopping && _stopCode == QLatin1String(whole_video_code::kMaintenance);
    }
    std::function<bool()> cancelTest() const;
    std::chrono::microseconds retryDelay(int64_t attempt) const;

    std::vector<int64_t> rotation(int64_t from) const;
    bool hasNext();
    void fillLanes();
    void laneEnded();
    QCoro::Task<void> lane();
    QCoro::Task<bool> prepareWindow(int64_t window);
    QCoro::Task<MaterialResult> materialStep(int64_t window, WindowQuery query, bool skipLookup, int64_t version,
                                             std::shared_ptr<std::optional<ExtractDiagnostic>> diagnostic);
    QCoro::Task<void> yieldToPlayback(int64_t window);
    QCoro::Task<bool> waitCooldown(int64_t window);
    void rememberCooldown(int64_t window, const VxApiException &error, std::chrono::microseconds delay);
    void recordScene(const std::shared_ptr<FailureScene> &scene, std::exception_ptr error, const char *cause,
                     const QString &failureCode, const ExtractDiagnostic *diagnostic = nullptr);
    void markWindow(int64_t window, PreparedWindow outcome);
    void audioEnded(int64_t window, double at);
    void stop(const QString &code, WholeVideoStop reason);
    void fireYieldWake();

    WholeVideoConfig _config;
    int64_t _total = 0;
    int64_t _concurrency = 1;
    int64_t _transientLimit = 6;
    int64_t _windowAttemptLimit = 2;

    std::map<int64_t, PreparedWindow> _outcomes;
    WholeVideoState _state = WholeVideoState::running;
    std::optional<QString> _stopCode;
    std::optional<WholeVideoStop> _stopReason;
    std::optional<double> _audioEnd;
    std::set<int64_t> _retryableGaps;
    std::set<int64_t> _audioEndedWindows;
    std::set<int64_t> _extractionReported;
    bool _swept = false;
    bool _sweeping = false;
    int64_t _consecutiveExtractFailures = 0;
    std::set<int64_t> _inFlight;
    std::map<int64_t, int64_t> _transient;
    std::map<int64_t, int64_t> _submits;
    std::map<int64_t, std::shared_ptr<RateLimitBudget>> _budgets;
    std::map<int64_t, int64_t> _cooldownUntil; // monotonic ms
    std::map<int64_t, QString> _terminalErrors;
    std::map<QString, int64_t> _jobDeadlines; // monotonic ms
    std::vector<int64_t> _order;
    size_t _cursor = 0;
    int64_t _lanes = 0;
    std::optional<Completer<void>> _lanesDone;
    bool _pauseRequested = false;
    bool _disposed = false;
    bool _running = false;
    bool _stopping = false;
    bool _restartRequested = false;
    SerialChain _materialChain;
    std::optional<Completer<void>> _yieldWake;
    int64_t _from = 0;
};

} // namespace vx
