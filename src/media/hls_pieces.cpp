/*
 * Splits a time window over an HLS playlist with discontinuities into one piece per discontinuity
 * sequence, and later joins the decoded samples of those pieces into one buffer. planHlsPieces
 * lays the segments end to end on a single timeline and gives each piece its bounds there, along
 * with the segments to decode. assembleHlsPieces uses the same bounds to place the samples
 * relative to the window start.
 */
#include "src/media/hls_pieces.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vx {

bool hlsSequencesReadable(const HlsMedia &media)
{
    return media.discontinuities > 0 && media.keyMethod == QStringLiteral("NONE") && media.ended && !media.hasMap
        && !media.invalid && !media.iFramesOnly && !media.segments.empty();
}

std::optional<std::vector<HlsPiece>> planHlsPieces(const HlsMedia &media, double start, double end)
{
    // Written so that NaN bounds fail the test too.
    if (!hlsSequencesReadable(media) || !(start < end))
        return std::nullopt;

    const auto &segments = media.segments;
    // Each segment's start is the sum of the durations before it: 4, 4 and 2 s start at 0, 4 and
    // 8.
    std::vector<double> starts(segments.size());
    double at = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
        starts[i] = at;
        at += segments[i].duration;
    }
    const auto segmentEnd = [&](size_t i) { return starts[i] + segments[i].duration; };

    std::vector<int> groups;
    bool touched = false;
    bool beyondFirstGroup = false;
    const int firstGroup = segments.front().discontinuitySequence;
    for (size_t i = 0; i < segments.size(); ++i) {
        // A segment that ends exactly at `start` or begins exactly at `end` does not count as
        // touched.
        if (!(starts[i] < end && segmentEnd(i) > start))
            continue;
        touched = true;
        const int group = segments[i].discontinuitySequence;
        if (group != firstGroup)
            beyondFirstGroup = true;
        if (std::find(groups.begin(), groups.end(), group) == groups.end())
            groups.push_back(group);
    }
    // A window that stays within the first group needs no pieces, so the answer is none.
    if (!touched || !beyondFirstGroup)
        return std::nullopt;

    std::vector<HlsPiece> pieces;
    for (const int group : groups) {
        double groupStart = std::numeric_limits<double>::infinity();
        double groupEnd = -std::numeric_limits<double>::infinity();
        for (size_t i = 0; i < segments.size(); ++i) {
            if (segments[i].discontinuitySequence != group)
                continue;
            groupStart = std::min(groupStart, starts[i]);
            groupEnd = segmentEnd(i); // the group's last segment in playlist order
        }
        HlsPiece piece;
        // Cuts the group's full span to the window: groups 0..10 and 10..40 with a window of 5..30
        // give pieces 5..10 and 10..30.
        piece.start = std::max(start, groupStart);
        piece.end = std::min(end, groupEnd);
        if (piece.end - piece.start < kHlsPieceMinimumSeconds)
            continue;
        bool first = true;
        for (size_t i = 0; i < segments.size(); ++i) {
            if (segments[i].discontinuitySequence != group)
                continue;
            // Also takes segments that end within the lead-in before the piece, but only from the
            // same group. The piece may thus begin later than its first segment, whose timeline
            // start is kept in firstSegmentStart.
            if (starts[i] < piece.end && segmentEnd(i) > piece.start - kHlsPieceLeadInSeconds) {
                if (first)
                    piece.firstSegmentStart = starts[i];
                first = false;
                piece.segments.push_back(segments[i]);
            }
        }
        pieces.push_back(std::move(piece));
    }
    if (pieces.empty())
        return std::nullopt;
    return pieces;
}

namespace {

// Seconds after the window start as a sample index, halves away from zero; absurd values
// (infinite, NaN, beyond any buffer) collapse to the ends so the clamps that follow hold.
int64_t sampleIndex(double seconds, double windowStart)
{
    const double value = std::round((seconds - windowStart) * kHlsPieceSampleRate);
    // std::clamp lets NaN through, and casting NaN to an integer is undefined.
    if (std::isnan(value))
        return 0;
    constexpr double kLimit = 9.0e15;
    return static_cast<int64_t>(std::clamp(value, -kLimit, kLimit));
}

} // namespace

// The buffer runs from the window start to the latest piece end and starts as zeros, so gaps
// between pieces stay silent. Where pieces overlap, the later one in the list wins.
std::vector<int16_t> assembleHlsPieces(const std::vector<std::pair<HlsPiece, std::vector<int16_t>>> &decoded,
                                       double windowStart)
{
    if (decoded.empty())
        return {};
    int64_t length = 0;
    double latestEnd = -std::numeric_limits<double>::infinity();
    for (const auto &[piece, samples] : decoded)
        latestEnd = std::max(latestEnd, piece.end);
    length = std::max<int64_t>(0, sampleIndex(latestEnd, windowStart));

    std::vector<int16_t> buffer(static_cast<size_t>(length), 0);
    for (const auto &[piece, samples] : decoded) {
        const int64_t first = std::clamp<int64_t>(sampleIndex(piece.start, windowStart), 0, length);
        // Clamped from `first` upwards, so the count cannot be negative. With first 5, stop 10 and
        // three samples, three are copied and two stay zero; surplus samples are dropped.
        const int64_t stop = std::clamp<int64_t>(sampleIndex(piece.end, windowStart), first, length);
        const int64_t count = std::min<int64_t>(stop - first, static_cast<int64_t>(samples.size()));
        std::copy_n(samples.begin(), count, buffer.begin() + first);
    }
    return buffer;
}

} // namespace vx
