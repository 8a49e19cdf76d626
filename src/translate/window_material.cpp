/*
 * Produces and submits the material of one live-session window, choosing between subtitle cues, a
 * request to reuse recognised speech and freshly extracted audio. Control starts in submit(), and
 * the chosen path enters the submitting phase, builds a send and passes it through
 * submitThroughGate(), which adds the liveness checks. The session is held weakly and locked for
 * short stretches, so each step after a suspension must check again that the view is current. The
 * run state carries the diagnostic from a failed extraction over to recoverExtraction(), which
 * records the failure and finishes the window.
 */
#include "src/translate/window_material.h"

#include "base/exception_as.h"
#include "protocol/request_errors.h"
#include "src/audio/audio_extractor.h"
#include "src/audio/extract_progress.h"
#include "src/audio/window_audio.h"

#include <utility>

namespace vx {

namespace {

using ContextPtr = std::shared_ptr<WindowRunContext>;
using WeakContext = std::weak_ptr<WindowRunContext>;

// Gives the gate hold back on every way out of the audio path, failures included.
struct GateHold {
    PlaybackAudioGate::Release release;
    ~GateHold()
    {
        // Empty when submitAudio() fails before it has taken the hold, so there is nothing to give
        // back then.
        if (release)
            release();
    }
};

} // namespace

QString extractionFailureCode(const std::exception &error)
{
    // The match is case-sensitive and looks for the single word: "read timeout" gives
    // audio_timeout, while "Timeout" or "timed out" gives audio_decode_failed.
    return QString::fromUtf8(error.what()).contains(QLatin1String("timeout")) ? QStringLiteral("audio_timeout")
                                                                              : QStringLiteral("audio_decode_failed");
}

std::exception_ptr WindowMaterial::sendRejection(const WindowRunContext *session, const WindowView &view,
                                                 const char *message)
{
    // A first admission refused because the session is current but not playing is reported as
    // paused, not as an invalid window. If one of these conditions fails, including a missing
    // session, the caller's message is used. The exception is returned, and the callers throw it.
    if (session && session->isCurrent(view) && !session->stopped() && !session->playing() && !view.admitted
        && view.initialAdmission)
        return std::make_exception_ptr(InitialAdmissionPaused());
    return std::make_exception_ptr(WindowStateError(message));
}

QCoro::Task<SubmitResult> WindowMaterial::sendIfAlive(WeakContext weak, WindowViewPtr view, RouteGate::Send send)
{
    {
        // The inner block drops the strong reference before the send is awaited, so a running
        // upload does not keep the session alive. No suspension lies between the check and the
        // call of send().
        const ContextPtr session = weak.lock();
        if (!session || !session->canSubmit(*view))
            std::rethrow_exception(sendRejection(session.get(), *view, kWindowSuperseded));
    }
    co_return co_await send();
}

QCoro::Task<bool> WindowMaterial::validateBeforeSend(WeakContext weak, WindowViewPtr view)
{
    // Refuses by throwing instead of returning false, so the caller gets the precise reason. The
    // message differs from that of sendIfAlive(), which tells the two checks apart.
    const ContextPtr session = weak.lock();
    if (!session || !session->canSubmit(*view))
        std::rethrow_exception(sendRejection(session.get(), *view, kRouteSourceChanged));
    co_return true;
}

QCoro::Task<SubmitResult> WindowMaterial::submit(WeakContext weak, RunStatePtr run, WindowQuery query, bool asrReady)
{
    bool track = false;
    {
        const ContextPtr session = weak.lock();
        if (!session)
            throw StaleVodOperation();
        // Cues take precedence: with a track present, asrReady has no effect and no audio is
        // touched.
        track = session->material().has_value();
    }
    if (track)
        co_return co_await submitTrack(weak, run, std::move(query));
    if (asrReady) {
        // The query is copied here because the audio path still needs it when the service
        // declines. An empty result means just that; other failures leave as exceptions.
        if (std::optional<SubmitResult> reused = co_await submitReusedAudio(weak, run, query))
            co_return *reused;
        // The session may have moved on during the reuse request, and extracting for an outdated
        // view would be wasted work.
        if (!WindowRunContext::currentFor(weak, *run->view))
            throw StaleVodOperation();
    }
    co_return co_await submitAudio(weak, run, std::move(query));
}

WindowSendContext WindowMaterial::startSubmitting(const WeakContext &weak, const WindowViewPtr &view)
{
    // Phase and context are taken under one lock after the check, so an outdated run cannot change
    // the phase of its view.
    const ContextPtr session = WindowRunContext::currentFor(weak, *view);
    if (!session)
        throw StaleVodOperation();
    session->setPhase(*view, WindowPhase::submitting);
    return session->sendContext();
}

QCoro::Task<SubmitResult> WindowMaterial::submitThroughGate(WeakContext weak, RunStatePtr run,
                                                            WindowSendContext context, WindowQuery query,
                                                            RouteGate::Send send, bool track)
{
    const WindowViewPtr view = run->view;
    // The lambda hands on a copy of send at each call, so the guarded send can be invoked more
    // than once. It captures the session weakly, as does the validation below.
    RouteGate::Send guarded = [weak, view, send = std::move(send)] { return sendIfAlive(weak, view, send); };
    RouteSubmitOptions options;
    options.track = track;
    options.validate = [weak, view] { return validateBeforeSend(weak, view); };
    // Wrapped in a callable so that the span's submit time covers the whole route call, including
    // any waiting inside it.
    const auto submitting = [route = context.route, guarded, query, options] {
        return submitThroughRoute(route, query, guarded, options);
    };
    co_return co_await run->span->time(QStringLiteral("submit"), submitting);
}

QCoro::Task<SubmitResult> WindowMaterial::submitAudio(WeakContext weak, RunStatePtr run, WindowQuery query)
{
    const int64_t index = run->index;
    const WindowViewPtr view = run->view;
    // Declared outside the block below so that it lasts until this coroutine ends, through
    // extraction, encoding and upload. Meanwhile holds() is above zero, which makes a whole-video
    // preparation on the same gate yield.
    GateHold hold;
    WindowEncoder encode;
    {
        const ContextPtr session = weak.lock();
        if (!session)
            throw StaleVodOperation();
        session->setPhase(*view, WindowPhase::extracting);
        hold.release = session->audioSource().gate->hold();
        encode = session->sendContext().encode;
    }

    WindowUploadSteps steps;
    steps.extract = [weak, run] { return extract(weak, run); };
    steps.encode = encode;
    // Stops the work between the steps once the view is outdated, so audio that has been extracted
    // for nothing is not encoded as well.
    steps.betweenSteps = [weak, view] {
        if (!WindowRunContext::currentFor(weak, *view))
            throw StaleVodOperation();
    };
    steps.span = run->span;
    WindowUpload upload = co_await makeWindowUpload(std::move(steps));

    // A missing session just skips the metric here; startSubmitting() below is what fails the run.
    if (const ContextPtr session = weak.lock()) {
        session->metrics().mark(QStringLiteral("encoded"),
                                {{QStringLiteral("window"), qint64(index)},
                                 {QStringLiteral("codec"), upload.contentType},
                                 {QStringLiteral("bytes"), qint64(upload.bytes.size())}});
    }
    const WindowSendContext context = startSubmitting(weak, view);
    // Copies of the send share this one immutable upload instead of duplicating its bytes.
    auto shared = std::make_shared<const WindowUpload>(std::move(upload));
    // Read when the window finishes: an audio upload happened in this pass.
    RouteGate::Send send
        = audioSend(context.route, query, shared, [span = run->span](int64_t bytes) { span->uploadBytes = bytes; });
    co_return co_await submitThroughGate(weak, run, context, query, send, false);
}

QCoro::Task<SubmitResult> WindowMaterial::submitTrack(WeakContext weak, RunStatePtr run, WindowQuery query)
{
    const WindowSendContext context = startSubmitting(weak, run->view);
    CueList cues;
    QString host;
    // If the session were gone, cues and host would stay empty, but sendIfAlive() refuses the send
    // in that case. The material is dereferenced unchecked, relying on the test in submit().
    if (const ContextPtr session = weak.lock()) {
        cues = session->material()->window(query.range);
        host = trackSubmitSource(context.route.source, session->material()).sourceHost();
    }
    RouteGate::Send send = trackSend(context.route, query, cues, host);
    co_return co_await submitThroughGate(weak, run, context, query, send, true);
}

QCoro::Task<std::optional<SubmitResult>> WindowMaterial::submitReusedAudio(WeakContext weak, RunStatePtr run,
                                                                           WindowQuery query)
{
    // The window enters the submitting phase for this request; if audio turns out to be needed,
    // submitAudio() moves it back to extracting.
    const WindowSendContext context = startSubmitting(weak, run->view);
    RouteGate::Send send = reuseSend(context.route, query);

    std::optional<SubmitResult> result;
    try {
        result = co_await submitThroughGate(weak, run, context, query, send, false);
    } catch (const VxApiException &error) {
        // Both status and code must match: a 409 with another code is a real failure and goes on
        // to the caller.
        if (error.status != 409 || error.code != QLatin1String(window_jobs::kAudioRequiredCode))
            throw;
    }
    // Marked for both answers, with accepted false when audio is required. Other errors have
    // already left the function and are not marked.
    if (const ContextPtr session = weak.lock()) {
        session->metrics().mark(
            QStringLiteral("asr_reuse"),
            {{QStringLiteral("window"), qint64(run->index)}, {QStringLiteral("accepted"), result.has_value()}});
    }
    co_return result;
}

QCoro::Task<WindowPcm> WindowMaterial::extract(WeakContext weak, RunStatePtr run)
{
    const int64_t index = run->index;
    const WindowViewPtr view = run->view;
    std::shared_ptr<ExtractProgress> progress;
    Metrics *metrics = nullptr;
    std::optional<RuntimePolicy> policy;
    WindowAudioSource audio;
    {
        const ContextPtr session = weak.lock();
        if (!session)
            throw StaleVodOperation();
        progress = std::make_shared<ExtractProgress>(ExtractOwner::playback, session->clock());
        // Published on the view so that code outside this coroutine can follow the extraction;
        // onFailure() clears it again.
        view->extractProgress = progress;
        metrics = &session->metrics();
        policy = session->policy();
        audio = session->audioSource();
    }
    // Passed to the extractor so that it can give up once the view is outdated or the session is
    // gone.
    auto isCancelled = [weak, view] { return !WindowRunContext::currentFor(weak, *view); };
    // Called by the extractor before the failure reaches the run.
    auto onFailure = [run](const ExtractDiagnostic &diagnostic) {
        // Kept on the run because the exception alone lacks these details; recoverExtraction()
        // reads them later.
        run->diagnostic = diagnostic;
        WindowView &view = *run->view;
        // Has to come before the reset below, which drops the progress object that is asked here.
        // A failure before anything was requested does not count as a started extraction.
        if (view.extractProgress && view.extractProgress->requested())
            view.extractStarted = true;
        view.extractTries += 1;
        view.extractLastReason = diagnostic.reasonValue();
        view.extractProgress.reset();
    };
    co_return co_await extractWindowAudio(audio.extractor, index, isCancelled, audio.path, *metrics, *policy,
                                          audio.duration, audio.audioTrackId, onFailure, progress);
}

void WindowMaterial::recoverExtraction(WindowRunContext &session, RunState &run, const std::exception_ptr &error)
{
    const int64_t index = run.index;
    // An outdated view belongs to a run that was replaced, so its failure leaves no metric, scene
    // or phase change.
    if (!session.isCurrent(*run.view))
        return;
    const ExtractDiagnostic *diagnostic = run.diagnostic ? &*run.diagnostic : nullptr;
    MetricProps props{{QStringLiteral("window"), qint64(index)}, {QStringLiteral("attempt"), 0}};
    if (diagnostic)
        props.append(diagnostic->props());
    else
        props.append({QStringLiteral("reason"), QStringLiteral("unknown")});
    session.metrics().mark(QStringLiteral("extract_error"), props);

    QString code = QStringLiteral("audio_decode_failed");
    std::optional<double> endedAt;
    // Running past the end of the audio is told apart by exception type, not by the message.
    if (const auto *ended = exceptionAs<AudioExtractionEnded>(error))
        endedAt = ended->at();
    if (const auto *other = exceptionAs<std::exception>(error))
        code = extractionFailureCode(*other);

    // The audio scene is preferred but needs a diagnostic to describe its stage. Without either
    // one the failure goes to the window scene, with the general extraction cause.
    if (const auto &scenes = session.failureScenes()) {
        if (diagnostic && run.audioScene) {
            SceneRecord details;
            details.failureCode = code;
            details.safeCauseCode = diagnostic->safeCauseCode;
            details.safeCauseMissing = diagnostic->safeCauseMissing;
            scenes->record(run.audioScene, error, diagnostic->stageValue(), details);
        } else if (run.windowScene) {
            SceneRecord details;
            details.failureCode = code;
            scenes->record(run.windowScene, error, QString::fromLatin1(scene_cause::kTerminalExtract), details);
        }
    }
    // Gets the specific code, such as audio_timeout, whereas the finish() calls below use a fixed
    // reason.
    session.clientFailed(index, code, diagnostic, error);
    // The end position is reported before the window is finished, so the session already knows it
    // when the phase changes.
    if (endedAt) {
        session.audioEnded(*endedAt);
        session.finish(run.view, WindowPhase::failed, QStringLiteral("audio_ended"));
    } else {
        session.finish(run.view, WindowPhase::failed, QStringLiteral("audio_extraction_failed"));
    }
}

} // namespace vx
