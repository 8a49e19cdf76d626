#include "src/translate/window_material.h"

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
    std::optional<SubmitResult> result =
        co_await submitReusedAudioWindow(std::move(client), std::move(query), std::move(source));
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
                                                 int64_t index, const char *message)
{
    if (session && session->_alive(view, index) && !session->_stopped && !session->_playing && !view.admitted
        && view.initialAdmission)
        return std::make_exception_ptr(InitialAdmissionPaused());
    return std::make_exception_ptr(WindowStateError(message));
}

QCoro::Task<SubmitResult> WindowMaterial::sendIfAlive(std::weak_ptr<TranslationSession> weak, WindowViewPtr view,
                                                      int64_t index, std::function<QCoro::Task<SubmitResult>()> send)
{
    {
        const SessionPtr session = weak.lock();
        if (!session || !session->_canSubmit(*view, index))
            std::rethrow_exception(sendRejection(session.get(), *view, index, kWindowSuperseded));
    }
    co_return co_await send();
}

QCoro::Task<bool> WindowMaterial::validateBeforeSend(std::weak_ptr<TranslationSession> weak, WindowViewPtr view,
                                                     int64_t index)
{
    const SessionPtr session = weak.lock();
    if (!session || !session->_canSubmit(*view, index))
        std::rethrow_exception(sendRejection(session.get(), *view, index, kRouteSourceChanged));
    co_return true;
}

WindowSource WindowMaterial::trackSource(const TranslationSession &session)
{
    const WindowSource &source = session._in.windowSource;
    const QString &materialHost = session._in.material ? session._in.material->kind : source.sourceHost();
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
        track = session->_in.material.has_value();
    }
    if (track)
        co_return co_await submitTrack(weak, run, std::move(query));
    if (asrReady) {
        if (std::optional<SubmitResult> reused = co_await submitReusedAudio(weak, run, query))
            co_return *reused;
        const SessionPtr session = weak.lock();
        if (!session || !session->_alive(*run->view, run->index))
            throw StaleVodOperation();
    }
    co_return co_await submitAudio(weak, run, std::move(query));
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
        session->_setPhase(*view, WindowPhase::extracting);
        hold.release = session->_in.audioGate->hold();
    }

    // Lambdas are named before a co_await: g++ 12 destroys a closure made inside the awaited
    // expression twice.
    const auto extracting = [weak, run] { return extract(weak, run); };
    WindowPcm pcm = co_await run->span->time(QStringLiteral("extract"), extracting);

    WindowEncoder encode;
    {
        const SessionPtr session = weak.lock();
        if (!session || !session->_alive(*view, index))
            throw StaleVodOperation();
        encode = session->_in.encode;
    }
    auto encoding = [encode, pcm = std::move(pcm)]() mutable { return encode(std::move(pcm)); };
    WindowUpload upload = co_await run->span->time(QStringLiteral("encode"), std::move(encoding));

    RouteGate *gate = nullptr;
    RouteTicketPtr ticket;
    std::shared_ptr<RouteClient> routeClient;
    std::optional<VxApiClient> client;
    std::optional<WindowSource> source;
    {
        const SessionPtr session = weak.lock();
        if (!session)
            throw StaleVodOperation();
        session->metrics().mark(QStringLiteral("encoded"), {{QStringLiteral("window"), qint64(index)},
                                                            {QStringLiteral("codec"), upload.contentType},
                                                            {QStringLiteral("bytes"), qint64(upload.bytes.size())}});
        if (!session->_alive(*view, index))
            throw StaleVodOperation();
        session->_setPhase(*view, WindowPhase::submitting);
        gate = session->_in.routeGate;
        ticket = session->_routeTicket;
        routeClient = session->_routeClient;
        client = session->_in.client;
        source = session->_in.windowSource;
    }

    auto shared = std::make_shared<const WindowUpload>(std::move(upload));
    const std::shared_ptr<WindowSpan> span = run->span;
    RouteGate::Lookup lookup = [client = *client, query] { return lookupAudioWindow(client, query); };
    RouteGate::Send send = [weak, view, index, client = *client, query, shared, source = *source, span] {
        return sendIfAlive(weak, view, index,
                           [client, query, shared, source, span] { return sendAudio(client, query, shared, source, span); });
    };
    RouteSubmitOptions options;
    options.validate = [weak, view, index] { return validateBeforeSend(weak, view, index); };
    const auto submitting = [=] { return gate->submit(ticket, routeClient, lookup, send, query, options); };
    const SubmitResult result = co_await span->time(QStringLiteral("submit"), submitting);
    co_return result;
}

