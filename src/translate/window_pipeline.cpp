/*
 * Drives one window through repeated passes until its host ends it. A pass looks the window up,
 * sends its material if no job was found, waits for the job, then turns either the finished job or
 * the caught exception into a decision that ends the run, starts over or backs off first. The loop
 * keeps no policy of its own: state for one pass travels in WindowPass, and whatever must outlast
 * a pass stays with the host. The remaining functions classify failures and jobs, wrap submissions
 * as closures for the route gate, and chain extraction to encoding.
 */
#include "src/translate/window_pipeline.h"

#include "base/exception_as.h"
#include "src/audio/extract_diagnostic.h"
#include "src/telemetry/window_measures.h"

#include <utility>

namespace vx {

namespace {

// A back-off is named by its kind, so the first switch only breaks for it and the second supplies
// the name. An enum value outside both lists gives a null string.
QString decisionName(const WindowDecision &decision)
{
    switch (decision.next) {
    case WindowDecision::Next::end:
        return QStringLiteral("end");
    case WindowDecision::Next::again:
        return QStringLiteral("again");
    case WindowDecision::Next::backoff:
        break;
    }
    switch (decision.backoff.kind) {
    case WindowBackoff::Kind::sleep:
        return QStringLiteral("sleep");
    case WindowBackoff::Kind::plainSleep:
        return QStringLiteral("plain_sleep");
    case WindowBackoff::Kind::cooldown:
        return QStringLiteral("cooldown");
    }
    return QString();
}

QString settledName(const SettledJob &settled)
{
    if (settled.finished)
        return settled.job.status == JobStatus::noSpeech ? QStringLiteral("job:noSpeech") : QStringLiteral("job:done");
    // Keeps what follows the last dot: a name ending in ".transient" becomes "job:transient", and
    // a name without a dot stays whole.
    return QStringLiteral("job:") + toString(settled.kind).section(QLatin1Char('.'), -1);
}

// The parameters are taken by value so the coroutine frame owns them across the await; the shared
// pointer keeps the upload's bytes alive until they are counted.
QCoro::Task<SubmitResult> sendAudioUpload(VxApiClient client, WindowQuery query,
                                          std::shared_ptr<const WindowUpload> upload, WindowSource source,
                                          std::function<void(int64_t)> onSent)
{
    SubmitResult result = co_await submitAudioWindow(std::move(client), std::move(query), *upload, std::move(source));
    // Reached only when the submission returned; if it throws, onSent is not called.
    if (onSent)
        onSent(int64_t(upload->bytes.size()));
    co_return result;
}

QCoro::Task<SubmitResult> sendReuse(VxApiClient client, WindowQuery query, WindowSource source)
{
    std::optional<SubmitResult> result
        = co_await submitReusedAudioWindow(std::move(client), std::move(query), std::move(source));
    // An empty result becomes an exception here, so it leaves through the same path as other
    // service refusals.
    if (!result)
        throw VxApiException(409, QString::fromLatin1(window_jobs::kAudioRequiredCode));
    co_return *result;
}

} // namespace

int64_t ceilMs(std::chrono::microseconds delay)
{
    // Integer division truncates, so adding 999 first rounds up: 1 µs gives 1 ms, 1000 µs gives 1
    // ms, 1001 µs gives 2 ms, and 0 stays 0.
    return (delay.count() + 999) / 1000;
}

QString windowFailureKindName(WindowFailureKind kind)
{
    switch (kind) {
    case WindowFailureKind::service:
        return QStringLiteral("service");
    case WindowFailureKind::stale:
        return QStringLiteral("stale");
    case WindowFailureKind::extractionCancelled:
        return QStringLiteral("extraction_cancelled");
    case WindowFailureKind::audioEnded:
        return QStringLiteral("audio_ended");
    case WindowFailureKind::extraction:
        return QStringLiteral("extraction");
    case WindowFailureKind::admissionPaused:
        return QStringLiteral("admission_paused");
    case WindowFailureKind::unexpected:
        return QStringLiteral("unexpected");
    }
    return QString();
}

QString WindowFailure::name() const
{
    QString text = windowFailureKindName(kind);
    if (api)
        text += QLatin1Char(':') + toString(api->action()).section(QLatin1Char('.'), -1);
    return text;
}

WindowFailure classifyWindowFailure(std::exception_ptr error)
{
    WindowFailure failure;
    // Keeps the exception object alive, which the api pointer set below depends on; api must not
    // be used after the last exception_ptr to it is gone.
    failure.error = error;
    if (const auto *api = exceptionAs<VxApiException>(error)) {
        failure.kind = WindowFailureKind::service;
        failure.api = api;
        // Both the status and the code must match; a 429 with another code is still a service
        // failure but leaves rateLimited false.
        failure.rateLimited = api->status == 429 && api->code == QLatin1String("rate_limited");
    } else if (exceptionAs<StaleVodOperation>(error)) {
        failure.kind = WindowFailureKind::stale;
    } else if (exceptionAs<AudioExtractionCancelled>(error)) {
        // The cancelled and ended cases are tested before the general extraction exception, so
        // they keep their own kinds even where that broader type would match too.
        failure.kind = WindowFailureKind::extractionCancelled;
    } else if (const auto *ended = exceptionAs<AudioExtractionEnded>(error)) {
        failure.kind = WindowFailureKind::audioEnded;
        failure.audioEndedAt = ended->at();
    } else if (exceptionAs<AudioExtractionException>(error)) {
        failure.kind = WindowFailureKind::extraction;
    } else if (exceptionAs<InitialAdmissionPaused>(error)) {
        failure.kind = WindowFailureKind::admissionPaused;
    }
    return failure;
}

SettledJob settleJob(Job job)
{
    SettledJob settled;
    settled.finished = job.status == JobStatus::done || job.status == JobStatus::noSpeech;
    if (!settled.finished) {
        // The classifier gets the job's optional code as it came, while failureCode falls back to
        // a fixed code so that it can be reported even when the job named none.
        settled.kind = classifyJobFailure(job.errorCode);
        settled.failureCode = job.errorCode.value_or(QString::fromLatin1(kJobFailedCode));
    }
    // Moved last, because the status and error code are read from job above.
    settled.job = std::move(job);
    return settled;
}

QCoro::Task<bool> runWindowPipeline(std::shared_ptr<WindowPipelineHost> host)
{
    while (true) {
        // Built afresh each time round, so no job key, terminal job or error carries over from an
        // earlier pass.
        WindowPass pass;
        // Outside the try block: an exception thrown here leaves the pipeline instead of reaching
        // the host's failed().
        if (!co_await host->beginPass(pass))
            co_return false;
        bool restart = false;
        try {
            LookupResult found;
            if (!pass.skipLookup)
                found = co_await host->lookup(pass);
            // Cleared only once the lookup has returned, so an exception from it reaches failed()
            // with inLookup still true.
            pass.inLookup = false;
            if (!host->lookedUp())
                co_return false;
            // A job that has already ended skips the wait and goes straight to settling.
            if (found.job && isTerminal(found.job->status)) {
                pass.terminal = found.job;
            } else if (found.job) {
                pass.jobKey = found.job->jobKey;
            } else {
                const StepFlow flow = co_await host->sendMaterial(pass, found.asrReady);
                if (flow == StepFlow::end)
                    co_return false;
                restart = flow == StepFlow::restart;
            }
            if (!restart && pass.jobKey) {
                // Asked once per pass; each repeated poll below gets the same options, including
                // any state their callbacks share.
                const std::optional<JobWaitOptions> options = host->beforeWait(pass);
                if (!options)
                    co_return false;
                while (true) {
                    std::optional<Job> job = co_await host->waitForJob(*pass.jobKey, *options);
                    // Asked before the job is kept, so a false answer drops even a job that has
                    // just arrived.
                    if (!host->waited(job.has_value()))
                        co_return false;
                    if (job) {
                        pass.terminal = std::move(job);
                        break;
                    }
                    if (!co_await host->waitAgain())
                        co_return false;
                }
            }
        } catch (...) {
            // A catch handler cannot contain co_await, so the exception is stored and handled
            // below, where the back-off can be awaited.
            pass.error = std::current_exception();
        }
        // Skips the decision, the trace and the back-off, so the host's backedOff() is not called
        // for this pass.
        if (restart)
            continue;

        WindowDecision decision;
        QString met;
        if (pass.error) {
            const WindowFailure failure = classifyWindowFailure(pass.error);
            met = failure.name();
            decision = host->failed(failure, pass);
        } else if (pass.terminal) {
            if (!host->beforeSettle())
                co_return false;
            const SettledJob settled = settleJob(*pass.terminal);
            met = settledName(settled);
            decision = host->settled(settled, pass);
        } else {
            // Neither an error nor an ended job: the material step went on without setting a job
            // key.
            co_return false;
        }
        // Recorded before any sleep, so the delay is the one planned, not the time really slept.
        if (host->trace())
            host->trace()({host->window(), met, decisionName(decision), decision.backoff.delay});

        if (decision.next == WindowDecision::Next::end)
            co_return decision.goOn;
        if (decision.next == WindowDecision::Next::again)
            continue;
        // Only the cancellable sleep can change this; a plain sleep and a cool-down both report
        // true to backedOff().
        bool slept = true;
        switch (decision.backoff.kind) {
        case WindowBackoff::Kind::sleep:
            slept = co_await cancellableRetrySleep(decision.backoff.delay, decision.backoff.cutShort, host->clock());
            break;
        case WindowBackoff::Kind::plainSleep:
            // The clock sleeps in whole milliseconds, so the delay is rounded up and the pause is
            // not shortened: 1500 µs sleeps 2 ms.
            co_await host->clock().sleep(ceilMs(decision.backoff.delay));
            break;
        case WindowBackoff::Kind::cooldown:
            break;
        }
        if (!host->backedOff(slept))
            co_return false;
    }
}

QCoro::Task<LookupResult> lookupWindow(VxApiClient client, WindowQuery query, bool track)
{
    // Two awaits in one conditional expression miscompile on g++ 12: one statement each.
    LookupResult result;
    if (track)
        result = co_await lookupTrackWindow(std::move(client), std::move(query));
    else
        result = co_await lookupAudioWindow(std::move(client), std::move(query));
    co_return result;
}

WindowSource trackSubmitSource(const WindowSource &source, const std::optional<TrackMaterial> &material)
{
    const QString &materialHost = material ? material->kind : source.sourceHost();
    // The material's kind serves as the host name. It replaces the source only when the route is
    // local and the kind is neither empty nor the local host itself.
    if (source == WindowSource::local() && !materialHost.isEmpty() && materialHost != source.sourceHost())
        return WindowSource::page(materialHost);
    return source;
}

RouteGate::Send audioSend(const WindowRoute &route, WindowQuery query, std::shared_ptr<const WindowUpload> upload,
                          std::function<void(int64_t bytes)> onSent)
{
    // The closure holds its own copies and is not mutable, so it can outlive the route passed in
    // and can be called again with the same values.
    return [client = route.client, query = std::move(query), upload = std::move(upload), source = route.source,
            onSent = std::move(onSent)] { return sendAudioUpload(client, query, upload, source, onSent); };
}

RouteGate::Send trackSend(const WindowRoute &route, WindowQuery query, CueList cues, QString host)
{
    return [client = route.client, query = std::move(query), cues = std::move(cues), host = std::move(host)] {
        return submitTrackWindow(client, query, cues, host);
    };
}

RouteGate::Send reuseSend(const WindowRoute &route, WindowQuery query)
{
    return [client = route.client, query = std::move(query), source = route.source] {
        return sendReuse(client, query, source);
    };
}

QCoro::Task<SubmitResult> submitThroughRoute(WindowRoute route, WindowQuery query, RouteGate::Send send,
                                             RouteSubmitOptions options)
{
    // The gate is a plain pointer that the route does not own: it must be set and must outlive the
    // submission.
    co_return co_await route.gate->submit(route.ticket, route.routeClient, std::move(send), std::move(query),
                                          std::move(options));
}

QCoro::Task<WindowUpload> makeWindowUpload(WindowUploadSteps steps)
{
    // Closures are named before a co_await: g++ 12 destroys one made inside the awaited
    // expression twice.
    WindowPcm pcm;
    if (steps.span) {
        const auto extracting = steps.extract;
        pcm = co_await steps.span->time(QStringLiteral("extract"), extracting);
    } else {
        pcm = co_await steps.extract();
    }
    // An exception thrown here leaves before the encoding starts, and the extracted PCM is
    // released with the frame.
    if (steps.betweenSteps)
        steps.betweenSteps();
    // Moves the PCM in and then on to the encoder to avoid copying the samples, so this closure
    // can be called only once.
    auto encoding = [encode = steps.encode, pcm = std::move(pcm)]() mutable { return encode(std::move(pcm)); };
    WindowUpload upload;
    if (steps.span)
        upload = co_await steps.span->time(QStringLiteral("encode"), std::move(encoding));
    else
        upload = co_await encoding();
    co_return upload;
}

} // namespace vx
