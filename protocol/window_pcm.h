// One window's upload audio on one timeline (lead-in slot, window, tail) and its Ogg Opus form.
// Pure values and functions; the encoding runs on a worker (see opus_upload.h).
#pragma once

#include "protocol/window_grid.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <span>
#include <vector>

namespace vx {

class FrameEncoder;

// Exactly 7 s at 16 kHz: the lead-in slot of every window that has one.
inline constexpr int64_t kLeadInSlotSamples = 112000;

struct WindowUpload {
    QByteArray bytes; // the whole Ogg Opus stream
    QString contentType; // "audio/ogg"
    double audioStart = 0; // media seconds of the first sample
    double audioEnd = 0; // media seconds of the end of the audio
};

struct WindowPcm {
    std::vector<int16_t> samples; // 16 kHz mono; sample k plays at audioStart + k / 16000
    double audioStart = 0;
    double audioEnd = 0;

    // The Ogg Opus stream of these samples through `encoder`, with the content type and times.
    WindowUpload toOggOpus(FrameEncoder &encoder) const;
};

// Lays out the decoded pieces: a 112 000-sample lead-in slot when the plan has a lead-in (what
// arrived fills its start, silence the rest), the main slot of exactly plan.main.samples()
// samples (silence past what arrived, extra samples dropped), then at most plan.tail's samples
// of tail. An empty piece counts as absent. The inputs are copied, never kept.
WindowPcm assembleWindowPcm(const WindowAudioPlan &plan, std::span<const int16_t> main,
                            std::span<const int16_t> leadIn = {}, std::span<const int16_t> tail = {});

} // namespace vx
