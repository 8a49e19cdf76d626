// Ending the work that still sleeps on the system clock when the event loop ends.
// Thread contract: the thread whose sleepers are stopped (the UI thread).
#pragma once

namespace vx {

// What a system-clock sleep throws when the process stops its sleepers: the waiting work ends
// (its frames and what they hold are released) instead of staying suspended past the end of
// the event loop. Not a failure: spawn drops it silently. Deliberately not a std::exception,
// so handlers of real failures do not take it for one.
struct ClockStopped {};

// Ends every system-clock sleep in progress on this thread with ClockStopped. Called when the
// application's event loop is about to quit (connected on the first sleep) and at the end of a
// test run. Sleeps begun afterwards never end, so work that catches everything and sleeps again
// cannot spin.
void stopSleepers();

} // namespace vx
