/*
 * Extracts a span of a file's audio as 16 kHz mono 16-bit samples by letting a native player
 * session write raw PCM to a scratch file. extract() puts a request on the chain, runJob chooses
 * the attempts, and runOnce carries out one attempt with its own Run and observation. Within an
 * attempt, subscribe() turns session signals into the settling of `done`, and readPcm() loads the
 * result once the session is disposed. What was learned about a file (demuxer choice, end of
 * audio, failed recovery) is shared between requests under the key from localKey().
 */
#include "src/audio/audio_extractor.h"

#include "base/completer.h"
#include "base/exception_as.h"
#include "base/local_path.h"
#include "base/number_format.h"
#include "base/spawn.h"
#include "base/with_timeout.h"
#include "src/audio/extract_progress.h"
#include "src/audio/extract_scratch.h"
#include "src/media/local_media.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QTimer>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace vx {

namespace {

constexpr int kReportedLogs = 12;
constexpr double kSampleRate = kSampleRateHz;
constexpr int64_t kMaxReconnectSeconds = 4294;

// Rounds up so that a positive fraction never becomes a zero limit: 0.2 gives 1 ms.
std::chrono::milliseconds policyMs(const RuntimePolicy &policy, PolicyKey key)
{
    return std::chrono::milliseconds(int64_t(std::ceil(policy.number(key))));
}

std::optional<double> endedAt(const std::exception_ptr &error)
{
    if (const auto *ended = exceptionAs<AudioExtractionEnded>(error))
        return ended->at();
    return std::nullopt;
}

// Wraps the future in a task, the form withTimeout() and bounded() take.
QCoro::Task<void> awaitDone(CompleterFuture<void> future)
{
    co_await future;
}

// Turns a task, which has one consumer, into a future that can be awaited again. The disposal
// needs this: after a timed-out wait in runOnce, finishAbandoned waits for the same disposal.
CompleterFuture<void> share(QCoro::Task<void> task)
{
    Completer<void> done;
    detail::forwardInto<void>(std::move(task), done);
    return done.future();
}

QVariant optionalSeconds(const std::optional<double> &value)
{
    return value ? QVariant(*value) : QVariant();
}

// The background end of an abandoned run: waits for the disposal and then removes what the run
// left behind. Holds only the session, the handle and the scratch file.
QCoro::Task<void> finishAbandoned(std::shared_ptr<ExtractionSession> session, std::optional<LocalMediaHandle> handle,
                                  ScratchPcmFile scratch, CompleterFuture<void> disposal)
{
    // The media handle is closed only after a disposal that succeeded. After a failed one the
    // player may still be reading the file.
    bool disposed = true;
    try {
        co_await disposal;
    } catch (...) {
        disposed = false;
    }
    if (disposed && handle)
        spawn(handle->close(true));
    // Also after a failed disposal: the descriptor of a writer that is still around keeps its
    // data alive until it closes, and nothing of it stays in the folder.
    scratch.remove();
    // Held until here so that the session object outlives its own disposal.
    session.reset();
}

} // namespace

// Divides as floating point, so 2500 ms becomes 2.5 s and is not cut to 2.
QString nativePolicySeconds(const RuntimePolicy &policy)
{
    return formatNumber(policy.number(policy::app::networkMs) / 1000.0);
}

// Whole seconds, rounded up and kept within 1 to 4294: 1200 ms gives 2, and 0 gives 1.
int64_t nativeReconnectSeconds(const RuntimePolicy &policy)
{
    const double seconds = std::ceil(policy.number(policy::app::reconnectMaxMs) / 1000.0);
    return std::clamp<int64_t>(int64_t(seconds), 1, kMaxReconnectSeconds);
}

// One comma-separated key=value list, as mpv expects for stream-lavf-o, so no value in it may
// contain a comma. The 429 makes a rate-limited response a reason to reconnect too.
QString nativeReconnectOptions(const RuntimePolicy &policy)
{
    return QStringLiteral("reconnect=1,reconnect_streamed=1,reconnect_on_network_error=1,reconnect_on_http_error=429,"
                          "reconnect_delay_max=")
        + QString::number(nativeReconnectSeconds(policy));
}

