// Keeping the computer (or its display) awake while long work runs: a request object that can be
// set and cleared, as the system's power management offers it.
// Thread contract: UI thread. The D-Bus calls are short and bounded by a time-out.
#pragma once

#include <QString>

#include <chrono>
#include <memory>

namespace vx {

// The reason the system shows for the request.
inline constexpr char kKeepAwakeReason[] = "Veltrano: preparing subtitles";
inline constexpr char kKeepAwakeApplication[] = "Veltrano";
// A D-Bus call of a power request never holds the UI thread longer than this.
inline constexpr std::chrono::milliseconds kPowerRequestCallTimeout{2000};

class PowerRequest {
public:
    virtual ~PowerRequest() = default;
    // Makes the request object; false when the system offers none (no bus, no service).
    virtual bool create() = 0;
    // Turns the request on / off; false when the system refused.
    virtual bool set() = 0;
    virtual bool clear() = 0;
};

// The system must not suspend: login1's "sleep" inhibitor on the system bus. The request is on
// while the descriptor the inhibitor returned is held open.
std::unique_ptr<PowerRequest> sleepInhibitorRequest();

// The screen must not blank: the ScreenSaver inhibitor on the session bus (for the player screen).
std::unique_ptr<PowerRequest> screenSaverRequest();

} // namespace vx
