/*
 * Lays the decoded pieces of one window on a single sample timeline and hands it to the Ogg Opus
 * encoder. assembleWindowPcm sizes a buffer of silence, copies each piece to its offset and sets
 * the start and end times; toOggOpus encodes that buffer and carries the two times over unchanged.
 */
#include "protocol/window_pcm.h"

#include "opus/ogg_opus.h"

#include <algorithm>
#include <cstring>

namespace vx {

WindowPcm assembleWindowPcm(const WindowAudioPlan &plan, std::span<const int16_t> main, std::span<const int16_t> leadIn,
                            std::span<const int16_t> tail)
{
    const int64_t mainSamples = std::max<int64_t>(0, plan.main.samples());
    // Unlike the main slot, the tail shrinks to what arrived: 16000 planned samples with 4000
    // delivered give 4000, so no silence is added at the end.
    const int64_t tailSamples
        = plan.tail ? std::min<int64_t>(std::max<int64_t>(0, plan.tail->samples()), int64_t(tail.size())) : 0;
    const int64_t slot = plan.leadIn ? kLeadInSlotSamples : 0;

    WindowPcm pcm;
    pcm.samples.assign(size_t(slot + mainSamples + tailSamples), 0);
    int16_t *out = pcm.samples.data();
    if (plan.leadIn && !leadIn.empty()) {
        const int64_t count = std::min<int64_t>(int64_t(leadIn.size()), kLeadInSlotSamples);
        std::memcpy(out, leadIn.data(), size_t(count) * sizeof(int16_t));
    }
    // Main and tail sit at positions fixed by the plan, not by how much arrived, so sample k
    // always plays at audioStart + k / 16000.
    const int64_t mainCount = std::min<int64_t>(int64_t(main.size()), mainSamples);
    if (mainCount > 0)
        std::memcpy(out + slot, main.data(), size_t(mainCount) * sizeof(int16_t));
    if (tailSamples > 0)
        std::memcpy(out + slot + mainSamples, tail.data(), size_t(tailSamples) * sizeof(int16_t));

    pcm.audioStart = plan.leadIn ? plan.leadIn->start : double(plan.range.rangeStart);
    // The end time follows the tail actually copied, so it stays in step with the buffer when the
    // tail came up short.
    pcm.audioEnd = plan.audioEndFor(tailSamples);
    return pcm;
}

WindowUpload WindowPcm::toOggOpus(FrameEncoder &encoder) const
{
    WindowUpload upload;
    upload.bytes = encodeOggOpus(samples, encoder);
    upload.contentType = QString::fromLatin1(kOggOpusContentType);
    upload.audioStart = audioStart;
    upload.audioEnd = audioEnd;
    return upload;
}

} // namespace vx
