// What a live session hands the service for a window the service has no job for: the window's
// audio (extracted, assembled, encoded on a worker, uploaded), the subtitle-track cues of the
// window, or a request to reuse speech the service already recognised. Every send passes the
// route gate and is re-checked right before it leaves. The steps themselves are the shared
// window pipeline's; this is what the live session puts around them.
// Thread contract: UI thread; encoding runs on a short-lived worker, extraction in a native
// player session. Everything holds only a weak_ptr to the session's run context.
#pragma once

#include "protocol/window_jobs.h"
#include "protocol/window_query.h"
#include "protocol/window_source.h"
#include "src/translate/window_pipeline.h"
#include "src/translate/window_run_context.h"

#include <QCoro/QCoroTask>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

namespace vx {

// The window may no longer send ("translation_window_superseded", "translation_source_changed").
class WindowStateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr char kWindowSuperseded[] = "translation_window_superseded";

// "audio_timeout" when the error's message mentions a time-out, else "audio_decode_failed".
QString extractionFailureCode(const std::exception &error);

class WindowMaterial {
public:
    // The submit result of the window's material. Fails with StaleVodOperation when the run
    // stopped being alive between steps, and with whatever extraction, encoding, the route gate
    // or the service raise.
    static QCoro::Task<SubmitResult> submit(std::weak_ptr<WindowRunContext> session, RunStatePtr run,
                                            WindowQuery query, bool asrReady);

    // The result of asking the service to reuse the speech it holds, or none when it needs the
    // audio after all (409 "audio_required").
    static QCoro::Task<std::optional<SubmitResult>> submitReusedAudio(std::weak_ptr<WindowRunContext> session,
                                                                      RunStatePtr run, WindowQuery query);

    // An extraction failed (not cancelled): records it and fails the window; a local file's
    // extraction is not retried.
    static void recoverExtraction(WindowRunContext &session, RunState &run, const std::exception_ptr &error);

private:
    static QCoro::Task<SubmitResult> submitAudio(std::weak_ptr<WindowRunContext> session, RunStatePtr run,
                                                 WindowQuery query);
    static QCoro::Task<SubmitResult> submitTrack(std::weak_ptr<WindowRunContext> session, RunStatePtr run,
                                                 WindowQuery query);
    static QCoro::Task<WindowPcm> extract(std::weak_ptr<WindowRunContext> session, RunStatePtr run);
    // Enters the submitting phase and copies what the send needs; fails with StaleVodOperation
    // when the run may no longer go on.
    static WindowSendContext startSubmitting(const std::weak_ptr<WindowRunContext> &session,
                                             const WindowViewPtr &view);
    // Hands the send to the route gate, timed as the window's "submit" step, with the checks
    // that the window may still send after the route's drain and right before it leaves.
    static QCoro::Task<SubmitResult> submitThroughGate(std::weak_ptr<WindowRunContext> session, RunStatePtr run,
                                                       WindowSendContext context, WindowQuery query,
                                                       RouteGate::Send send, bool track);
    // The route gate's send, refused when the window may no longer send.
    static QCoro::Task<SubmitResult> sendIfAlive(std::weak_ptr<WindowRunContext> session, WindowViewPtr view,
                                                 RouteGate::Send send);
    // The route gate's validation after its drain.
    static QCoro::Task<bool> validateBeforeSend(std::weak_ptr<WindowRunContext> session, WindowViewPtr view);
    static std::exception_ptr sendRejection(const WindowRunContext *session, const WindowView &view,
                                            const char *message);
};

} // namespace vx
