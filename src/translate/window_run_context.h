// What a window run and its material see of the live session they serve: a narrow interface that
// the session implements, so that neither includes the session; and the state one run shares
// with the callbacks it hands out.
// Thread contract: UI thread only. Runs hold a weak_ptr to the context and, after every wait,
// re-check through currentFor that it still exists, is not disposed and that their view is still
// the one stored for their window.
#pragma once

#include "base/clock.h"
#include "base/metrics.h"
#include "protocol/cue.h"
#include "protocol/request_errors.h"
#include "protocol/runtime_policy.h"
#include "protocol/window_query.h"
#include "src/audio/extract_diagnostic.h"
#include "src/media/track_material.h"
#include "src/telemetry/window_measures.h"
#include "src/translate/translate_reports.h"
#include "src/translate/window_pipeline.h"
#include "src/translate/window_view.h"

#include <QString>

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>

namespace vx {

class AudioExtractor;
class PlaybackAudioGate;

// What a window run sends with, copied out of the session so it stays valid across a wait.
struct WindowSendContext {
    WindowRoute route;
    WindowEncoder encode;
};

// Where a window's audio comes from.
struct WindowAudioSource {
    std::shared_ptr<AudioExtractor> extractor;
    QString path; // the local path handed to the extractor
    double duration = 0;
    std::optional<QString> audioTrackId;
    PlaybackAudioGate *gate = nullptr; // held from the extraction to the end of the submit
};

class WindowRunContext {
public:
    virtual ~WindowRunContext() = default;

    // The context, when the run of `view` may go on after a wait: it still exists, is not
    // disposed, and the view is still the one stored for its window, the current or the next.
    static std::shared_ptr<WindowRunContext> currentFor(const std::weak_ptr<WindowRunContext> &context,
                                                        const WindowView &view);

    // What the session is.
    virtual Clock &clock() const = 0;
    virtual Metrics &metrics() const = 0;
    virtual const RuntimePolicy &policy() const = 0;
    virtual WindowMeasures &measures() = 0;
    virtual const std::shared_ptr<FailureSceneReports> &failureScenes() const = 0;
    virtual QString attemptId() const = 0;
    virtual const std::optional<TrackMaterial> &material() const = 0;
    virtual WindowQuery queryFor(int64_t index) const = 0;
    virtual WindowSendContext sendContext() const = 0;
    virtual WindowAudioSource audioSource() const = 0;
    virtual const WindowTrace &trace() const = 0;

    // Where it stands.
    virtual bool disposed() const = 0;
    virtual bool stopped() const = 0;
    virtual bool maintenanceStopped() const = 0;
    virtual bool playing() const = 0;
    virtual bool isCurrent(const WindowView &view) const = 0;
    // isCurrent, not stopped, and playing or admitted.
    virtual bool canSubmit(const WindowView &view) const = 0;
    virtual const std::map<int64_t, int64_t> &createdJobs() const = 0;
    virtual int64_t failureCount() const = 0;
    // Grows each time a request of a window is answered after the service could not be reached.
    virtual int64_t reconnects() const = 0;
    // `view` is not the playhead's window and should let that one go first: the playhead's
    // window is retrying after failures, its run is awake (or sleeping out the back-off after
    // its job was lost), and its material has not reached the service yet.
    virtual bool playheadWindowPending(const WindowView &view) const = 0;

    // What a run changes.
    // Stores a fresh view for the window (replacing the run that held it) and counts the run.
    virtual WindowViewPtr openWindow(int64_t index, bool admitted) = 0;
    virtual void runEnded() = 0;
    virtual void setPhase(WindowView &view, WindowPhase phase) = 0;
    // The service created a job for the window in this run's pass.
    virtual void jobCreated(int64_t index) = 0;
    // A job ended well: failures are counted from nought again.
    virtual void jobSucceeded() = 0;
    // A request of a window got the service's answer (true) or could not reach it (false).
    virtual void serviceReached(bool reached) = 0;
    // Counts a failed job once, however often the service reports it (`failureKey` names the job
    // and its update).
    virtual void countFailure(const QString &failureKey) = 0;
    // The job no longer holds the media route.
    virtual void markTerminal(const QString &jobKey) = 0;
    // Keeps the window's cues for the player's cache and, when offline captions are on, on disk.
    virtual void keepCues(int64_t index, const CueList &cues) = 0;
    virtual void saveOffline(int64_t index, const CueList &cues) = 0;
    virtual void finish(const WindowViewPtr &view, WindowPhase phase, std::optional<QString> errorCode) = 0;
    virtual void reportWindow(int64_t index, const QString &code) = 0;
    // Finishes the window from the offline captions when the failure says the service is out of
    // reach and cues for the window were stored.
    virtual bool useOffline(const WindowViewPtr &view, const std::exception &error) = 0;
    // A failure on our side, for the attempt report (dropped once disposed).
    virtual void clientFailed(int64_t index, const std::optional<QString> &code, const ExtractDiagnostic *diagnostic,
                              const std::exception_ptr &error)
        = 0;
    // The audio ended before the window: no window past `seconds` has any.
    virtual void audioEnded(double seconds) = 0;
    virtual void stop(const QString &reason) = 0;

    // Reports the window failed with `code` and finishes it so.
    void failWindow(const WindowViewPtr &view, const QString &code)
    {
        reportWindow(view->index, code);
        finish(view, WindowPhase::failed, code);
    }
};

// The state of one run, shared with the callbacks it hands out (rate-limit cool-down, extraction
// failures), which may fire while the run itself is suspended.
struct RunState {
    int64_t index = 0;
    WindowViewPtr view;
    std::shared_ptr<WindowSpan> span;
    std::shared_ptr<FailureScene> windowScene;
    std::shared_ptr<FailureScene> audioScene;
    std::shared_ptr<RateLimitBudget> budget;
    std::optional<int64_t> retryAt; // monotonic ms of the session clock
    std::optional<int64_t> deadline; // monotonic ms: end of the long poll for lastJobKey
    std::optional<QString> lastJobKey;
    int64_t passCounter = 0; // back-offs taken: the exponent of the delay
    int64_t unexpectedFailures = 0;
    // Outcome passes that met a failed or expired job without having made the service create
    // one: a service that keeps answering the same finished job must not hold the run forever.
    int64_t staleOutcomes = 0;
    std::optional<ExtractDiagnostic> diagnostic; // reset every pass
};
using RunStatePtr = std::shared_ptr<RunState>;

inline std::shared_ptr<WindowRunContext> WindowRunContext::currentFor(const std::weak_ptr<WindowRunContext> &context,
                                                                      const WindowView &view)
{
    std::shared_ptr<WindowRunContext> locked = context.lock();
    if (!locked || !locked->isCurrent(view))
        return nullptr;
    return locked;
}

} // namespace vx
