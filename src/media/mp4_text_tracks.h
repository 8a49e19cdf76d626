// The subtitle tracks ("tx3g" timed text and "wvtt" WebVTT) of MP4/QuickTime files, and the
// dispatcher that reads the embedded text tracks of a local video of either container.
// Thread contract: readMp4TextTracks is one asynchronous operation on the caller's event loop
// (source reads awaited one after another); it never closes its source, which must outlive the
// task. readLocalTextTracks does the reading of a local file on one pool worker and hands the
// result back to the caller's event loop; nothing is shared with the worker meanwhile.
#pragma once

#include "src/media/byte_range_source.h"
#include "src/media/track_material.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <optional>
#include <vector>

namespace vx {

struct Mp4Limits {
    static constexpr int64_t maxTopLevelBoxes = 100000;
    static constexpr int64_t maxMovieBytes = 67108864;
    static constexpr int maxTextTracks = 16;
    static constexpr int64_t maxTableEntries = 200000;
    static constexpr int64_t maxSampleBytes = 1048576;
    static constexpr int64_t maxTextBytes = 8388608;
    // Samples of all text tracks together: what one file may cost, whatever its track count.
    static constexpr int64_t maxSamplesPerFile = 200000;
};

// One EmbeddedTextTrack per text track with at least one cue, in movie-box order; `id` is the
// track's ordinal among the file's text tracks and only ordinal 1 is default. `maxSampleReads`
// refuses files whose text needs more non-empty sample reads (remote reads pass 144). Throws
// MediaFormatError ("mp4_metadata_invalid", "mp4_index_invalid", "mp4_short_read",
// "mp4_budget", "mp4_edit_unsupported", "utf8_invalid"); the source's failures pass through.
QCoro::Task<std::vector<EmbeddedTextTrack>> readMp4TextTracks(ByteRangeSource &source,
                                                              std::optional<int64_t> maxSampleReads = std::nullopt);

// Which reader a local file name goes to, judged by its extension in any letter case.
enum class TextTrackContainer { none, matroska, mp4 };
TextTrackContainer textTrackContainerOf(const QString &path);

// The embedded text tracks of a local video: ".mkv"/".webm" as Matroska, ".mp4"/".mov"/".m4v"
// as MP4, anything else gives an empty list without opening the file. The file is closed again
// in every case; the reader's failures and the open's pass through unchanged.
QCoro::Task<std::vector<EmbeddedTextTrack>> readLocalTextTracks(QString path);

} // namespace vx
