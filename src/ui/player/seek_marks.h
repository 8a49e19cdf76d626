// What the seek bar marks: spans of 30-second windows whose captions are ready or being made,
// the caption state of a moment, the bubble text, and the one rule every user seek goes through.
// Pure; any thread.
#pragma once

#include "src/i18n/ui_text.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace vx {

enum class WindowPhase;

struct SegmentMark {
    double start = 0; // seconds
    double end = 0; // seconds
    bool ready = false; // false: captions are being made
    friend bool operator==(const SegmentMark &, const SegmentMark &) = default;
};

// Window phases in the session's own order.
using WindowPhases = std::vector<std::pair<int64_t, WindowPhase>>;

// Ready windows first (index order), then every held window that is not ready, failed or a gap,
// as a pending mark.
std::vector<SegmentMark> buildSeekMarks(int64_t count, const WindowPhases &phases,
                                        const std::function<bool(int64_t)> &isReady);

// Sorted by start; touching or overlapping marks of the same kind become one.
std::vector<SegmentMark> mergeSegmentMarks(std::vector<SegmentMark> marks);

// The first mark, in the given order, holding `seconds` (start inclusive, end exclusive).
SegmentStatus segmentStatusAt(const std::vector<SegmentMark> &marks, double seconds);

// 0 for a negative target; the duration for a target past a known duration; else unchanged.
std::chrono::microseconds normalizeSeekTarget(std::chrono::microseconds target, double durationSeconds);

// The caption state text of a position (at millisecond precision); none without a session.
std::optional<QString> seekStatusText(bool hasSession, const std::vector<SegmentMark> &marks,
                                      std::chrono::microseconds position);

// "mm:ss" (or "h:mm:ss") of the position, then " · " and the state text when there is one.
QString seekHoverLabel(std::chrono::microseconds position, const std::optional<QString> &status);

// The standard ease-in-out curve (cubic Bézier 0.42, 0, 0.58, 1) at t in 0..1. Not Qt's
// InOutCubic, which is a different curve.
double easeInOutBezier(double t);

} // namespace vx
