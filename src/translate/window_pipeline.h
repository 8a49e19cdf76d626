// One window from its lookup to settled cues, shared by the live session's window runs and the
// whole-video preparer: the lookup, the window's upload (extraction, then encoding), the
// submission through the route gate, the job wait, settling the job, the classes a failure falls
// into and the back-off. What the two do differently (when a window may go on, what a failure
// leads to, where the cues go) belongs to the pipeline's host, which is asked at the same points
// of every pass in the same order.
// Thread contract: UI thread; the encoding runs on a short-lived worker and the extraction in a
// native player session, both behind the functions handed in.
#pragma once

#include "base/clock.h"
#include "protocol/cue.h"
#include "protocol/job_wait.h"
#include "protocol/request_errors.h"
#include "protocol/vx_api_client.h"
#include "protocol/window_jobs.h"
#include "protocol/window_pcm.h"
#include "protocol/window_query.h"
#include "protocol/window_source.h"
#include "src/media/track_material.h"
#include "src/translate/route_gate.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace vx {

class WindowSpan;

// The window stopped being alive between two steps (a seek, a window change, a replacing run,
// disposal): it ends quietly.
class StaleVodOperation : public std::exception {
public:
    const char *what() const noexcept override { return "stale window operation"; }
};

// The next window reached a send while playback is paused and before it became current: the run
// starts its next pass at once and waits there until playback plays or the window is current.
class InitialAdmissionPaused : public std::exception {
public:
    const char *what() const noexcept override { return "initial admission paused"; }
};

// The classes a failure of a window step falls into, in the order they are told apart.
enum class WindowFailureKind {
    service, // the service refused (VxApiException), also when it failed the route's drain
    stale, // StaleVodOperation
    extractionCancelled, // AudioExtractionCancelled
    audioEnded, // AudioExtractionEnded: the file's audio ends before the window
    extraction, // any other AudioExtractionException
    admissionPaused, // InitialAdmissionPaused
    unexpected, // anything else, the route gate's own failures included
};

QString windowFailureKindName(WindowFailureKind kind);

struct WindowFailure {
    WindowFailureKind kind = WindowFailureKind::unexpected;
    std::exception_ptr error;
    // The service's refusal for `service`; it belongs to `error`.
    const VxApiException *api = nullptr;
    // A 429 "rate_limited" refusal.
    bool rateLimited = false;
    // Where the audio ended, for `audioEnded`.
    std::optional<double> audioEndedAt;

    // "service:retry", "unexpected", …: the class and, for the service, its action.
    QString name() const;
};

WindowFailure classifyWindowFailure(std::exception_ptr error);

// A job in a terminal status, read once for both users.
struct SettledJob {
    Job job;
    bool finished = false; // done or noSpeech: the cues are the window's
    JobFailureKind kind = JobFailureKind::transient; // for a failed or expired job
    QString failureCode; // the job's error code, else "job_failed"
};

SettledJob settleJob(Job job);

inline constexpr char kJobFailedCode[] = "job_failed";

// The pause a failed pass takes before the next one.
struct WindowBackoff {
    enum class Kind {
        sleep, // sleeps `delay`, cut short when `cutShort` says so
        plainSleep, // sleeps `delay` to its end
        cooldown, // sleeps nothing here: the next pass waits out a cool-down the host keeps
    };
    Kind kind = Kind::sleep;
    std::chrono::microseconds delay{0};
    std::function<bool()> cutShort;
};

// What a settled pass leads to.
struct WindowDecision {
    enum class Next { end, again, backoff };
    Next next = Next::end;
    // With `end`: what the pipeline answers (the preparer's lane goes on to its next window).
    bool goOn = false;
    WindowBackoff backoff;

    static WindowDecision end(bool goOn = false) { return {Next::end, goOn, {}}; }
    // The next pass at once: no back-off.
    static WindowDecision again() { return {Next::again, false, {}}; }
    static WindowDecision sleep(std::chrono::microseconds delay, std::function<bool()> cutShort)
    {
        return {Next::backoff, false, {WindowBackoff::Kind::sleep, delay, std::move(cutShort)}};
    }
    static WindowDecision plainSleep(std::chrono::microseconds delay)
    {
        return {Next::backoff, false, {WindowBackoff::Kind::plainSleep, delay, {}}};
    }
    static WindowDecision cooldown() { return {Next::backoff, false, {WindowBackoff::Kind::cooldown, {}, {}}}; }
};

// One line of a window's history, for a test or a developer tool that follows the pipeline:
// what a settled pass met ("service:retry", "job:transient", "job:done", …) and what followed
// ("end", "again", "sleep", "plain_sleep", "cooldown"), with the back-off's delay.
struct WindowTraceEntry {
    int64_t window = 0;
    QString met;
    QString then;
    std::chrono::microseconds delay{0};
};
using WindowTrace = std::function<void(const WindowTraceEntry &entry)>;

