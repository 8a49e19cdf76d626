// The application's start, in order: launch file, error hooks, proxy hook, desktop window
// set-up (not awaited), and the root view, set once. Thread contract: UI thread only.
#pragma once

namespace vx {

class AppRoot;
class Engine;

// Returns the root view it put into the engine's slot.
AppRoot *startApplication(Engine &engine);

} // namespace vx
