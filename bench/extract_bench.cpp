// One 39 s window span of a 10-minute file: the audio extractor next to ffmpeg decoding the same
// span to 16 kHz mono s16le, and next to a bare libmpv core given the extractor's properties and
// nothing of our own around it, in the same run. The counter "x_realtime" is media seconds per
// second. Goal: the extractor costs what the bare core costs.
// BM_BareLibmpvSpan/0 runs the bare core with the fixed properties only, /1 adds the extraction
// tuning options; VX_EXTRACT_TRY="name=value,…" adds options to /1 for trying more.
#include "base/run_blocking.h"
#include "protocol/runtime_policy.h"
#include "src/audio/audio_extractor.h"
#include "src/audio/extract_scratch.h"
#include "src/audio/extraction_session.h"
#include "src/audio/window_audio.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>

#include <benchmark/benchmark.h>

#include <clocale>
#include <cstdio>
#include <exception>
#include <optional>

#include <mpv/client.h>
#include <sys/resource.h>

#include "bench/bench_media.h"

namespace {

using vx::bench::benchFile;
using vx::bench::ensureBenchFile;

// CPU milliseconds (user + system) of this process, every thread, or of its waited-for children.
// On a shared machine the wall time swings with the load; the CPU each side spends does not.
double cpuMs(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return (double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + double(usage.ru_utime.tv_usec)
            + double(usage.ru_stime.tv_usec))
        / 1e3;
}

constexpr double kDuration = 600.0;
constexpr int64_t kWindow = 10; // span [293, 332.25]

void BM_ExtractorWindowSpan(benchmark::State &state)
{
    if (!ensureBenchFile()) {
        state.SkipWithError("cannot make the 10-minute file (is ffmpeg installed?)");
        return;
    }
    const vx::RuntimePolicy policy;
    const vx::AudioSpan span = vx::extractSpanFor(kWindow, policy, kDuration);
    auto scratch = vx::windowsExtractScratch();
    auto extractor = vx::AudioExtractor::create(scratch->path(), nullptr, nullptr);
    int64_t samples = 0;
    const double cpuBefore = cpuMs(RUSAGE_SELF);
    for (auto _ : state) {
        const auto pcm = vx::runBlocking(extractor->extract(benchFile(), span, std::nullopt, nullptr, nullptr, policy));
        samples = int64_t(pcm.size());
    }
    state.counters["cpu_ms"] = (cpuMs(RUSAGE_SELF) - cpuBefore) / double(state.iterations());
    state.counters["samples"] = double(samples);
    state.counters["x_realtime"]
        = benchmark::Counter((span.end - span.start) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel(QStringLiteral("span [%1, %2]").arg(span.start).arg(span.end).toStdString());
}

void BM_FfmpegSameSpan(benchmark::State &state)
{
    if (!ensureBenchFile()) {
        state.SkipWithError("cannot make the 10-minute file (is ffmpeg installed?)");
        return;
    }
    const vx::RuntimePolicy policy;
    const vx::AudioSpan span = vx::extractSpanFor(kWindow, policy, kDuration);
    int64_t bytes = 0;
    const double cpuBefore = cpuMs(RUSAGE_CHILDREN);
    for (auto _ : state) {
        QProcess ffmpeg;
        ffmpeg.start(QStringLiteral("ffmpeg"),
                     {"-nostdin", "-hide_banner", "-loglevel", "error", "-ss", QString::number(span.start, 'f', 3),
                      "-t", QString::number(span.end - span.start, 'f', 3), "-i", benchFile(), "-vn", "-ac", "1", "-ar",
                      "16000", "-f", "s16le", "-"});
        ffmpeg.waitForFinished(60000);
        bytes = ffmpeg.readAllStandardOutput().size();
    }
    state.counters["cpu_ms"] = (cpuMs(RUSAGE_CHILDREN) - cpuBefore) / double(state.iterations());
    state.counters["samples"] = double(bytes / 2);
    state.counters["x_realtime"]
        = benchmark::Counter((span.end - span.start) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// The span through a bare libmpv core: the extractor's fixed properties and configuration set as
// options, the file loaded, the core destroyed once the span has ended.
void BM_BareLibmpvSpan(benchmark::State &state)
{
    if (!ensureBenchFile()) {
        state.SkipWithError("cannot make the 10-minute file (is ffmpeg installed?)");
        return;
    }
    const bool tuned = state.range(0) != 0;
    const vx::RuntimePolicy policy;
    const vx::AudioSpan span = vx::extractSpanFor(kWindow, policy, kDuration);
    const QString out = QDir::temp().filePath(QStringLiteral("vx-bench-bare.raw"));
    std::vector<std::pair<QString, QString>> options = {
        {"config", "no"}, {"terminal", "no"}, {"load-scripts", "no"}, {"ytdl", "no"},
        {"input-default-bindings", "no"}, {"osc", "no"}, {"load-stats-overlay", "no"},
        {"load-osd-console", "no"}, {"load-auto-profiles", "no"}, {"idle", "yes"}, {"vo", "null"},
        {"demuxer-max-bytes", "33554432"}, {"vid", "no"}, {"sid", "no"}, {"ao", "pcm"}, {"ao-pcm-file", out},
        {"ao-pcm-waveheader", "no"}, {"audio-samplerate", "16000"}, {"audio-channels", "mono"},
        {"audio-format", "s16"}, {"audio-pitch-correction", "no"}, {"cache", "no"}, {"hr-seek", "yes"},
        {"start", vx::nativeSpanSeconds(span.start)}, {"end", vx::nativeSpanSeconds(span.end)},
        {"demuxer", "lavf"}};
    if (tuned) {
        for (const auto &option : vx::extractionTuningOptions())
            options.push_back(option);
        for (const QString &pair : qEnvironmentVariable("VX_EXTRACT_TRY").split(QLatin1Char(','), Qt::SkipEmptyParts))
            options.push_back({pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1)});
    }
    const QByteArray file = benchFile().toUtf8();
    qint64 bytes = 0;
    const double cpuBefore = cpuMs(RUSAGE_SELF);
    for (auto _ : state) {
        mpv_handle *mpv = mpv_create();
        for (const auto &[name, value] : options) {
            if (mpv_set_option_string(mpv, name.toUtf8().constData(), value.toUtf8().constData()) < 0)
                std::fprintf(stderr, "option %s refused\n", qUtf8Printable(name));
        }
        mpv_initialize(mpv);
        const char *load[] = {"loadfile", file.constData(), nullptr};
        mpv_command(mpv, load);
        for (;;) {
            const mpv_event *event = mpv_wait_event(mpv, 10);
            if (event->event_id == MPV_EVENT_END_FILE || event->event_id == MPV_EVENT_SHUTDOWN)
                break;
        }
        mpv_terminate_destroy(mpv);
        bytes = QFileInfo(out).size();
    }
    QFile::remove(out);
    state.counters["cpu_ms"] = (cpuMs(RUSAGE_SELF) - cpuBefore) / double(state.iterations());
    state.counters["samples"] = double(bytes / 2);
    state.counters["x_realtime"]
        = benchmark::Counter((span.end - span.start) * double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_BareLibmpvSpan)->Arg(0)->Arg(1)->ArgName("tuned")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_ExtractorWindowSpan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_FfmpegSameSpan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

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
    return 0;
}
