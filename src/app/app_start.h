// The application's start, in order: launch file, error hooks, proxy hook, desktop window
// set-up (not awaited), and the root view, set once. Thread contract: UI thread only.
#pragma once

#include <chrono>

namespace vx {

// How long the application's exit waits for player cores still being destroyed.
inline constexpr std::chrono::milliseconds kPlayerCoresExitWait{5000};

class AppRoot;
class Engine;

// Puts the root view into the engine's slot; boot then runs on the event loop. Returns 0 on
// success (the entry point's contract).
int startApp(Engine *engine);

// The root view startApp put into the slot, while it exists.
AppRoot *startedRoot();

} // namespace vx
