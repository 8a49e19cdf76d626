// The subtitle file beside a local video, and the choice among a video's embedded text tracks.
// discoverSidecar runs on the caller's event loop; preferredEmbeddedTrack is pure.
#pragma once

#include "src/media/track_material.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <optional>
#include <vector>

namespace vx {

inline constexpr int kSidecarDirectoryMaxEntries = 10000;

// The material of the one "<base>.srt" or "<base>.vtt" beside the video (names compared without
// regard to case; directories and links are not candidates). Nothing for a content source, a
// file name without ".", an unreadable directory, no candidate or two of them. Throws
// MediaFormatError "sidecar_directory_budget" past 10000 directory entries, and every failure of
// readSubtitleFile and sidecarMaterial.
QCoro::Task<std::optional<TrackMaterial>>
discoverSidecar(QString videoPath, QString mediaId, std::optional<QString> declaredLanguage, double durationSeconds);

// The track in the wanted language (exact normalised tag first, then the same primary subtag),
// else the first default track, else the first track; nothing for no tracks.
std::optional<EmbeddedTextTrack> preferredEmbeddedTrack(const std::vector<EmbeddedTextTrack> &tracks,
                                                        const std::optional<QString> &language);

} // namespace vx
