#include "protocol/window_pcm.h"

#include "opus/frame_encoder.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace vx;

namespace {

// Packets of one fixed size, so the upload's framing can be checked without a codec.
class FixedPacketEncoder final : public FrameEncoder {
public:
    FixedPacketEncoder(int lookahead, int size) : _lookahead(lookahead), _size(size) {}
    int lookaheadSamples() const override { return _lookahead; }
    // Ignores the samples and returns the same number of bytes for each frame.
    QByteArray encodeFrame(std::span<const int16_t>) override { return QByteArray(_size, 'a'); }

private:
    int _lookahead;
    int _size;
};

// The values repeat every 1000 samples and, with the starting points used below, are never zero
// and never overlap: 1 to 1000, 2000 to 2999 and 5000 to 5999. A misplaced piece or unexpected
// silence therefore shows up in the comparison.
std::vector<int16_t> ramp(size_t n, int16_t first)
{
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = int16_t(first + int16_t(i % 1000));
    return v;
}

// Tests the half-open range from..to; an empty range counts as silent, so cases without padding
// pass.
bool allZero(const std::vector<int16_t> &v, size_t from, size_t to)
{
    return std::all_of(v.begin() + ptrdiff_t(from), v.begin() + ptrdiff_t(to), [](int16_t s) { return s == 0; });
}

} // namespace

TEST(WindowPcm, LayoutTable)
{
    struct Case {
        const char *name;
        int64_t index;
        double duration;
        size_t leadIn, main, tail; // samples handed in
        size_t expectedSize;
        double audioStart, audioEnd;
        // How many samples of each piece must reach the buffer, for example 112000 of the 130000
        // in the overlong lead-in.
        size_t leadInCopied, mainCopied, tailCopied;
    };
    const Case cases[] = {
        // Window 0 of 95 s: no lead-in, tail [30, 32].
        {"first window", 0, 95, 0, 480000, 32000, 480000 + 32000, 0, 32, 0, 480000, 32000},
        // Window 1 with a lead-in span but no lead-in samples: still 112 000 zeros first.
        {"lead-in missing", 1, 95, 0, 480000, 32000, 112000 + 480000 + 32000, 23, 62, 0, 480000, 32000},
        {"short lead-in", 1, 95, 50000, 480000, 32000, 112000 + 480000 + 32000, 23, 62, 50000, 480000, 32000},
        {"long lead-in is cut", 1, 95, 130000, 480000, 0, 112000 + 480000, 23, 60, 112000, 480000, 0},
        {"long tail is cut", 1, 95, 112000, 480000, 40000, 112000 + 480000 + 32000, 23, 62, 112000, 480000, 32000},
        // A short tail: its samples, and the end rounded to the millisecond.
        {"short tail", 1, 95, 112000, 480000, 12345, 112000 + 480000 + 12345, 23, 60.772, 112000, 480000, 12345},
        {"short main leaves silence", 1, 95, 112000, 400000, 32000, 112000 + 480000 + 32000, 23, 62, 112000, 400000,
         32000},
        {"long main is cut", 1, 95, 112000, 500000, 32000, 112000 + 480000 + 32000, 23, 62, 112000, 480000, 32000},
        // The last window (90 .. 95) has no tail: samples handed in are ignored.
        {"last window", 3, 95, 112000, 80000, 32000, 112000 + 80000, 83, 95, 112000, 80000, 0},
        // 61.05 s: window 1 has a 1.05 s tail.
        {"tail up to the end", 1, 61.05, 112000, 480000, 32000, 112000 + 480000 + 16800, 23, 61.05, 112000, 480000,
         16800},
        // The last window of 1799.872 s: 29.872 s = 477 952 samples.
        {"odd last window", 59, 1799.872, 112000, 477952, 0, 112000 + 477952, 1763, 1799.872, 112000, 477952, 0},
    };
    for (const Case &c : cases) {
        const WindowAudioPlan plan = planWindowAudio(c.index, c.duration);
        const auto leadIn = ramp(c.leadIn, 1);
        const auto main = ramp(c.main, 2000);
        const auto tail = ramp(c.tail, 5000);
        const WindowPcm pcm = assembleWindowPcm(plan, main, leadIn, tail);
        // Must be fatal: the comparisons below step through the buffer by offset and would run
        // past its end if it were too short.
        ASSERT_EQ(pcm.samples.size(), c.expectedSize) << c.name;
        EXPECT_DOUBLE_EQ(pcm.audioStart, c.audioStart) << c.name;
        EXPECT_DOUBLE_EQ(pcm.audioEnd, c.audioEnd) << c.name;

        // The slot depends on the plan, not on the samples supplied. A missing lead-in still takes
        // its 112000 samples, which keeps the main audio at the right time relative to audioStart.
        const size_t slot = plan.leadIn ? 112000 : 0;
        const size_t mainSlot = size_t(plan.main.samples());
        EXPECT_TRUE(std::equal(leadIn.begin(), leadIn.begin() + ptrdiff_t(c.leadInCopied), pcm.samples.begin()))
            << c.name;
        // A short lead-in is copied to the front of its slot and the silence follows it: with
        // 50000 samples given, 50000 to 112000 are zero.
        EXPECT_TRUE(allZero(pcm.samples, c.leadInCopied, slot)) << c.name;
        EXPECT_TRUE(
            std::equal(main.begin(), main.begin() + ptrdiff_t(c.mainCopied), pcm.samples.begin() + ptrdiff_t(slot)))
            << c.name;
        // With 400000 main samples the silence runs from 512000 to 592000, so the tail still
        // begins at the window's end.
        EXPECT_TRUE(allZero(pcm.samples, slot + c.mainCopied, slot + mainSlot)) << c.name;
        EXPECT_TRUE(std::equal(tail.begin(), tail.begin() + ptrdiff_t(c.tailCopied),
                               pcm.samples.begin() + ptrdiff_t(slot + mainSlot)))
            << c.name;
    }
}

TEST(WindowPcm, WithoutTailEndsExactlyAtTheWindowEnd)
{
    const WindowAudioPlan plan = planWindowAudio(0, 95);
    // The plan does have a tail of 30 to 32, but none is passed, so the end time falls back to 30
    // and no silence is added for it.
    const WindowPcm pcm = assembleWindowPcm(plan, ramp(480000, 1));
    EXPECT_EQ(pcm.samples.size(), 480000u);
    EXPECT_EQ(pcm.audioStart, 0.0);
    EXPECT_EQ(pcm.audioEnd, 30.0);
}

TEST(WindowPcm, ToOggOpusCarriesTimesAndContentType)
{
    FixedPacketEncoder encoder(104, 20);
    // The 1000 samples do not last the 39 s between the two times; the conversion is expected to
    // carry the times over and not to derive them from the length.
    WindowPcm pcm{std::vector<int16_t>(1000, 1), 23.0, 62.0};
    const WindowUpload upload = pcm.toOggOpus(encoder);
    EXPECT_EQ(upload.contentType, "audio/ogg");
    EXPECT_EQ(upload.audioStart, 23.0);
    EXPECT_EQ(upload.audioEnd, 62.0);
    EXPECT_TRUE(upload.bytes.startsWith("OggS"));
}
