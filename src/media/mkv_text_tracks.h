// The subtitle tracks of a Matroska or WebM file, read through a ranged byte source: element
// headers during the walk, then only the frames of text tracks. Never loads the whole file.
// Thread contract: one asynchronous operation on the caller's event loop; reads are awaited one
// after another. The source is not closed here and must outlive the task.
#pragma once

#include "src/media/byte_range_source.h"
#include "src/media/track_material.h"

#include <QCoro/QCoroTask>

#include <optional>
#include <vector>

namespace vx {

// Work limits; passing one fails the read with "mkv_budget" (none of them truncates).
struct MkvLimits {
    static constexpr int maxSkipsBeforeSegment = 64;
    static constexpr int maxTextTracks = 8;
    static constexpr int64_t maxClusters = 500000;
    static constexpr int64_t maxElements = 5000000;
    static constexpr int64_t maxFrameBytes = 1048576;
    static constexpr int64_t maxTextBytes = 8388608;
    static constexpr int64_t maxEventsPerTrack = 200000;
    static constexpr int64_t maxStringBytes = 1024;
    static constexpr int64_t maxStartMs = 86400000;
};

// One EmbeddedTextTrack per text track that gave at least one cue, in the order their track
// numbers first appeared; empty when the file declares none. `maxClusters` lowers the cluster
// limit (remote reads pass 40). Throws MediaFormatError ("mkv_metadata_invalid", "mkv_bounds",
// "mkv_vint", "mkv_short_read", "mkv_unknown_size", "mkv_budget", "mkv_text_lacing_unsupported",
// "mkv_index_invalid", "utf8_invalid"); the source's own failures pass through.
QCoro::Task<std::vector<EmbeddedTextTrack>> readMkvTextTracks(ByteRangeSource& source,
                                                              std::optional<int64_t> maxClusters = std::nullopt);

} // namespace vx
