// Subtitle cues as every reader returns them, and track material: a checked track that stands in
// for a video's audio, with the content-addressed id its windows are cached under.
// Pure values and functions; safe on any thread.
#pragma once

#include "protocol/cue.h"
#include "protocol/window_grid.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vx {

// One cue in whole milliseconds of the media time line.
struct TimedText {
    int64_t startMs = 0;
    int64_t endMs = 0;
    QString text; // as the reader produced it

    friend bool operator==(const TimedText &, const TimedText &) = default;
};

// Track ids from here on name playlist renditions, not tracks inside the video file.
inline constexpr int64_t kPlaylistTrackIdBase = 0x48000;

struct EmbeddedTextTrack {
    int64_t id = 0; // Matroska track number, MP4 text-track ordinal from 1, or playlist rendition id
    std::optional<QString> language;
    std::optional<QString> name;
    bool isDefault = false;
    std::vector<TimedText> cues;

    friend bool operator==(const EmbeddedTextTrack &, const EmbeddedTextTrack &) = default;
};

// What the translation session binds material to; opaque here and carried unchanged.
using TrackBinding = std::shared_ptr<const void>;

inline constexpr char kLocalTrackKind[] = "lp";
inline constexpr char kWebTrackKind[] = "web";
inline constexpr char kSidecarIdPrefix[] = "private-sidecar:sidecar-v1:sha256:";

struct TrackMaterial {
    QString id; // media id the track's windows are looked up under
    std::optional<QString> srcLang; // normalised source language
    QString label; // file name or track name, possibly empty
    QString kind; // kLocalTrackKind or kWebTrackKind
    TrackBinding binding; // set only through withBinding
    std::optional<QString> trackToken; // only when the caller of webTrackMaterial passed one
    std::vector<TimedText> cues; // checked and sorted

    // The cues that overlap the window, cut to its bounds, in seconds, ready for the track
    // submission (submitTrackWindow). Never fails.
    CueList window(const WindowRange &range) const;
    TrackMaterial withBinding(TrackBinding newBinding) const;
};

// Limits every track must meet before it may stand in for audio.
inline constexpr int kTrackMaxCues = 20000;
inline constexpr qsizetype kTrackCueMaxUnits = 2000;
inline constexpr int kTrackWindowMaxCues = 200;
inline constexpr int64_t kTrackWindowMaxUnits = 10000;
inline constexpr int64_t kTrackWindowMaxJsonBytes = 204800;
inline constexpr int64_t kTrackEndGraceMs = 2000;

// The track's cues sorted by start, then end, then input position, after checking them against
// the limits above and the media duration in seconds. Throws MediaFormatError "track_unavailable"
// (count, duration, a bad cue) or "track_budget" (too much in one 30-second window).
std::vector<TimedText> checkedTrackCues(const std::vector<TimedText> &cues, double durationSeconds);

// Material of a subtitle file beside or imported for a local video: duplicates dropped, checked,
// id "private-sidecar:sidecar-v1:sha256:" + the digest of the material document. Throws
// "track_budget" for no cues or more than 20000, and every failure of checkedTrackCues.
TrackMaterial sidecarMaterial(const QString &videoMediaId, const std::vector<TimedText> &cues,
                              const std::optional<QString> &declaredLanguage, const QString &label,
                              double durationSeconds);

// Material of a web page or playlist track: id = the first 24 hex digits of the digest of the web
// track key. Throws as checkedTrackCues.
TrackMaterial webTrackMaterial(const std::vector<TimedText> &cues, const std::optional<QString> &language,
                               const QString &label, double durationSeconds, TrackBinding binding = {},
                               std::optional<QString> trackToken = std::nullopt);

// Trimmed and lower-cased when it is a plain tag ("en", "pt-br"); nothing otherwise. Neither maps
// three-letter codes nor turns "_" into "-".
std::optional<QString> webTrackLanguage(const std::optional<QString> &tag);

// The canonical texts the ids are digests of; exposed so tests and tools can show them.
QByteArray sidecarMaterialDocument(const QString &videoMediaId, const std::optional<QString> &srcLang,
                                   const std::vector<TimedText> &cues);
QByteArray webTrackKey(const std::optional<QString> &language, const QString &label,
                       const std::vector<TimedText> &cues);

} // namespace vx
