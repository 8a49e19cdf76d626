// One 39 s window span of a 10-minute file: the audio extractor next to ffmpeg decoding the same
// span to 16 kHz mono s16le, in the same run. The counter "x_realtime" is media seconds per second.
#include "base/run_blocking.h"
#include "protocol/runtime_policy.h"
#include "src/audio/audio_extractor.h"
#include "src/audio/extract_scratch.h"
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

#include "bench/bench_media.h"

namespace {

using vx::bench::benchFile;
using vx::bench::ensureBenchFile;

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
    for (auto _ : state) {
        const auto pcm = vx::runBlocking(extractor->extract(benchFile(), span, std::nullopt, nullptr, nullptr, policy));
        samples = int64_t(pcm.size());
    }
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
    for (auto _ : state) {
        QProcess ffmpeg;
        ffmpeg.start(QStringLiteral("ffmpeg"),
                     {"-nostdin", "-hide_banner", "-loglevel", "error", "-ss", QString::number(span.start, 'f', 3),
                      "-t", QString::number(span.end - span.start, 'f', 3), "-i", benchFile(), "-vn", "-ac", "1", "-ar",
                      "16000", "-f", "s16le", "-"});
        ffmpeg.waitForFinished(60000);
        bytes = ffmpeg.readAllStandardOutput().size();
    }
    state.counters["samples"] = double(bytes / 2);
    state.counters["x_realtime"]
        = benchmark::Counter((span.end - span.start) * double(state.iterations()), benchmark::Counter::kIsRate);
}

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
