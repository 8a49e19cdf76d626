// SRT and WebVTT subtitle files: the strict block parser and the bounded file read.
// parseSubtitleFile is pure and safe on any thread; readSubtitleFile runs on the caller's event
// loop (the disk read itself happens on a pool worker).
#pragma once

#include "src/media/track_material.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <vector>

namespace vx {

inline constexpr int64_t kSubtitleFileMaxBytes = 2097152;
inline constexpr int kSubtitleFileMaxCues = 20000;

// The cues of an SRT or WebVTT document, in file order (not sorted, overlaps kept). Throws
// MediaFormatError "track_empty" (no cue with visible text), "segmented_vtt" (a playlist
// segment), "subtitle_cue_invalid" (anything structurally wrong; offset = the block's first
// UTF-16 unit) or "track_budget" (more than 20000 cues).
std::vector<TimedText> parseSubtitleFile(const QString &document);

// Reads a local subtitle file of at most 2 MiB as strict UTF-8 and parses it. Throws
// "track_budget" for a larger file, Utf8DecodeError, every failure of parseSubtitleFile, and
// FileSystemError for a missing or unreadable file. The file is closed again in every case.
QCoro::Task<std::vector<TimedText>> readSubtitleFile(QString path);

// A cue time "[h…:]mm:ss.mmm" (comma or full stop) in milliseconds; -1 when it is not one.
int64_t subtitleTimeMs(QStringView text);

} // namespace vx
