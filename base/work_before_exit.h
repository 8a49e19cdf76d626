// Work that must end before the process does: a player core being destroyed on a worker thread.
// A program that ends meanwhile hands the leak check a core half torn down, and may unload the
// code that thread still runs.
// Thread contract: any thread.
#pragma once

#include <chrono>

namespace vx {

// Counts one piece of such work for as long as it lives. Move-only.
class WorkBeforeExit {
public:
    WorkBeforeExit();
    ~WorkBeforeExit();
    WorkBeforeExit(WorkBeforeExit &&other) noexcept;
    WorkBeforeExit(const WorkBeforeExit &) = delete;
    WorkBeforeExit &operator=(const WorkBeforeExit &) = delete;
    WorkBeforeExit &operator=(WorkBeforeExit &&) = delete;

    // Ends the count early (the work is done but its thread has yet to return). Once only.
    void done();

private:
    bool _counted = true;
};

// Blocks until no such work is left or `bound` has passed: true when none is left. A core that
// hangs must not hold the exit for ever, so the bound is the caller's.
bool awaitWorkBeforeExit(std::chrono::milliseconds bound);

// How many pieces are counted now.
int workBeforeExitCount();

} // namespace vx
