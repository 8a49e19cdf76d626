// The application's composition root: what the entry point in data/libapp.so runs once the
// engine is up. Thread contract: UI thread.
#pragma once

namespace vx {

class Engine;

// Puts the root view into the engine's slot and wires the application's channel handlers.
// Returns 0 on success (the entry point's contract).
int startApp(Engine *engine);

} // namespace vx
