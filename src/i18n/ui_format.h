// How UI texts write durations, clock positions and byte counts.
#pragma once

#include <QString>

#include <chrono>
#include <cstdint>

namespace vx {

// "05:07" below an hour, "1:02:03" from an hour on; fractions of a second are dropped. A negative
// duration reads as zero.
QString formatDuration(std::chrono::microseconds duration);

// "512 B", "1.5 KB", …, "1024.0 TB": powers of 1024, one decimal from KB on.
QString formatBytes(int64_t count);

} // namespace vx