// Always three decimals and a point, whatever the locale: 12.5 becomes "12.500".
QString nativeSpanSeconds(double seconds)
{
    return QString::number(seconds, 'f', 3);
}

// What the caller asked for, shared unchanged by all attempts of one job.
struct AudioExtractor::Request {
    QString source;
    AudioSpan span;
    std::optional<QString> audioTrackId;
    std::function<bool()> isCancelled;
    ExtractFailureSink onFailure;
    RuntimePolicy policy;
    std::shared_ptr<ExtractProgress> progress;

    // An empty callback means the request cannot be cancelled.
    bool cancelled() const { return isCancelled && isCancelled(); }
};

// The state of one run (one native session).
struct AudioExtractor::Run {
    std::shared_ptr<Request> request;
    // The span this attempt plays. It differs from the request's in sequential recovery, where it
    // starts at 0.
    AudioSpan span;
    // Samples to drop from the head of the output; 0 except in sequential recovery.
    int64_t skipSamples = 0;
    std::shared_ptr<ExtractionObservation> observation;
    ScratchPcmFile scratch;
    std::shared_ptr<ExtractionSession> session;
    std::optional<LocalMediaHandle> handle;
    std::chrono::milliseconds stepLimit{0};
    std::exception_ptr failure;
    // Set when a native step ran past its limit. From then on the session is not waited for, and
    // its cleanup moves to the background.
    bool stuck = false;
    int64_t logCount = 0;
    std::optional<double> firstPosition;
    std::optional<double> lastPosition;
    Completer<void> done;
    std::vector<QMetaObject::Connection> subscriptions;
    std::unique_ptr<QTimer> cancelPoll;

    // Only the first failure of a run counts; it is accepted into the observation at once.
    void remember(std::exception_ptr error)
    {
        if (failure)
            return;
        failure = error;
        observation->accept(error);
    }
    // Settles `done` with an error; the error is remembered even when nobody awaits `done` yet.
    void fail(std::exception_ptr error)
    {
        // An error arriving after `done` was settled is dropped, so a run that already reached its
        // end is not turned into a failure.
        if (done.completeError(error))
            remember(error);
    }
    MetricProps spanProps() const { return {{QStringLiteral("start"), span.start}, {QStringLiteral("end"), span.end}}; }
};

// Jobs call shared_from_this(), which requires an object already owned by a shared_ptr; this
// function guarantees that.
std::shared_ptr<AudioExtractor> AudioExtractor::create(QString scratchDir, ExtractEventSink onEvent,
                                                       ExtractReleaseSink onRelease, Clock &clock)
{
    return std::shared_ptr<AudioExtractor>(
        new AudioExtractor(std::move(scratchDir), std::move(onEvent), std::move(onRelease), clock));
}

AudioExtractor::AudioExtractor(QString scratchDir, ExtractEventSink onEvent, ExtractReleaseSink onRelease, Clock &clock)
    : _scratchDir(std::move(scratchDir))
    , _onEvent(std::move(onEvent))
    , _onRelease(std::move(onRelease))
    , _clock(clock)
    , _sessionFactory(&createNativeExtractionSession)
{}

std::optional<double> AudioExtractor::audioEndOf(const QString &key) const
{
    const auto it = _audioEnds.find(key);
    return it == _audioEnds.end() ? std::nullopt : std::optional(it->second);
}

