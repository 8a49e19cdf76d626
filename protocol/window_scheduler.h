// Decides on each player tick which windows of a live session to start: the one under the playhead
// at once, the next one shortly before the playhead reaches it, nothing while a seek settles.
// UI event loop only; one scheduler per translation session, touched by that session alone.
#pragma once

#include "protocol/adaptive_prefetch.h"
#include "protocol/runtime_policy.h"

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace vx {

struct ScheduleUpdate {
    std::vector<int64_t> start; // window indexes to start now, in order
    bool seek = false; // this step detected a seek
    int64_t window = 0; // the window under the playhead
};

class WindowScheduler {
public:
    // Throws WindowArgumentError for a duration the grid refuses.
    WindowScheduler(std::optional<AdaptivePrefetch> prefetch, RuntimePolicy policy, double duration);

    // One scheduling step. `nowMicros` is any clock the session keeps consistent (only differences
    // are used); `position` is the playhead in seconds and must be finite.
    ScheduleUpdate update(int64_t nowMicros, bool playing, double position);

    // A window's run ended; the next window may then start without waiting out the fallback.
    void markFinished(int64_t index);

    // The lead before the current window's end at which the next one starts, in seconds.
    double prefetchLeadSeconds() const;

    // The adaptive lead the session reports processing times to; null with the fixed lead.
    AdaptivePrefetch *prefetch() { return _prefetch ? &*_prefetch : nullptr; }
    const AdaptivePrefetch *prefetch() const { return _prefetch ? &*_prefetch : nullptr; }

    std::optional<double> lastPosition() const { return _lastPosition; }
    double duration() const { return _duration; }
    int64_t count() const { return _count; }
    const RuntimePolicy &policy() const { return _policy; }

private:
    bool isSeek(double from, double to, int64_t elapsedMicros) const;

    RuntimePolicy _policy;
    std::optional<AdaptivePrefetch> _prefetch;
    double _duration;
    int64_t _count;
    std::set<int64_t> _started;
    std::set<int64_t> _finished;
    std::optional<double> _lastPosition;
    std::optional<int64_t> _lastTime;
    std::optional<int64_t> _settleUntil;
    int64_t _waitedMicros = 0;
    std::optional<int64_t> _waitWindow;
};

} // namespace vx
