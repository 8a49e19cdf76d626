#include "base/work_before_exit.h"

#include <condition_variable>
#include <mutex>

namespace vx {

namespace {

struct Count {
    std::mutex mutex;
    std::condition_variable changed;
    int pieces = 0;
};

// Never destroyed: a worker that outlives an exit whose wait ran out still counts down here
// while the process's statics go.
Count &count()
{
    static auto *shared = new Count;
    return *shared;
}

} // namespace

WorkBeforeExit::WorkBeforeExit()
{
    std::lock_guard lock(count().mutex);
    ++count().pieces;
}

WorkBeforeExit::WorkBeforeExit(WorkBeforeExit &&other) noexcept : _counted(other._counted)
{
    other._counted = false;
}

WorkBeforeExit::~WorkBeforeExit()
{
    done();
}

void WorkBeforeExit::done()
{
    if (!_counted)
        return;
    _counted = false;
    Count &c = count();
    std::lock_guard lock(c.mutex);
    if (--c.pieces == 0)
        c.changed.notify_all();
}

bool awaitWorkBeforeExit(std::chrono::milliseconds bound)
{
    Count &c = count();
    std::unique_lock lock(c.mutex);
    return c.changed.wait_for(lock, bound, [&c] { return c.pieces == 0; });
}

int workBeforeExitCount()
{
    std::lock_guard lock(count().mutex);
    return count().pieces;
}

} // namespace vx