// What one pass learns, step by step.
struct WindowPass {
    WindowQuery query;
    bool skipLookup = false;
    bool inLookup = true; // no answer from the lookup yet
    bool createdThisPass = false; // the service created a job for this pass's material
    std::optional<QString> jobKey; // a job to wait for
    std::optional<Job> terminal; // a job that has ended
    std::exception_ptr error;
};

// How a step of the pass goes on.
enum class StepFlow {
    go,
    end, // the window ends quietly
    restart, // the next pass at once, nothing settled
};

// The user of the pipeline for one window: the live session's run or a whole-video lane.
class WindowPipelineHost {
public:
    virtual ~WindowPipelineHost() = default;

    virtual int64_t window() const = 0;
    virtual Clock &clock() const = 0;
    // Before every pass: whether the window may go on now (it may wait here first); fills the
    // pass's query and whether it skips the lookup.
    virtual QCoro::Task<bool> beginPass(WindowPass &pass) = 0;
    virtual QCoro::Task<LookupResult> lookup(const WindowPass &pass) = 0;
    // After the lookup answered: false ends the window quietly.
    virtual bool lookedUp() = 0;
    // The service holds no job for the window: hands it the window's material and sets the
    // pass's job key.
    virtual QCoro::Task<StepFlow> sendMaterial(WindowPass &pass, bool asrReady) = 0;
    // Before the long poll of the pass's job: its options, or none to end the window.
    virtual std::optional<JobWaitOptions> beforeWait(const WindowPass &pass) = 0;
    virtual QCoro::Task<std::optional<Job>> waitForJob(QString jobKey, JobWaitOptions options) = 0;
    // After each long poll: false ends the window quietly.
    virtual bool waited(bool gotJob) = 0;
    // The long poll came back without a job: true polls again.
    virtual QCoro::Task<bool> waitAgain() = 0;
    // A job ended: false ends the window quietly.
    virtual bool beforeSettle() = 0;
    virtual WindowDecision settled(const SettledJob &job, const WindowPass &pass) = 0;
    virtual WindowDecision failed(const WindowFailure &failure, const WindowPass &pass) = 0;
    // After a back-off (`slept` false when it was cut short): false ends the window.
    virtual bool backedOff(bool slept) = 0;
    virtual const WindowTrace &trace() const = 0;
};

// Runs the window's passes until a decision ends it; gives that decision's goOn.
QCoro::Task<bool> runWindowPipeline(std::shared_ptr<WindowPipelineHost> host);

// The route a window's material is sent over: the service client, the gate and the claim on the
// media route, and where the media came from.
struct WindowRoute {
    VxApiClient client;
    RouteGate *gate = nullptr;
    RouteTicketPtr ticket;
    std::shared_ptr<RouteClient> routeClient;
    WindowSource source;
};

// The lookup of a window: by its subtitle-track cues with `track`, else by its audio.
QCoro::Task<LookupResult> lookupWindow(VxApiClient client, WindowQuery query, bool track);

// The source host a track submission names: the route's, unless that is the local source and the
// material came from elsewhere (then the material's).
WindowSource trackSubmitSource(const WindowSource &source, const std::optional<TrackMaterial> &material);

// What the route gate sends for a window. `onSent` hears the upload's size once it went out.
RouteGate::Send audioSend(const WindowRoute &route, WindowQuery query, std::shared_ptr<const WindowUpload> upload,
                          std::function<void(int64_t bytes)> onSent = {});
RouteGate::Send trackSend(const WindowRoute &route, WindowQuery query, CueList cues, QString host);
// Asks the service to reuse the speech it holds; a refusal ("audio_required") fails with 409 so
// the gate sees a refused submission, not a success without a job.
RouteGate::Send reuseSend(const WindowRoute &route, WindowQuery query);

// Hands `send` to the route gate.
QCoro::Task<SubmitResult> submitThroughRoute(WindowRoute route, WindowQuery query, RouteGate::Send send,
                                             RouteSubmitOptions options = {});

// How a window's audio becomes its upload.
struct WindowUploadSteps {
    std::function<QCoro::Task<WindowPcm>()> extract;
    std::function<QCoro::Task<WindowUpload>(WindowPcm pcm)> encode;
    // Asked between the two steps; throws when the window must not go on.
    std::function<void()> betweenSteps;
    // Times "extract" and "encode" when given.
    std::shared_ptr<WindowSpan> span;
};

// Extracts the window's PCM, then encodes it.
QCoro::Task<WindowUpload> makeWindowUpload(WindowUploadSteps steps);

// ceil(delay) in milliseconds.
int64_t ceilMs(std::chrono::microseconds delay);

} // namespace vx
