// Turns a time span of a local video file into 16 kHz signed 16-bit mono PCM through headless
// player sessions, one request at a time, with what it learns about files kept for the process.
// Thread contract: UI thread only. libmpv plays each span on its own threads and reports through
// the session's signals on the UI thread.
#pragma once

#include "base/clock.h"
#include "base/metrics.h"
#include "base/serial_chain.h"
#include "protocol/runtime_policy.h"
#include "protocol/window_grid.h"
#include "src/audio/extract_diagnostic.h"
#include "src/audio/extraction_session.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace vx {

class ExtractProgress;

using ExtractEventSink = std::function<void(const QString &name, const MetricProps &props)>;
using ExtractReleaseSink = std::function<void(const QString &source)>;
using ExtractFailureSink = std::function<void(const ExtractDiagnostic &diagnostic)>;

// Player option values that follow the policy, shared with the playback player.
// "app.networkMs" in seconds: "30" for 30 000, "2.5" for 2 500.
QString nativePolicySeconds(const RuntimePolicy &policy);
// "app.reconnectMaxMs" in whole seconds, rounded up and clamped to 1 … 4294.
int64_t nativeReconnectSeconds(const RuntimePolicy &policy);
// The whole "stream-lavf-o" value with its reconnect options.
QString nativeReconnectOptions(const RuntimePolicy &policy);
// Seconds with exactly three decimals ("12.500"), as the "start" and "end" options take them.
QString nativeSpanSeconds(double seconds);

class AudioExtractor : public std::enable_shared_from_this<AudioExtractor> {
public:
    using Pcm = std::vector<int16_t>;

    // `onEvent` receives every "extract_*" measurement (its failures are swallowed); `onRelease`
    // hears the source of every run that disposed or abandoned its session.
    static std::shared_ptr<AudioExtractor> create(QString scratchDir, ExtractEventSink onEvent,
                                                  ExtractReleaseSink onRelease, Clock &clock = systemClock());

    // The samples from span.start on: they normally cover the span and may run past its end by
    // up to the overrun margin, or stop where the file's audio ends. Requests run in call order,
    // one at a time. Fails with AudioExtractionCancelled (no telemetry, no onFailure),
    // AudioExtractionEnded, AudioExtractionFatal, AudioExtractionException, or an error of the
    // file system or the player; every failure but a cancellation is reported as
    // "extract_failure" and handed to `onFailure` first. `progress`, when given, is marked
    // requested and follows the request's stages; its owner becomes the holder name.
    QCoro::Task<Pcm> extract(QString source, AudioSpan span, std::optional<QString> audioTrackId,
                             std::function<bool()> isCancelled, ExtractFailureSink onFailure, RuntimePolicy policy,
                             std::shared_ptr<ExtractProgress> progress = nullptr);

    // "playback", "whole" or "other" while a request runs; none otherwise.
    const std::optional<QString> &extractHolder() const { return _extractHolder; }

    // Tests replace the native sessions with scripted ones.
    void setSessionFactory(ExtractionSessionFactory factory) { _sessionFactory = std::move(factory); }
    const QString &scratchDir() const { return _scratchDir; }

    // What was learnt about one version of a file (see localKey).
    std::optional<double> audioEndOf(const QString &key) const;
    bool sequentialFailedFor(const QString &key) const { return _sequentialFailed.count(key) > 0; }
    bool autoDemuxerFor(const QString &key) const { return _autoDemuxer.count(key) > 0; }

    // path "|" size "|" modification time in µs, for an absolute path to a regular file; none
    // for a relative path, another kind of file or a failing status query.
    static std::optional<QString> localKey(const QString &source);

private:
    struct Request;
    struct Run;

    AudioExtractor(QString scratchDir, ExtractEventSink onEvent, ExtractReleaseSink onRelease, Clock &clock);

    QCoro::Task<Pcm> runJob(std::shared_ptr<Request> request);
    QCoro::Task<Pcm> runOnce(std::shared_ptr<Request> request, AudioSpan span, bool lavf, int64_t skipSamples,
                             std::shared_ptr<ExtractionObservation> observation);
    QCoro::Task<void> bounded(std::shared_ptr<Run> run, QCoro::Task<void> step);
    void subscribe(const std::shared_ptr<Run> &run);
    Pcm readPcm(Run &run);
    void abandon(std::shared_ptr<Run> run, CompleterFuture<void> disposal);
    void event(const QString &name, const MetricProps &props = {});
    ExtractDiagnostic withVanishedCopy(const ExtractDiagnostic &diagnostic, const QString &source) const;

    QString _scratchDir;
    ExtractEventSink _onEvent;
    ExtractReleaseSink _onRelease;
    Clock &_clock;
    ExtractionSessionFactory _sessionFactory;
    int64_t _fileCounter = 0;
    SerialChain _chain;
    std::optional<QString> _extractHolder;
    std::map<QString, double> _audioEnds;
    std::set<QString> _sequentialFailed;
    std::set<QString> _autoDemuxer;
};

} // namespace vx
