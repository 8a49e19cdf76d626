/*
 * Encodes generated 16 kHz PCM windows to Ogg Opus on workers and decodes the result to check that
 * no sample is lost. The window's start and end times travel beside the samples into the upload,
 * and a failure to load the library has to reach the awaiting caller with its own type.
 */
#include "protocol/opus_upload.h"

#include "opus/libopus_library.h"
#include "opus/ogg_opus.h"
#include "tests/support/fake_window_jobs.h"
#include "tests/support/run_task.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

using namespace vx;
using vx::test::runTask;

namespace {

// The times are stored as given and not derived from n, so callers keep them consistent: 624000
// samples are 39 s, from 23 to 62.
WindowPcm window(size_t n, double start, double end)
{
    WindowPcm pcm{std::vector<int16_t>(n), start, end};
    for (size_t i = 0; i < n; ++i)
        pcm.samples[i] = int16_t(std::lround(5000 * std::sin(2 * M_PI * 523.0 * double(i) / 16000.0)));
    return pcm;
}

} // namespace

TEST(OpusUpload, EncodesOnAWorkerAndReturnsTheUpload)
{
    const WindowPcm pcm = window(624000, 23, 62);
    const WindowUpload upload = runTask(encodeOpusUpload(pcm));
    EXPECT_EQ(upload.contentType, "audio/ogg");
    EXPECT_EQ(upload.audioStart, 23.0);
    EXPECT_EQ(upload.audioEnd, 62.0);
    const auto decoded = vx::test::decodeOggOpus(upload.bytes);
    EXPECT_EQ(decoded.samples.size(), pcm.samples.size());
    // Rounds up to whole packets of 320 samples: 624104 / 320 is 1950.3, so 1951 packets.
    EXPECT_EQ(decoded.audioPackets, (104 + 624000 + 319) / 320);
}

TEST(OpusUpload, WindowsEncodeSideBySideAndAlike)
{
    const WindowPcm pcm = window(16000 * 5, 0, 5);
    auto first = encodeOpusUpload(pcm);
    auto second = encodeOpusUpload(pcm);
    // The temporary window is gone before the task is awaited, so the task needs its own samples.
    auto third = encodeOpusUpload(window(16000, 30, 31));
    const WindowUpload a = runTask(std::move(first));
    const WindowUpload b = runTask(std::move(second));
    const WindowUpload c = runTask(std::move(third));
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_NE(a.bytes, c.bytes);
    EXPECT_EQ(vx::test::decodeOggOpus(c.bytes).samples.size(), 16000u);
}

TEST(OpusUpload, WorkerFailuresArriveUnwrapped)
{
    QTemporaryDir dir;
    EXPECT_THROW(runTask(encodeOpusUpload(window(320, 0, 0.02), dir.filePath("libopus_x64.so"))), LibopusLoadError);
    EXPECT_THROW(runTask(encodeOpusUpload(window(320, 0, 0.02), QStringLiteral("relative/libopus.so"))),
                 LibopusLoadError);
}
