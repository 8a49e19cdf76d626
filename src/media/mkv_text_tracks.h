// The subtitle tracks of a Matroska or WebM file, read through a ranged byte source: element
// headers during the walk, then only the frames of text tracks. Never loads the whole file.
// Thread contract: one asynchronous operation on the caller's event loop; reads are awaited one
// after another. The source is not closed here and must outlive the task.
#pragma once

#include "src/media/byte_range_source.h"
#include "src/media/track_material.h"

#include <QCoro/QCoroTask>

#include <QString>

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
    // Over all tracks: what one file may cost in time and memory, whatever its track count.
    static constexpr int64_t maxEventsPerFile = 200000;
    // Text kept after decompression, all tracks together; raw frames count in maxTextBytes.
    // What a frame inflates to in the layers before its last counts here as well: stacked
    // layers cost the time of all they inflate, whatever the last one keeps.
    static constexpr int64_t maxKeptTextBytes = 8388608;
    // Frame encodings stacked on one track; muxers write one or two.
    static constexpr int maxContentEncodings = 4;
    static constexpr int64_t maxStringBytes = 1024;
    static constexpr int64_t maxStartMs = 86400000;
};

// A text track the reader found but could not read, with the code saying why:
// "mkv_encrypted", "mkv_encoding_unsupported" (a compression other than zlib or header
// stripping) or "mkv_encoding_invalid" (a frame that does not inflate).
struct SkippedTextTrack {
    int64_t number = 0;
    QString reason;

    friend bool operator==(const SkippedTextTrack &, const SkippedTextTrack &) = default;
};

// One EmbeddedTextTrack per text track that gave at least one cue, in the order their track
// numbers first appeared; empty when the file declares none. `maxClusters` lowers the cluster
// limit (remote reads pass 40). Throws MediaFormatError ("mkv_metadata_invalid", "mkv_bounds",
// "mkv_vint", "mkv_short_read", "mkv_unknown_size", "mkv_budget", "mkv_text_lacing_unsupported",
// "mkv_index_invalid", "utf8_invalid"); the source's own failures pass through. Text tracks
// compressed with zlib or header stripping are decoded; one with another encoding is left out
// alone and, when `skipped` is given, listed there.
QCoro::Task<std::vector<EmbeddedTextTrack>> readMkvTextTracks(ByteRangeSource &source,
                                                              std::optional<int64_t> maxClusters = std::nullopt,
                                                              std::vector<SkippedTextTrack> *skipped = nullptr);

} // namespace vx
