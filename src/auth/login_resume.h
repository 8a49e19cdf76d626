// The moment playback stopped to ask for a sign-in, so the player can measure how long the
// user took to come back signed in.
// Thread contract: UI thread (any single thread).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace vx {

inline constexpr int64_t kLoginResumeMaxMs = 3600000;

class LoginResume {
public:
    using WallClockMs = std::function<int64_t()>;

    // The system's wall clock unless one is given.
    explicit LoginResume(WallClockMs clock = {});

    // Remembers now; returns it.
    int64_t gated();
    // Milliseconds since gated(), within 0..3600000 whatever the clock did; none when not
    // gated. Forgets the moment.
    std::optional<int64_t> take();
    void clear() { _gatedAt.reset(); }

    const std::optional<int64_t> &gatedAt() const { return _gatedAt; }

private:
    WallClockMs _clock;
    std::optional<int64_t> _gatedAt;
};

} // namespace vx