QCoro::Task<SubmitResult> WindowMaterial::submitTrack(std::weak_ptr<TranslationSession> weak, RunStatePtr run,
                                                      WindowQuery query)
{
    const int64_t index = run->index;
    const WindowViewPtr view = run->view;
    RouteGate *gate = nullptr;
    RouteTicketPtr ticket;
    std::shared_ptr<RouteClient> routeClient;
    std::optional<VxApiClient> client;
    CueList cues;
    QString host;
    {
        const SessionPtr session = weak.lock();
        if (!session || !session->_alive(*view, index))
            throw StaleVodOperation();
        session->_setPhase(*view, WindowPhase::submitting);
        cues = session->_in.material->window(query.range);
        host = trackSource(*session).sourceHost();
        gate = session->_in.routeGate;
        ticket = session->_routeTicket;
        routeClient = session->_routeClient;
        client = session->_in.client;
    }
    RouteGate::Lookup lookup = [client = *client, query] { return lookupTrackWindow(client, query); };
    RouteGate::Send send = [weak, view, index, client = *client, query, cues, host] {
        return sendIfAlive(weak, view, index,
                           [client, query, cues, host] { return submitTrackWindow(client, query, cues, host); });
    };
    RouteSubmitOptions options;
    options.track = true;
    options.validate = [weak, view, index] { return validateBeforeSend(weak, view, index); };
    const auto submitting = [=] { return gate->submit(ticket, routeClient, lookup, send, query, options); };
    const SubmitResult result = co_await run->span->time(QStringLiteral("submit"), submitting);
    co_return result;
}

QCoro::Task<std::optional<SubmitResult>> WindowMaterial::submitReusedAudio(std::weak_ptr<TranslationSession> weak,
                                                                           RunStatePtr run, WindowQuery query)
{
    const int64_t index = run->index;
    const WindowViewPtr view = run->view;
    RouteGate *gate = nullptr;
    RouteTicketPtr ticket;
    std::shared_ptr<RouteClient> routeClient;
    std::optional<VxApiClient> client;
    std::optional<WindowSource> source;
    {
        const SessionPtr session = weak.lock();
        if (!session || !session->_alive(*view, index))
            throw StaleVodOperation();
        session->_setPhase(*view, WindowPhase::submitting);
        gate = session->_in.routeGate;
        ticket = session->_routeTicket;
        routeClient = session->_routeClient;
        client = session->_in.client;
        source = session->_in.windowSource;
    }
    RouteGate::Lookup lookup = [client = *client, query] { return lookupAudioWindow(client, query); };
    RouteGate::Send send = [weak, view, index, client = *client, query, source = *source] {
        return sendIfAlive(weak, view, index, [client, query, source] { return sendReuse(client, query, source); });
    };
    RouteSubmitOptions options;
    options.validate = [weak, view, index] { return validateBeforeSend(weak, view, index); };

    std::optional<SubmitResult> result;
    try {
        const auto submitting = [=] { return gate->submit(ticket, routeClient, lookup, send, query, options); };
        result = co_await run->span->time(QStringLiteral("submit"), submitting);
    } catch (const VxApiException &error) {
        if (error.status != 409 || error.code != QLatin1String(window_jobs::kAudioRequiredCode))
            throw;
    }
    if (const SessionPtr session = weak.lock()) {
        session->metrics().mark(QStringLiteral("asr_reuse"), {{QStringLiteral("window"), qint64(index)},
                                                              {QStringLiteral("accepted"), result.has_value()}});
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
        extractor = session->_in.extractor;
        metrics = session->_in.metrics;
        policy = session->policy();
        source = session->_in.source;
        duration = session->_in.duration;
        audioTrackId = session->_in.audioTrackId;
    }
    auto isCancelled = [weak, view, index] {
        const SessionPtr session = weak.lock();
        return !session || !session->_alive(*view, index);
    };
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
    if (!session._alive(*run.view, index))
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
    try {
        std::rethrow_exception(error);
    } catch (const AudioExtractionEnded &ended) {
        code = extractionFailureCode(ended);
        endedAt = ended.at();
    } catch (const std::exception &other) {
        code = extractionFailureCode(other);
    } catch (...) {
    }

    if (const auto &scenes = session._in.failureScenes) {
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
    if (!session._disposed)
        session._in.attempt->clientFailed(index, code, diagnostic, error);
    if (endedAt) {
        session._audioEndSec = *endedAt;
        session._finish(index, run.view, WindowPhase::failed, QStringLiteral("audio_ended"));
    } else {
        session._finish(index, run.view, WindowPhase::failed, QStringLiteral("audio_extraction_failed"));
    }
}

} // namespace vx
