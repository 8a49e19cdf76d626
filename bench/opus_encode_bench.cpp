// Encoding one 39 s window (7 s lead-in + 30 s + 2 s tail) into its Ogg Opus upload, next to a bare
// libopus frame loop over the same PCM with the same settings (16 kHz mono, AUDIO, 32 kbit/s,
// encoder created and destroyed per window). The ratio of the two is the figure that counts.
#include "opus/frame_encoder.h"
#include "opus/libopus_library.h"
#include "protocol/opus_upload.h"

#include <QtConcurrent/QtConcurrentRun>

#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kWindowSamples = 16000 * 39;

// Speech-like test signal: a few drifting partials with an envelope, so the encoder works as it
// would on real audio rather than on a pure tone or silence.
const std::vector<int16_t> &windowPcm()
{
    static const std::vector<int16_t> pcm = [] {
        std::vector<int16_t> v(kWindowSamples);
        for (size_t i = 0; i < v.size(); ++i) {
            const double t = double(i) / 16000.0;
            const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3.1 * t);
            const double f0 = 140 + 40 * std::sin(2 * M_PI * 0.7 * t);
            double s = 0;
            for (int h = 1; h <= 6; ++h)
                s += std::sin(2 * M_PI * f0 * h * t) / h;
            v[i] = int16_t(std::lround(6000 * envelope * s / 2.5));
        }
        return v;
    }();
    return pcm;
}

void BM_BareLibopusLoop(benchmark::State &state)
{
    const auto library = vx::openLibopus();
    const auto create = reinterpret_cast<decltype(&opus_encoder_create)>(library->symbol("opus_encoder_create"));
    const auto encode = reinterpret_cast<decltype(&opus_encode)>(library->symbol("opus_encode"));
    const auto ctl = reinterpret_cast<decltype(&opus_encoder_ctl)>(library->symbol("opus_encoder_ctl"));
    const auto destroy = reinterpret_cast<decltype(&opus_encoder_destroy)>(library->symbol("opus_encoder_destroy"));
    const std::vector<int16_t> &pcm = windowPcm();
    int64_t bytes = 0;
    for (auto _ : state) {
        int error = 0;
        OpusEncoder *encoder = create(16000, 1, OPUS_APPLICATION_AUDIO, &error);
        ctl(encoder, OPUS_SET_BITRATE_REQUEST, opus_int32(32000));
        opus_int32 lookahead = 0;
        ctl(encoder, OPUS_GET_LOOKAHEAD_REQUEST, &lookahead);
        const size_t frames = (size_t(lookahead) + pcm.size() + 319) / 320;
        int16_t frame[320];
        unsigned char packet[4000];
        for (size_t i = 0; i < frames; ++i) {
            std::memset(frame, 0, sizeof frame);
            if (320 * i < pcm.size())
                std::memcpy(frame, pcm.data() + 320 * i, std::min<size_t>(320, pcm.size() - 320 * i) * 2);
            bytes += encode(encoder, frame, 320, packet, 4000);
        }
        destroy(encoder);
    }
    state.counters["bytes/window"] = double(bytes) / double(state.iterations());
}

// Library open, encoder, Ogg pages: the worker's whole body, on this thread.
void BM_OggOpusUpload(benchmark::State &state)
{
    vx::WindowPcm pcm{windowPcm(), 23, 62};
    const QString library = vx::libopusPath();
    int64_t bytes = 0;
    for (auto _ : state) {
        const vx::WindowUpload upload = vx::encodeOpusUploadBlocking(pcm, library);
        bytes += upload.bytes.size();
    }
    state.counters["bytes/window"] = double(bytes) / double(state.iterations());
}

// The same through a short-lived worker with its own copy of the PCM, as the application runs it.
void BM_OggOpusUploadOnWorker(benchmark::State &state)
{
    const vx::WindowPcm pcm{windowPcm(), 23, 62};
    const QString library = vx::libopusPath();
    for (auto _ : state) {
        vx::WindowUpload upload
            = QtConcurrent::run([copy = pcm, library] { return vx::encodeOpusUploadBlocking(copy, library); }).result();
        benchmark::DoNotOptimize(upload.bytes.data());
    }
}

} // namespace

BENCHMARK(BM_BareLibopusLoop)->Unit(benchmark::kMillisecond)->Repetitions(8);
BENCHMARK(BM_OggOpusUpload)->Unit(benchmark::kMillisecond)->Repetitions(8);
BENCHMARK(BM_OggOpusUploadOnWorker)->Unit(benchmark::kMillisecond)->Repetitions(8);
BENCHMARK_MAIN();
