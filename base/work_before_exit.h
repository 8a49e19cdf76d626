// Work that must end before the process does: a player core being destroyed on a worker thread.
// A program that ends meanwhile hands the leak check a core half torn down (or a thread half
// gone, which its tracer cannot read), and may unload the code that thread still runs.
// Thread contract: any thread.
#pragma once

#include <chrono>
#include <functional>

namespace vx {

// Runs `work` on a thread of its own, which the end of the program waits for.
void startWorkBeforeExit(std::function<void()> work);

// Blocks until every such thread has finished and is gone (joined), or `bound` has passed: true
// when none is left. A core that hangs must not hold the exit for ever, so the bound is the
// caller's.
bool awaitWorkBeforeExit(std::chrono::milliseconds bound);

// How many are still running.
int workBeforeExitCount();

} // namespace vx
