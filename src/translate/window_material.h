// What a live session hands the service for a window the service has no job for: the window's
// audio (extracted, assembled, encoded on a worker, uploaded), the subtitle-track cues of the
// window, or a request to reuse speech the service already recognised. Every send passes the
// route gate and is re-checked right before it leaves.
// Thread contract: UI thread; encoding runs on a short-lived worker, extraction in a native
// player session. Everything holds only a weak_ptr to the session.
#pragma once

#include "protocol/window_jobs.h"
#include "protocol/window_query.h"
#include "protocol/window_source.h"
#include "src/translate/window_run.h"

#include <QCoro/QCoroTask>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

namespace vx {

// The run stopped being alive between two steps (a seek, a window change, a replacing run,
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
    static QCoro::Task<SubmitResult> submit(std::weak_ptr<TranslationSession> session, RunStatePtr run,
                                            WindowQuery query, bool asrReady);

    // The result of asking the service to reuse the speech it holds, or none when it needs the
    // audio after all (409 "audio_required").
    static QCoro::Task<std::optional<SubmitResult>> submitReusedAudio(std::weak_ptr<TranslationSession> session,
                                                                      RunStatePtr run, WindowQuery query);

    // An extraction failed (not cancelled): records it and fails the window; a local file's
    // extraction is not retried.
    static void recoverExtraction(TranslationSession &session, RunState &run, const std::exception_ptr &error);

    // The window source a track submission names: the session's, unless that is the local one
    // and the material came from elsewhere.
    static WindowSource trackSource(const TranslationSession &session);

private:
    // The actual send of a window's material, made once the gate lets it through.
    using Sender = std::function<QCoro::Task<SubmitResult>()>;

    static QCoro::Task<SubmitResult> submitAudio(std::weak_ptr<TranslationSession> session, RunStatePtr run,
                                                 WindowQuery query);
    static QCoro::Task<SubmitResult> submitTrack(std::weak_ptr<TranslationSession> session, RunStatePtr run,
                                                 WindowQuery query);
    static QCoro::Task<WindowPcm> extract(std::weak_ptr<TranslationSession> session, RunStatePtr run);
    // Enters the submitting phase and copies what the send needs; fails with StaleVodOperation
    // when the run may no longer go on.
    static WindowRunContext startSubmitting(const std::weak_ptr<TranslationSession> &session,
                                            const WindowViewPtr &view);
    // Hands the send to the route gate, timed as the window's "submit" step.
    static QCoro::Task<SubmitResult> submitThroughGate(std::weak_ptr<TranslationSession> session, RunStatePtr run,
                                                       WindowRunContext context, WindowQuery query, Sender sender,
                                                       bool track);
    // The route gate's send, refused when the window may no longer send.
    static QCoro::Task<SubmitResult> sendIfAlive(std::weak_ptr<TranslationSession> session, WindowViewPtr view,
                                                 Sender send);
    // The route gate's validation after its drain.
    static QCoro::Task<bool> validateBeforeSend(std::weak_ptr<TranslationSession> session, WindowViewPtr view);
    static std::exception_ptr sendRejection(const TranslationSession *session, const WindowView &view,
                                            const char *message);
};

} // namespace vx
