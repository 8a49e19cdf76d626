// Whole-video preparation of a 10-minute file (20 windows) against the fake session service, which
// holds every job's long poll for a fixed service time (VX_BENCH_SERVICE_MS, default 3000 ms):
// the wall time with 1, 2 and 4 lanes, and what one window's extraction and encoding cost. The
// material of the windows is made strictly one at a time; the lanes overlap it with the service's
// work. The speed-up from 1 to 4 lanes is printed after the runs.
#include "base/metrics.h"
#include "base/network_error_client.h"
#include "base/qt_http_client.h"
#include "base/run_blocking.h"
#include "protocol/opus_upload.h"
#include "protocol/runtime_policy.h"
#include "src/audio/audio_extractor.h"
#include "src/audio/extract_progress.h"
#include "src/audio/extract_scratch.h"
#include "src/audio/window_audio.h"
#include "src/translate/route_gate.h"
#include "src/translate/whole_video_preparer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryFile>

#include <benchmark/benchmark.h>

#include <clocale>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>

#include "bench/bench_media.h"

namespace {

using vx::bench::benchFile;
using vx::bench::ensureBenchFile;

constexpr double kDuration = 600.0;
constexpr int64_t kWindows = 20;

int serviceMs()
{
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("VX_BENCH_SERVICE_MS", &ok);
    return ok && ms >= 0 ? ms : 3000;
}

// The fake session service in its own process, every job held for the service time. A fresh one
// per run, so no run finds the jobs of the one before.
class ServiceProcess {
public:
    bool start()
    {
        QJsonObject windows;
        for (int64_t w = 0; w < kWindows; ++w)
            windows.insert(QString::number(w), QJsonObject{{QStringLiteral("holdMs"), serviceMs()}});
        if (!_scenario.open())
            return false;
        _scenario.write(QJsonDocument(QJsonObject{{QStringLiteral("windows"), windows}}).toJson());
        _scenario.flush();
        const QString program
            = QCoreApplication::applicationDirPath() + QStringLiteral("/../bin/vx_fake_session_service");
        _process.start(program, {_scenario.fileName()});
        if (!_process.waitForStarted(10000) || !_process.waitForReadyRead(10000))
            return false;
        const auto reply = QJsonDocument::fromJson(_process.readLine()).object();
        _base = QUrl(reply.value(QStringLiteral("baseUrl")).toString());
        return _base.isValid();
    }
    ~ServiceProcess()
    {
        _process.kill();
        _process.waitForFinished(5000);
    }
    QUrl base() const { return _base; }

private:
    QTemporaryFile _scenario;
    QProcess _process;
    QUrl _base;
};

std::map<int64_t, double> g_wallSeconds;

QCoro::Task<bool> prepareAll(std::shared_ptr<vx::WholeVideoPreparer> preparer)
{
    co_await preparer->start(0);
    co_return preparer->state() == vx::WholeVideoState::done;
}

void BM_WholeVideoPrepare(benchmark::State &state)
{
    if (!ensureBenchFile()) {
        state.SkipWithError("cannot make the 10-minute file (is ffmpeg installed?)");
        return;
    }
    const int64_t lanes = state.range(0);
    const vx::RuntimePolicy policy;
    auto scratch = vx::windowsExtractScratch();
    auto extractor = vx::AudioExtractor::create(scratch->path(), nullptr, nullptr);
    vx::Metrics metrics;
    int64_t prepared = 0;
    for (auto _ : state) {
        ServiceProcess service;
        if (!service.start()) {
            state.SkipWithError("cannot start vx_fake_session_service");
            return;
        }
        auto http = std::make_shared<vx::NetworkErrorClient>(std::make_shared<vx::QtHttpClient>());
        vx::VxApiClient client(service.base(), {}, http, policy, QStringLiteral("bench"));
        // Kept for the process: a gate's background settling may outlive the run.
        static std::vector<std::unique_ptr<vx::RouteGate>> gates;
        gates.push_back(std::make_unique<vx::RouteGate>());
        // Nothing plays here, so the playback gate never holds a lane back.
        static vx::PlaybackAudioGate audioGate;

        vx::WholeVideoConnectInputs inputs(client);
        inputs.concurrency = lanes;
        inputs.extract = [extractor, policy, metrics = &metrics](int64_t window, std::function<bool()> isCancelled,
                                                                 vx::ExtractFailureSink onFailure) {
            return vx::extractWindowAudio(extractor, window, std::move(isCancelled), benchFile(), *metrics, policy,
                                          kDuration, std::nullopt, std::move(onFailure),
                                          std::make_shared<vx::ExtractProgress>(vx::ExtractOwner::whole));
        };
        inputs.duration = kDuration;
        inputs.mediaId = QStringLiteral("private-content:private-media-content-fingerprint-v1:sha256:%1")
                             .arg(QString(64, QLatin1Char('b')));
        inputs.metrics = &metrics;
        inputs.routeGroup = inputs.mediaId;
        inputs.tgtLang = QStringLiteral("de");
        inputs.routeGate = gates.back().get();
        inputs.audioGate = &audioGate;
        auto preparer = vx::WholeVideoPreparer::connect(std::move(inputs));

        QElapsedTimer wall;
        wall.start();
        const bool done = vx::runBlocking(prepareAll(preparer));
        const double seconds = double(wall.nsecsElapsed()) / 1e9;
        state.SetIterationTime(seconds);
        g_wallSeconds[lanes] = seconds;
        prepared = preparer->prepared();
        preparer->dispose();
        if (!done) {
            state.SkipWithError("the preparation did not finish");
            return;
        }
    }
    state.counters["windows"] = double(prepared);
    state.counters["service_ms"] = serviceMs();
    state.SetLabel(QStringLiteral("%1 lane(s)").arg(lanes).toStdString());
}
BENCHMARK(BM_WholeVideoPrepare)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// One window's material as a lane makes it: extraction of its span, then Ogg Opus on a worker.
void BM_WindowExtractEncode(benchmark::State &state)
{
    if (!ensureBenchFile()) {
        state.SkipWithError("cannot make the 10-minute file (is ffmpeg installed?)");
        return;
    }
    const vx::RuntimePolicy policy;
    auto scratch = vx::windowsExtractScratch();
    auto extractor = vx::AudioExtractor::create(scratch->path(), nullptr, nullptr);
    vx::Metrics metrics;
    int64_t window = 1;
    double extractMs = 0, encodeMs = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        vx::WindowPcm pcm = vx::runBlocking(vx::extractWindowAudio(extractor, window, nullptr, benchFile(), metrics,
                                                                   policy, kDuration, std::nullopt, nullptr, nullptr));
        extractMs += double(timer.nsecsElapsed()) / 1e6;
        timer.restart();
        const vx::WindowUpload upload = vx::runBlocking(vx::encodeOpusUpload(std::move(pcm)));
        encodeMs += double(timer.nsecsElapsed()) / 1e6;
        benchmark::DoNotOptimize(upload.bytes.size());
        window = window % (kWindows - 1) + 1;
    }
    state.counters["extract_ms"] = extractMs / double(state.iterations());
    state.counters["encode_ms"] = encodeMs / double(state.iterations());
}
BENCHMARK(BM_WindowExtractEncode)->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_wallSeconds.count(1) && g_wallSeconds.count(4) && g_wallSeconds[4] > 0)
        std::printf("whole-video speed-up from 1 to 4 lanes: %.2fx (%.1f s -> %.1f s, %d ms per job)\n",
                    g_wallSeconds[1] / g_wallSeconds[4], g_wallSeconds[1], g_wallSeconds[4], serviceMs());
    return 0;
}
