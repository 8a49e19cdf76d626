/*
 * Holds one optional wall-clock moment: a repeated gated() overwrites it and take() empties it, so
 * a second take() without a new gated() gives none.
 */
#include "src/auth/login_resume.h"

#include "base/clock.h"

#include <algorithm>

namespace vx {

LoginResume::LoginResume(WallClockMs clock)
    : _clock(clock ? std::move(clock) : WallClockMs([] { return systemClock().nowMs(); }))
{
}

int64_t LoginResume::gated()
{
    _gatedAt = _clock();
    return *_gatedAt;
}

std::optional<int64_t> LoginResume::take()
{
    if (!_gatedAt)
        return std::nullopt;
    const int64_t since = *_gatedAt;
    _gatedAt.reset();
    return std::clamp<int64_t>(_clock() - since, 0, kLoginResumeMaxMs);
}

} // namespace vx