// Builds path|size|modification time in microseconds, so an edited or replaced file gets a new key
// and nothing remembered about the old one applies. Anything but a regular file at an absolute
// path gives no key; such a source is extracted without memory, forced demuxer or sequential
// recovery.
std::optional<QString> AudioExtractor::localKey(const QString &source)
{
    if (source.isEmpty() || !QDir::isAbsolutePath(source))
        return std::nullopt;
    struct stat st {};
    if (::stat(localPathBytes(source).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    // For example, 10 s and 2500 ns give 10000002.
    const int64_t micros = int64_t(st.st_mtim.tv_sec) * 1'000'000 + int64_t(st.st_mtim.tv_nsec) / 1000;
    return source + QLatin1Char('|') + QString::number(qlonglong(st.st_size)) + QLatin1Char('|')
        + QString::number(micros);
}

void AudioExtractor::event(const QString &name, const MetricProps &props)
{
    if (!_onEvent)
        return;
    try {
        _onEvent(name, props);
    } catch (...) {
        // Telemetry never changes the outcome of an extraction.
    }
}

// Not a coroutine itself: the request is marked and queued during the call, before any wait.
QCoro::Task<AudioExtractor::Pcm> AudioExtractor::extract(QString source, AudioSpan span,
                                                         std::optional<QString> audioTrackId,
                                                         std::function<bool()> isCancelled,
                                                         ExtractFailureSink onFailure, RuntimePolicy policy,
                                                         std::shared_ptr<ExtractProgress> progress)
{
    // Must come before the request is built, because `progress` is moved into it.
    if (progress)
        progress->markRequested();
    auto request
        = std::make_shared<Request>(Request{std::move(source), span, std::move(audioTrackId), std::move(isCancelled),
                                            std::move(onFailure), std::move(policy), std::move(progress)});
    // The queued closure holds this reference, so the extractor lives until the job has had its
    // turn.
    auto self = shared_from_this();
    return _chain.run([self, request]() { return self->runJob(request); });
}

// Tries up to three runs: forced lavf, the player's own demuxer, then reading from the start of
// the file. The first success returns; otherwise the failure of the latest relevant attempt is
// reported once and rethrown. A cancellation leaves at once, with no further attempt and no
// failure report.
QCoro::Task<AudioExtractor::Pcm> AudioExtractor::runJob(std::shared_ptr<Request> request)
{
    auto self = shared_from_this();
    // The request may have been cancelled while it waited for its turn; no session is created
    // then.
    if (request->cancelled())
        throw AudioExtractionCancelled();
    _extractHolder = request->progress ? extractOwnerName(request->progress->owner()) : QStringLiteral("other");
    // Clears the holder on every exit, by return or by exception. It is declared after `self` and
    // so destroyed before it, while the extractor is certain to exist.
    struct HolderGuard {
        AudioExtractor *extractor;
        ~HolderGuard() { extractor->_extractHolder.reset(); }
    } holderGuard{this};

    const AudioSpan span = request->span;
    const std::optional<QString> key = localKey(request->source);
    // Forced only for a file that has a key and has not already needed the other demuxer.
    const bool forceLavf = key && !_autoDemuxer.count(*key);
    const auto reasonOf = [](const ExtractionObservation &o) -> std::optional<ExtractReason> {
        return o.diagnostic() ? std::optional(o.diagnostic()->reason) : std::nullopt;
    };

    // First attempt, with libavformat's demuxer forced where the file can be remembered.
    auto current = std::make_shared<ExtractionObservation>(request->progress, _clock);
    std::exception_ptr failure;
    try {
        co_return co_await runOnce(request, span, forceLavf, 0, current);
    } catch (...) {
        // Kept for later because a further attempt has to be awaited, and co_await is not allowed
        // inside a catch block.
        failure = std::current_exception();
    }
    if (exceptionAs<AudioExtractionCancelled>(failure))
        std::rethrow_exception(failure);

    // Demuxer fallback: libmpv's own demuxer choice.
    bool lavfFailed = false;
    std::optional<ExtractReason> reason = reasonOf(*current);
    // Only after a forced run: without forcing, this attempt would repeat the one that just
    // failed.
    if (forceLavf && (reason == ExtractReason::nativeError || reason == ExtractReason::exception)
        && !request->cancelled()) {
        MetricProps props = {{QStringLiteral("start"), span.start}, {QStringLiteral("end"), span.end}};
        props += current->diagnostic()->props();
        event(QStringLiteral("extract_demuxer_fallback"), props);
        auto fallback = std::make_shared<ExtractionObservation>(request->progress, _clock);
        std::exception_ptr fallbackFailure;
        try {
            Pcm samples = co_await runOnce(request, span, false, 0, fallback);
            // Remembered only after success, so later requests for this file skip the forced
            // attempt.
            _autoDemuxer.insert(*key);
            co_return samples;
        } catch (...) {
            fallbackFailure = std::current_exception();
        }
        if (exceptionAs<AudioExtractionCancelled>(fallbackFailure))
            std::rethrow_exception(fallbackFailure);
        // From here the fallback stands for the job: its reason decides on recovery, and its
        // diagnostic is the one reported.
        failure = fallbackFailure;
        current = fallback;
        lavfFailed = true;
    }

    // Sequential recovery: read the file from its start and skip to the span.
    reason = reasonOf(*current);
    // Tried when playing from the span's start gave no samples or too few. A span starting at 0 is
    // left out, since reading from the start would be the same run again.
    if (key && !_sequentialFailed.count(*key) && span.start > 0
        && (reason == ExtractReason::missingPcm || reason == ExtractReason::shortPcm) && !request->cancelled()) {
        const auto known = _audioEnds.find(*key);
        // The audio is known to end before this span, so the answer needs no run. With a known end
        // of 95.2, a span from 100 fails at once with AudioExtractionEnded(95.2), while one from
        // 90 is still tried.
        if (known != _audioEnds.end() && span.start >= known->second) {
            failure = current->generated(AudioExtractionEnded(known->second), *reason);
        } else {
            // At 16000 samples per second a start of 12.5 s skips 200000 samples.
            const int64_t skip = std::llround(span.start * kSampleRate);
            event(QStringLiteral("extract_sequential"),
                  {{QStringLiteral("start"), span.start}, {QStringLiteral("end"), span.end}});
            auto sequential = std::make_shared<ExtractionObservation>(request->progress, _clock);
            // `lavfFailed` is needed because a fallback that also failed leaves no entry in
            // _autoDemuxer, and the lookup alone would force lavf again.
            const bool lavf = lavfFailed ? false : !_autoDemuxer.count(*key);
            std::exception_ptr sequentialFailure;
            std::optional<Pcm> samples;
            try {
                samples = co_await runOnce(request, AudioSpan{0, span.end}, lavf, skip, sequential);
            } catch (...) {
                sequentialFailure = std::current_exception();
            }
            if (samples) {
                // The skip is counted in samples, so audio lost to decode errors could shift the
                // result in time. Such samples are thrown away, the file is barred from this
                // recovery, and the earlier failure stands.
                if (sequential->decodeErrors == 0) {
                    const auto n = int64_t(samples->size());
                    const double end = span.start + double(n) / kSampleRate;
                    // A result more than one second short marks the end of the audio. For the span
                    // 100 to 130, 80000 samples are 5 s, so 105 is stored; an end at 129.5 would
                    // not be.
                    if (end < span.end - 1.0)
                        _audioEnds[*key] = end;
                    event(QStringLiteral("extract_recovered"),
                          {{QStringLiteral("start"), span.start}, {QStringLiteral("samples"), qlonglong(n)}});
                    co_return std::move(*samples);
                }
                _sequentialFailed.insert(*key);
            } else if (exceptionAs<AudioExtractionCancelled>(sequentialFailure)) {
                std::rethrow_exception(sequentialFailure);
            } else if (const auto at = endedAt(sequentialFailure); at && sequential->decodeErrors == 0) {
                // The whole file was read cleanly and stopped before the span, so its length is
                // the end of the audio. Later spans starting at or after it are answered without a
                // run.
                _audioEnds[*key] = *at;
                event(QStringLiteral("extract_audio_end"),
                      {{QStringLiteral("start"), span.start}, {QStringLiteral("at"), *at}});
                failure = current->generated(sequentialFailure, *reason);
            } else {
                // Any other failure bars this file from recovery while its key stays the same;
                // `failure` keeps the error of the earlier attempt.
                _sequentialFailed.insert(*key);
            }
        }
    }

    // Failure report.
    current->accept(failure);
    // Without a diagnostic there is no event and no callback, but the caller still gets the
    // exception below.
    if (current->diagnostic()) {
        const ExtractDiagnostic diagnostic = withVanishedCopy(*current->diagnostic(), request->source);
        event(QStringLiteral("extract_failure"), diagnostic.props());
        if (request->onFailure) {
            try {
                request->onFailure(diagnostic);
            } catch (...) {
                // The caller's bookkeeping must not replace the extraction's own failure.
            }
        }
    }
    std::rethrow_exception(failure);
}

// Looks at the path again after the failure: a file removed or unmounted during the run shows up
// as a native error or as missing output. Only then is a changed copy returned. A source that is
// not an absolute path cannot be checked and keeps its diagnostic.
ExtractDiagnostic AudioExtractor::withVanishedCopy(const ExtractDiagnostic &diagnostic, const QString &source) const
{
    if (diagnostic.reason != ExtractReason::nativeError && diagnostic.reason != ExtractReason::missingPcm)
        return diagnostic;
    struct stat st {};
    if (!QDir::isAbsolutePath(source) || ::stat(localPathBytes(source).constData(), &st) == 0)
        return diagnostic;
    ExtractDiagnostic vanished = diagnostic;
    vanished.reason = ExtractReason::fileMissing;
    vanished.safeCauseCode = QStringLiteral("unknown");
    vanished.safeCauseMissing = QStringLiteral("platform_missing");
    return vanished;
}

// Waits for one native step for at most stepLimit, which applies to each step and not to their
// sum. A timeout marks the run stuck and is thrown as an extraction failure; other errors of the
// step pass through unchanged.
QCoro::Task<void> AudioExtractor::bounded(std::shared_ptr<Run> run, QCoro::Task<void> step)
{
    bool timedOut = false;
    try {
        co_await withTimeout(std::move(step), run->stepLimit);
    } catch (const TimeoutError &) {
        timedOut = true;
    }
    if (!timedOut)
        co_return;
    run->stuck = true;
    MetricProps props = run->spanProps();
    props.append({QStringLiteral("stage"), extractStageValue(run->observation->stage())});
    event(QStringLiteral("extract_stuck"), props);
    std::rethrow_exception(run->observation->generated(AudioExtractionException(QStringLiteral("extract timeout")),
                                                       ExtractReason::timeout));
}

// Carries out one attempt: set properties, open, wait for `done`, dispose, read the output. Errors
// are stored in the run instead of leaving at once, so the cleanup is passed on every path, and
// the first of them is rethrown at the very end.
QCoro::Task<AudioExtractor::Pcm> AudioExtractor::runOnce(std::shared_ptr<Request> request, AudioSpan span, bool lavf,
                                                         int64_t skipSamples,
                                                         std::shared_ptr<ExtractionObservation> observation)
{
    auto self = shared_from_this();
    auto run = std::make_shared<Run>();
    run->request = request;
    run->span = span;
    run->skipSamples = skipSamples;
    run->observation = observation;
    // The counter keeps names distinct within one microsecond. An abandoned session may still be
    // writing to its file, so a name must not be used again.
    run->scratch = ScratchPcmFile(_scratchDir + QStringLiteral("/vx-pcm-") + QString::number(_clock.nowMicros())
                                  + QLatin1Char('-') + QString::number(_fileCounter++) + QStringLiteral(".raw"));
    run->session = _sessionFactory();
    const RuntimePolicy &policy = request->policy;
    run->stepLimit = policyMs(policy, policy::app::networkMs);

    // Video and subtitles are off and the audio goes to a file without a header, so sample n
    // starts at byte 2n, which readPcm relies on. The rate must agree with kSampleRate and the
    // format with the two-byte samples of Pcm. Precise seeking makes the first sample belong to
    // the span's start.
    std::vector<std::pair<QString, QString>> properties = {
        {QStringLiteral("vid"), QStringLiteral("no")},
        {QStringLiteral("sid"), QStringLiteral("no")},
        {QStringLiteral("ao"), QStringLiteral("pcm")},
        {QStringLiteral("ao-pcm-file"), run->scratch.path()},
        {QStringLiteral("ao-pcm-waveheader"), QStringLiteral("no")},
        {QStringLiteral("audio-samplerate"), QStringLiteral("16000")},
        {QStringLiteral("audio-channels"), QStringLiteral("mono")},
        {QStringLiteral("audio-format"), QStringLiteral("s16")},
        {QStringLiteral("audio-pitch-correction"), QStringLiteral("no")},
        {QStringLiteral("cache"), QStringLiteral("no")},
        {QStringLiteral("stream-lavf-o"), nativeReconnectOptions(policy)},
        {QStringLiteral("network-timeout"), nativePolicySeconds(policy)},
        {QStringLiteral("hls-bitrate"), QStringLiteral("min")},
        {QStringLiteral("keep-open"), QStringLiteral("yes")},
        {QStringLiteral("hr-seek"), QStringLiteral("yes")},
        {QStringLiteral("start"), nativeSpanSeconds(span.start)},
        {QStringLiteral("end"), nativeSpanSeconds(span.end)},
    };
    if (request->audioTrackId)
        properties.push_back({QStringLiteral("aid"), *request->audioTrackId});
    if (lavf)
        properties.push_back({QStringLiteral("demuxer"), QStringLiteral("lavf")});

    try {
        observation->setStage(ExtractStage::setup);
        // All writes go out at once and the player applies them in order; waiting for each
        // reply before sending the next cost a round trip through its core per property.
        std::vector<QCoro::Task<void>> writes;
        writes.reserve(properties.size());
        for (const auto &[name, value] : properties)
            writes.push_back(run->session->setProperty(name, value));
        for (QCoro::Task<void> &write : writes)
            co_await bounded(run, std::move(write));

        observation->setStage(ExtractStage::open);
        // Before the open, since the session can already send positions, logs or errors while the
        // open is awaited.
        subscribe(run);
        run->cancelPoll = std::make_unique<QTimer>();
        // Polled because the callback can only be asked. The run owns this timer, so a strong
        // pointer in the closure would keep both alive forever. A cancellation found during the
        // open is remembered at once but ends the run only when that step returns.
        QObject::connect(run->cancelPoll.get(), &QTimer::timeout, [weak = std::weak_ptr<Run>(run)] {
            auto r = weak.lock();
            if (r && !r->done.isCompleted() && r->request->cancelled())
                r->fail(std::make_exception_ptr(AudioExtractionCancelled()));
        });
        run->cancelPoll->start(policyMs(policy, policy::app::cancelPollMs));

        try {
            run->handle = co_await openLocalMedia(request->source);
        } catch (const LocalMediaUnavailable &) {
            std::rethrow_exception(observation->generated(std::current_exception(), ExtractReason::fileMissing));
        }
        co_await bounded(run, run->session->open(run->handle->path()));

        observation->setStage(ExtractStage::drain);
        bool drainTimedOut = false;
        try {
            // `done` may already be settled by signals that came during the open; the wait then
            // ends at once.
            co_await withTimeout(awaitDone(run->done.future()), policyMs(policy, policy::app::extractWaitMs));
        } catch (const TimeoutError &) {
            drainTimedOut = true;
        }
        // Unlike a timeout in bounded(), this leaves `stuck` unset: no native call is hanging, so
        // the disposal is still awaited normally.
        if (drainTimedOut) {
            MetricProps props = run->spanProps();
            props.append({QStringLiteral("firstPosition"), optionalSeconds(run->firstPosition)});
            props.append({QStringLiteral("lastPosition"), optionalSeconds(run->lastPosition)});
            event(QStringLiteral("extract_stuck"), props);
            std::rethrow_exception(observation->generated(AudioExtractionException(QStringLiteral("extract timeout")),
                                                          ExtractReason::timeout));
        }
    } catch (...) {
        // Has no effect when fail() already stored the error that `done` has just thrown.
        run->remember(std::current_exception());
    }

    // Cleanup runs on every way out. `done` is settled for good, so a drain wait that timed out
    // does not stay suspended on it, and late events find the run over.
    run->done.complete();
    observation->setStage(ExtractStage::cleanup);
    run->cancelPoll.reset();
    if (observation->decodeErrors > 0) {
        MetricProps props = run->spanProps();
        props.append({QStringLiteral("count"), qlonglong(observation->decodeErrors)});
        event(QStringLiteral("extract_decode_errors"), props);
    }
    // Cut before the disposal because the log handler works even after `done` is settled and would
    // otherwise count messages of the shutdown.
    for (auto &connection : run->subscriptions)
        QObject::disconnect(connection);
    run->subscriptions.clear();

    bool disposed = false;
    // A session that already let one step time out is not waited for again, so the job can end
    // while the disposal goes on.
    if (run->stuck) {
        abandon(run, share(run->session->dispose()));
    } else {
        CompleterFuture<void> disposal = share(run->session->dispose());
        std::exception_ptr disposeError;
        try {
            // The disposal can time out as well, which sets `stuck`; the same disposal is then
            // handed to the background, not started twice.
            co_await bounded(run, awaitDone(disposal));
            disposed = true;
        } catch (...) {
            disposeError = std::current_exception();
        }
        if (disposeError) {
            // Counts only if nothing failed before, but then it fails the run, even when all the
            // audio was written.
            run->remember(disposeError);
            if (run->stuck)
                abandon(run, disposal);
        }
    }
    // An exception from this callback, unlike one from the event sink, becomes the run's failure
    // if there was none.
    const auto release = [&] {
        if (!_onRelease)
            return;
        try {
            _onRelease(request->source);
        } catch (...) {
            run->remember(std::current_exception());
        }
    };
    if (run->stuck)
        release();

    Pcm samples;
    // The output is read only now: until the player is gone its writer may still hold back the
    // last samples.
    if (disposed) {
        if (run->handle)
            spawn(run->handle->close(true));
        if (!run->failure) {
            try {
                samples = readPcm(*run);
            } catch (...) {
                run->remember(std::current_exception());
            }
        }
        run->scratch.remove();
        // readPcm moved the stage on, so it is set back for what the release callback may report.
        observation->setStage(ExtractStage::cleanup);
        release();
    } else if (!run->stuck) {
        // The disposal failed without timing out: the player is gone as far as it can tell, and
        // its output must not stay behind.
        run->scratch.remove();
    }
    // Drops only this run's reference; for an abandoned run the background task holds its own.
    run->session.reset();
    if (run->failure)
        std::rethrow_exception(run->failure);
    co_return samples;
}

// Connects the session's signals to the run. Whichever of end, overrun, error or cancellation
// settles `done` first decides the outcome. The handlers hold weak pointers, because the run owns
// the session and a strong one would form a cycle.
void AudioExtractor::subscribe(const std::shared_ptr<Run> &run)
{
    ExtractionSession *session = run->session.get();
    const std::weak_ptr<Run> weak(run);
    const std::weak_ptr<AudioExtractor> owner = weak_from_this();
    const double overrun = run->request->policy.number(policy::timing::nativeExtractOverrunMs) / 1000.0;

    run->subscriptions.push_back(
        QObject::connect(session, &ExtractionSession::completed, session, [weak](bool reached) {
            auto r = weak.lock();
            // The signal also reports false, which says nothing about the end.
            if (!r || !reached || r->done.isCompleted())
                return;
            r->observation->reachedEnd = true;
            r->done.complete();
        }));

    run->subscriptions.push_back(
        QObject::connect(session, &ExtractionSession::position, session, [weak, owner, overrun](double p) {
            auto r = weak.lock();
            if (!r || r->done.isCompleted())
                return;
            if (!r->firstPosition)
                r->firstPosition = p;
            r->lastPosition = p;
            if (r->request->progress)
                r->request->progress->read(r->span.start, p);
            // Stops a player that runs past the span. With an end of 130 and an overrun of 2000
            // ms, position 132 completes the run. This is no failure: the samples written so far
            // are still read.
            if (p >= r->span.end + overrun) {
                if (auto self = owner.lock()) {
                    MetricProps props = r->spanProps();
                    props.append({QStringLiteral("position"), p});
                    self->event(QStringLiteral("extract_overrun"), props);
                }
                r->done.complete();
            }
        }));

    run->subscriptions.push_back(
        QObject::connect(session, &ExtractionSession::log, session, [weak, owner](const PlayerLogMessage &log) {
            auto r = weak.lock();
            if (!r)
                return;
            ExtractionObservation &o = *r->observation;
            // Only the first 12 messages of a run are sent as events; later ones are still
            // classified below.
            if (r->logCount++ < kReportedLogs) {
                if (auto self = owner.lock()) {
                    self->event(QStringLiteral("extract_log"),
                                {{QStringLiteral("level"), safeNativeLogLevel(log.level)},
                                 {QStringLiteral("prefix"), safeNativeLogPrefix(log.prefix)},
                                 {QStringLiteral("text"), safeNativeLogText(log.text)}});
                }
            }
            const bool error = log.level == QLatin1String("error");
            const bool fatal = log.level == QLatin1String("fatal");
            if (error && log.prefix == QLatin1String("ao/pcm"))
                o.pcmOutputFailed = true;
            // Kept for the error handler, which receives a text without its prefix.
            if (error || fatal)
                o.lastError = std::make_pair(log.prefix, log.text);
            if (isAudioDecodeErrorLog(log))
                ++o.decodeErrors;
            if (fatal && log.prefix == QLatin1String("cplayer") && !r->done.isCompleted()) {
                if (!o.nativeCategory)
                    o.nativeCategory = extractErrorCategory(log.text, log.prefix);
                // Video and subtitles are switched off, so this message means that there was no
                // audio track to play.
                const ExtractReason reason = log.text.contains(QLatin1String("No video or audio streams selected"))
                    ? ExtractReason::noAudio
                    : ExtractReason::nativeError;
                r->fail(o.generated(AudioExtractionFatal(), reason));
            }
        }));

    run->subscriptions.push_back(
        QObject::connect(session, &ExtractionSession::error, session, [weak](const QString &text) {
            auto r = weak.lock();
            if (!r || r->done.isCompleted())
                return;
            ExtractionObservation &o = *r->observation;
            if (!o.nativeCategory) {
                std::optional<QString> prefix;
                // The prefix is borrowed from the last logged error only if both texts match apart
                // from outer whitespace; otherwise the category is found without one.
                if (o.lastError && o.lastError->second.trimmed() == text.trimmed())
                    prefix = o.lastError->first;
                o.nativeCategory = extractErrorCategory(text, prefix);
            }
            r->fail(o.generated(AudioExtractionException(text), ExtractReason::nativeError));
        }));
}

// Loads the samples after the skipped head. No file at all counts as missingPcm, and a file
// without a whole sample to return as shortPcm.
AudioExtractor::Pcm AudioExtractor::readPcm(Run &run)
{
    ExtractionObservation &o = *run.observation;
    o.setStage(ExtractStage::readPcm);
    const QFileInfo info(run.scratch.path());
    if (!info.exists())
        std::rethrow_exception(
            o.generated(AudioExtractionException(QStringLiteral("no pcm written")), ExtractReason::missingPcm));
    const int64_t length = info.size();
    const int64_t skipBytes = 2 * run.skipSamples;
    // Not one sample lies beyond the skip, so the audio ends before the span. The run began at 0,
    // so the length is a time: 3200000 bytes are 1600000 samples, or 100 s, too few for a skip of
    // 120 s.
    if (run.skipSamples > 0 && length - skipBytes < 2) {
        const double at = double(length / 2) / kSampleRate;
        std::rethrow_exception(o.generated(AudioExtractionEnded(at), ExtractReason::shortPcm));
    }
    QFile file(run.scratch.path());
    if (!file.open(QIODevice::ReadOnly))
        throw FileSystemError("open", run.scratch.path(), EIO);
    const int64_t wanted = std::max<int64_t>(0, length - skipBytes);
    // Rounded up to leave room for an odd last byte: 7 bytes need 4 samples of space, and 3 are
    // kept.
    Pcm samples(size_t((wanted + 1) / 2));
    int64_t got = 0;
    if (wanted > 0 && file.seek(skipBytes))
        got = file.read(reinterpret_cast<char *>(samples.data()), wanted);
    file.close();
    // Also covers a failed seek, which leaves 0, and a failed read, which gives -1.
    if (got < 2)
        std::rethrow_exception(
            o.generated(AudioExtractionException(QStringLiteral("no pcm written")), ExtractReason::shortPcm));
    samples.resize(size_t(got / 2)); // an odd last byte is dropped
    return samples;
}

void AudioExtractor::abandon(std::shared_ptr<Run> run, CompleterFuture<void> disposal)
{
    event(QStringLiteral("extract_abandoned"));
    // The scratch file is moved out of the run, so from here only the background task may remove
    // it. Session and handle are copied, which lets runOnce drop its own references at once.
    spawn(finishAbandoned(run->session, run->handle, std::move(run->scratch), std::move(disposal)));
}

} // namespace vx
