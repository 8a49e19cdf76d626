// Splitting a window of a discontinuous HLS media playlist into one piece per discontinuity
// group, and laying the pieces' decoded audio back into one window buffer. Pure; any thread.
#pragma once

#include "src/media/hls_playlist.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vx {

inline constexpr int kHlsPieceSampleRate = 16000;
// A group the window touches for less than this makes no piece: too short to be worth a file.
inline constexpr double kHlsPieceMinimumSeconds = 0.1;
// Segments ending within this lead-in before a piece still go into its file, so the decoder has
// settled by the piece's start.
inline constexpr double kHlsPieceLeadInSeconds = 1.0;

struct HlsPiece {
    double start = 0; // media seconds
    double end = 0;
    double firstSegmentStart = 0; // where a file of `segments` begins in media time
    std::vector<HlsSegment> segments;
    friend bool operator==(const HlsPiece &, const HlsPiece &) = default;
};

// Whether a window of this playlist can be read piece by piece: ended, clear, without an
// initialisation map, well formed, not i-frames only, with a discontinuity after its first
// segment.
bool hlsSequencesReadable(const HlsMedia &media);

// One piece per discontinuity group overlapping [start, end), in the order first met; none when
// the window lies wholly in the first group (one plain extraction serves it) or cannot be planned.
std::optional<std::vector<HlsPiece>> planHlsPieces(const HlsMedia &media, double start, double end);

// The window's 16 kHz mono samples: each piece's samples at its own time, silence elsewhere; a
// later piece overwrites an earlier one where they overlap.
std::vector<int16_t> assembleHlsPieces(const std::vector<std::pair<HlsPiece, std::vector<int16_t>>> &decoded,
                                       double windowStart);

} // namespace vx
