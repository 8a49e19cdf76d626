// Reading the text tracks of a Matroska file: the walk reads element and block headers, never
// the video payloads between them.
//   VX_MKV_BENCH_FILE=/path/big.mkv mkv_tracks_bench     (bench/mkv_tracks_bench.sh makes one)
// Without the variable only the in-memory case runs.
#include "base/run_blocking.h"
#include "src/media/byte_range_source.h"
#include "src/media/mkv_text_tracks.h"
#include "src/media/mp4_text_tracks.h"
#include "tests/media/writers/ebml_writer.h"
#include "tests/media/writers/memory_source.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

size_t cueCount(const std::vector<vx::EmbeddedTextTrack> &tracks)
{
    size_t n = 0;
    for (const auto &t : tracks)
        n += t.cues.size();
    return n;
}

// The whole road the player takes: open the file, read its tracks, close it.
void BM_LocalMatroskaFile(benchmark::State &state)
{
    const char *path = std::getenv("VX_MKV_BENCH_FILE");
    if (!path) {
        state.SkipWithError("VX_MKV_BENCH_FILE not set (bench/mkv_tracks_bench.sh makes the file)");
        return;
    }
    size_t cues = 0;
    for (auto _ : state) {
        const auto tracks = vx::runBlocking(vx::readLocalTextTracks(QString::fromLocal8Bit(path)));
        cues = cueCount(tracks);
        benchmark::DoNotOptimize(cues);
    }
    state.counters["cues"] = double(cues);
}
BENCHMARK(BM_LocalMatroskaFile)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The walk alone, over 64 MiB in memory: 256 clusters, each of four 64 KiB video frames and a cue.
void BM_InMemoryWalk(benchmark::State &state)
{
    namespace ebml = vx::test::ebml;
    const QByteArray frame(65536, 'v');
    QByteArray clusters;
    for (int c = 0; c < 256; ++c) {
        QByteArray blocks;
        for (int f = 0; f < 4; ++f)
            blocks += ebml::simpleBlock(1, int16_t(f * 40), frame);
        blocks += ebml::blockGroup(2, 100, "a line of dialogue", 2000);
        clusters += ebml::cluster(uint64_t(c) * 1000, blocks);
    }
    const QByteArray file = ebml::file(
        ebml::element(ebml::ids::tracks, ebml::videoTrack(1) + ebml::trackEntry({2, 17, "S_TEXT/UTF8", {}, {}, {}}))
        + clusters);
    int64_t bytesRead = 0;
    for (auto _ : state) {
        vx::test::MemorySource source(file);
        const auto tracks = vx::runBlocking(vx::readMkvTextTracks(source));
        benchmark::DoNotOptimize(cueCount(tracks));
        bytesRead = source.bytesRead;
    }
    state.counters["fileMiB"] = double(file.size()) / 1048576;
    state.counters["readMiB"] = double(bytesRead) / 1048576;
}
BENCHMARK(BM_InMemoryWalk)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
