// How UI texts write durations, clock positions and byte counts.
#pragma once

#include <QString>

#include <chrono>
#include <cstdint>

namespace vx {

// "05:07" below an hour, "1:02:03" from an hour on; fractions of a second are dropped. A negative
// duration reads as zero.
QString formatDuration(std::chrono::microseconds duration);

// `text` kept left to right inside a line of either direction (a file path), the line around it
// keeping its own: LEFT-TO-RIGHT ISOLATE … POP DIRECTIONAL ISOLATE, and inside them a
// LEFT-TO-RIGHT MARK at each end, all invisible. The toolkit's text layout takes the isolates for
// nothing (a path's leading slash would stand at its far end in a right-to-left line); the marks
// hold its neutral ends in place there, and where isolates are honoured they stay inside.
QString leftToRightText(const QString &text);

// "03:03 / 04:00": where playback stands, then how long the video is, in that order in every
// language. The pair is isolated left to right, so a line laid out right to left does not put the
// length first (the digits and the slash carry no direction of their own).
QString positionOfDuration(const QString &position, const QString &duration);

// "512 B", "1.5 KB", …, "1024.0 TB": powers of 1024, one decimal from KB on.
QString formatBytes(int64_t count);

} // namespace vx
