// One window's audio: the span of media to extract for it, and the extraction cut into the
// lead-in, main and tail pieces of its upload. Thread contract: UI thread (the extraction).
#pragma once

#include "protocol/runtime_policy.h"
#include "protocol/window_grid.h"
#include "protocol/window_pcm.h"
#include "src/audio/audio_extractor.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace vx {

class ExtractProgress;
class Metrics;

using WindowExtractSpan = AudioSpan;

// From the lead-in's start (or the window's) to the needed end plus the tail slack, kept at least
// the end margin before the media's end when that still leaves a span.
AudioSpan extractSpanFor(int64_t index, const RuntimePolicy &policy, double duration);

// Extracts the window's span and assembles its PCM; records "extracted" on `metrics` (which
// outlives the call).
// Failures are the extractor's. `progress` is handed to the extractor with the request.
QCoro::Task<WindowPcm> extractWindowAudio(std::shared_ptr<AudioExtractor> extractor, int64_t index,
                                          std::function<bool()> isCancelled, QString source, Metrics &metrics,
                                          RuntimePolicy policy, double duration, std::optional<QString> audioTrackId,
                                          ExtractFailureSink onFailure,
                                          std::shared_ptr<ExtractProgress> progress = nullptr);

} // namespace vx
