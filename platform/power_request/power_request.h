// Keeping the computer (or its display) awake while long work runs: a request object that can be
// set and cleared, as the system's power management offers it.
// Thread contract: the system requests block their caller for up to kPowerRequestCallTimeout per
// D-Bus call; the application wraps them in offThreadRequest, which makes them on a worker.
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

// Makes `inner`'s calls on a worker thread of their own, in the order asked, and answers at once:
// a power service that is slow to answer never holds the UI thread. create() answers true; the
// inner request is made before the first set() or clear() and made again there after a failed
// creation. What the system answered is not known to the caller (the work goes on either way).
std::unique_ptr<PowerRequest> offThreadRequest(std::unique_ptr<PowerRequest> inner);

// Blocks until every call handed to offThreadRequest's worker so far was made (tests).
void waitForPowerRequestCalls();

} // namespace vx
