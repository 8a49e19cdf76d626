// The extraction facts a failure report may carry: the stages and reasons of an audio
// extraction, their wire words, and the projection that keeps only a valid, consistent triple.
// Kept here, below both the extractor and the telemetry that filters its reports.
// Pure functions; safe on any thread.
#pragma once

#include "base/metrics.h"

#include <QString>
#include <QVariant>

#include <cstdint>

namespace vx {

enum class ExtractStage { create, setup, open, drain, cleanup, readPcm };
enum class ExtractReason { nativeError, exception, timeout, missingPcm, shortPcm, noAudio, fileMissing };

// Telemetry values: "create" … "cleanup", "read_pcm"; "native_error" … "file_missing".
QString extractStageValue(ExtractStage stage);
QString extractReasonValue(ExtractReason reason);
// Text forms: "ExtractStage.readPcm", "ExtractReason.missingPcm".
QString extractStageText(ExtractStage stage);
QString extractReasonText(ExtractReason reason);

inline constexpr int64_t kMaxExtractMs = 3'600'000;

// "extractStage", "extractReason", "extractMs" (in this order) when the stage and reason are
// known wire words, the milliseconds an integer from 0 to kMaxExtractMs, and the reason can
// happen at that stage; else nothing. Each argument is the raw property value, if any.
MetricProps projectExtractFacts(const QVariant &stage, const QVariant &reason, const QVariant &ms);

} // namespace vx
