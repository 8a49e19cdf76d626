#include "src/translate/window_material.h"

#include "base/exception_as.h"
#include "protocol/request_errors.h"
#include "src/audio/audio_extractor.h"
#include "src/audio/extract_progress.h"
#include "src/audio/window_audio.h"

#include <utility>

namespace vx {

namespace {

using SessionPtr = std::shared_ptr<TranslationSession>;

// Gives the gate hold back on every way out of the audio path, failures included.
struct GateHold {
    PlaybackAudioGate::Release release;
    ~GateHold()
    {
        if (release)
            release();
    }
};

QCoro::Task<SubmitResult> sendAudio(VxApiClient client, WindowQuery query, std::shared_ptr<const WindowUpload> upload,
                                    WindowSource source, std::shared_ptr<WindowSpan> span)
{
    SubmitResult result = co_await submitAudioWindow(std::move(client), std::move(query), *upload, std::move(source));
    // Read when the window finishes: an audio upload happened in this pass.
    span->uploadBytes = int64_t(upload->bytes.size());
    co_return result;
}

QCoro::Task<SubmitResult> sendReuse(VxApiClient client, WindowQuery query, WindowSource source)
{
    std::optional<SubmitResult> result
        = co_await submitReusedAudioWindow(std::move(client), std::move(query), std::move(source));
    // The gate must see a refused submission, not a success without a job.
    if (!result)
        throw VxApiException(409, QString::fromLatin1(window_jobs::kAudioRequiredCode));
    co_return *result;
}

} // namespace

QString extractionFailureCode(const std::exception &error)
{
    return QString::fromUtf8(error.what()).contains(QLatin1String("timeout")) ? QStringLiteral("audio_timeout")
                                                                              : QStringLiteral("audio_decode_failed");
}

std::exception_ptr WindowMaterial::sendRejection(const TranslationSession *session, const WindowView &view,
                                                 const char *message)
{
    if (session && session->isCurrent(view) && !session->stopped() && !session->playing() && !view.admitted
        && view.initialAdmission)
        return std::make_exception_ptr(InitialAdmissionPaused());
    return std::make_exception_ptr(WindowStateError(message));
}

QCoro::Task<SubmitResult> WindowMaterial::sendIfAlive(std::weak_ptr<TranslationSession> weak, WindowViewPtr view,
                                                      std::function<QCoro::Task<SubmitResult>()> send)
{
    {
        const SessionPtr session = weak.lock();
        if (!session || !session->canSubmit(*view))
            std::rethrow_exception(sendRejection(session.get(), *view, kWindowSuperseded));
    }
    co_return co_await send();
}

QCoro::Task<bool> WindowMaterial::validateBeforeSend(std::weak_ptr<TranslationSession> weak, WindowViewPtr view)
{
    const SessionPtr session = weak.lock();
    if (!session || !session->canSubmit(*view))
        std::rethrow_exception(sendRejection(session.get(), *view, kRouteSourceChanged));
    co_return true;
}

WindowSource WindowMaterial::trackSource(const TranslationSession &session)
{
    const WindowSource &source = session.inputs().windowSource;
    const QString &materialHost = session.material() ? session.material()->kind : source.sourceHost();
    if (source == WindowSource::local() && !materialHost.isEmpty() && materialHost != source.sourceHost())
        return WindowSource::page(materialHost);
    return source;
}

QCoro::Task<SubmitResult> WindowMaterial::submit(std::weak_ptr<TranslationSession> weak, RunStatePtr run,
                                                 WindowQuery query, bool asrReady)
{
    bool track = false;
    {
        const SessionPtr session = weak.lock();
        if (!session)
            throw StaleVodOperation();
        track = session->material().has_value();
    }
    if (track)
        co_return co_await submitTrack(weak, run, std::move(query));
    if (asrReady) {
        if (std::optional<SubmitResult> reused = co_await submitReusedAudio(weak, run, query))
            co_return *reused;
        if (!TranslationSession::currentFor(weak, *run->view))
            throw StaleVodOperation();
    }
    co_return co_await submitAudio(weak, run, std::move(query));
}

WindowRunContext WindowMaterial::startSubmitting(const std::weak_ptr<TranslationSession> &weak,
                                                 const WindowViewPtr &view)
{
    const SessionPtr session = TranslationSession::currentFor(weak, *view);
    if (!session)
        throw StaleVodOperation();
    session->setPhase(*view, WindowPhase::submitting);
    return session->runContext();
}

QCoro::Task<SubmitResult> WindowMaterial::submitThroughGate(std::weak_ptr<TranslationSession> weak, RunStatePtr run,
                                                            WindowRunContext context, WindowQuery query, Sender sender,
                                                            bool track)
{
    const WindowViewPtr view = run->view;
    RouteGate::Send send = [weak, view, sender = std::move(sender)] { return sendIfAlive(weak, view, sender); };
    RouteSubmitOptions options;
    options.track = track;
    options.validate = [weak, view] { return validateBeforeSend(weak, view); };
    const auto submitting = [context, send, query, options] {
        return context.gate->submit(context.ticket, context.routeClient, send, query, options);
    };
    co_return co_await run->span->time(QStringLiteral("submit"), submitting);
}

QCoro::Task<SubmitResult> WindowMaterial::submitAudio(std::weak_ptr<TranslationSession> weak, RunStatePtr run,
                                                      WindowQuery query)
{
    const int64_t index = run->index;
    const WindowViewPtr view = run->view;
    GateHold hold;
    {
        const SessionPtr session = weak.lock();
        if (!session)
            throw StaleVodOperation();
        session->setPhase(*view, WindowPhase::extracting);
        hold.release = session->inputs().audioGate->hold();
    }

    // Lambdas are named before a co_await: g++ 12 destroys a closure made inside the awaited
    // expression twice.
    const auto extracting = [weak, run] { return extract(weak, run); };
    WindowPcm pcm = co_await run->span->time(QStringLiteral("extract"), extracting);

    WindowEncoder encode;
    {
        const SessionPtr session = TranslationSession::currentFor(weak, *view);
        if (!session)
            throw StaleVodOperation();
        encode = session->inputs().encode;
    }
    auto encoding = [encode, pcm = std::move(pcm)]() mutable { return encode(std::move(pcm)); };
    WindowUpload upload = co_await run->span->time(QStringLiteral("encode"), std::move(encoding));

    if (const SessionPtr session = weak.lock()) {
        session->metrics().mark(QStringLiteral("encoded"),
                                {{QStringLiteral("window"), qint64(index)},
                                 {QStringLiteral("codec"), upload.contentType},
                                 {QStringLiteral("bytes"), qint64(upload.bytes.size())}});
    }
    const WindowRunContext context = startSubmitting(weak, view);
    auto shared = std::make_shared<const WindowUpload>(std::move(upload));
    const std::shared_ptr<WindowSpan> span = run->span;
    Sender sender = [client = context.client, query, shared, source = context.source, span] {
        return sendAudio(client, query, shared, source, span);
    };
    co_return co_await submitThroughGate(weak, run, context, query, sender, false);
}

QCoro::Task<SubmitResult> WindowMaterial::submitTrack(std::weak_ptr<TranslationSession> weak, RunStatePtr run,
                                                      WindowQuery query)
{
    const WindowRunContext context = startSubmitting(weak, run->view);
    CueList cues;
    QString host;
    if (const SessionPtr session = weak.lock()) {
        cues = session->material()->window(query.range);
        host = trackSource(*session).sourceHost();
    }
    Sender sender
        = [client = context.client, query, cues, host] { return submitTrackWindow(client, query, cues, host); };
    co_return co_await submitThroughGate(weak, run, context, query, sender, true);
}

QCoro::Task<std::optional<SubmitResult>> WindowMaterial::submitReusedAudio(std::weak_ptr<TranslationSession> weak,
                                                                           RunStatePtr run, WindowQuery query)
{
    const WindowRunContext context = startSubmitting(weak, run->view);
    Sender sender
        = [client = context.client, query, source = context.source] { return sendReuse(client, query, source); };

    std::optional<SubmitResult> result;
    try {
        result = co_await submitThroughGate(weak, run, context, query, sender, false);
    } catch (const VxApiException &error) {
        if (error.status != 409 || error.code != QLatin1String(window_jobs::kAudioRequiredCode))
            throw;
    }
    if (const SessionPtr session = weak.lock()) {
        session->metrics().mark(
            QStringLiteral("asr_reuse"),
            {{QStringLiteral("window"), qint64(run->index)}, {QStringLiteral("accepted"), result.has_value()}});
    }
    co_return result;
}

QCoro::Task<WindowPcm> WindowMaterial::extract(std::weak_ptr<TranslationSession> weak, RunStatePtr run)
{
    const int64_t index = run->index;
    const WindowViewPtr view = run->view;
    std::shared_ptr<AudioExtractor> extractor;
    std::shared_ptr<ExtractProgress> progress;
    Metrics *metrics = nullptr;
    std::optional<RuntimePolicy> policy;
    QString source;
    double duration = 0;
    std::optional<QString> audioTrackId;
    {
        const SessionPtr session = weak.lock();
        if (!session)
            throw StaleVodOperation();
        progress = std::make_shared<ExtractProgress>(ExtractOwner::playback, session->clock());
        view->extractProgress = progress;
        const TranslationSessionInputs &in = session->inputs();
        extractor = in.extractor;
        metrics = in.metrics;
        policy = session->policy();
        source = in.source;
        duration = in.duration;
        audioTrackId = in.audioTrackId;
    }
    auto isCancelled = [weak, view] { return !TranslationSession::currentFor(weak, *view); };
    // Called by the extractor before the failure reaches the run.
    auto onFailure = [run](const ExtractDiagnostic &diagnostic) {
        run->diagnostic = diagnostic;
        WindowView &view = *run->view;
        if (view.extractProgress && view.extractProgress->requested())
            view.extractStarted = true;
        view.extractTries += 1;
        view.extractLastReason = diagnostic.reasonValue();
        view.extractProgress.reset();
    };
    co_return co_await extractWindowAudio(extractor, index, isCancelled, source, *metrics, *policy, duration,
                                          audioTrackId, onFailure, progress);
}

void WindowMaterial::recoverExtraction(TranslationSession &session, RunState &run, const std::exception_ptr &error)
{
    const int64_t index = run.index;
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
    if (const auto *ended = exceptionAs<AudioExtractionEnded>(error))
        endedAt = ended->at();
    if (const auto *other = exceptionAs<std::exception>(error))
        code = extractionFailureCode(*other);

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
    session.clientFailed(index, code, diagnostic, error);
    if (endedAt) {
        session.audioEnded(*endedAt);
        session.finish(run.view, WindowPhase::failed, QStringLiteral("audio_ended"));
    } else {
        session.finish(run.view, WindowPhase::failed, QStringLiteral("audio_extraction_failed"));
    }
}

} // namespace vx
