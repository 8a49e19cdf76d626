#include "base/work_before_exit.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vx {

namespace {

struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
};

struct Workers {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    std::vector<Worker> threads;

    // The threads whose work is done, taken out to be joined outside the lock.
    std::vector<Worker> takeFinished()
    {
        std::vector<Worker> done;
        for (auto it = threads.begin(); it != threads.end();) {
            if (it->finished->load()) {
                done.push_back(std::move(*it));
                it = threads.erase(it);
            } else {
                ++it;
            }
        }
        return done;
    }
};

// Never destroyed: a thread that outlives an exit whose wait ran out still reports here while the
// process's statics go, and a thread never joined must not be destroyed joinable.
Workers &workers()
{
    static auto *shared = new Workers;
    return *shared;
}

void join(std::vector<Worker> done)
{
    for (Worker &worker : done)
        worker.thread.join();
}

} // namespace

void startWorkBeforeExit(std::function<void()> work)
{
    Workers &w = workers();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::vector<Worker> done;
    {
        std::lock_guard lock(w.mutex);
        ++w.running;
        done = w.takeFinished();
    }
    // Earlier workers that have finished are joined here, so they never pile up.
    join(std::move(done));
    std::thread thread;
    try {
        thread = std::thread([work = std::move(work), finished, &w]() mutable {
            work();
            // What the work held goes with it, before the thread counts as finished.
            work = nullptr;
            std::lock_guard lock(w.mutex);
            --w.running;
            finished->store(true);
            w.changed.notify_all();
        });
    } catch (...) {
        std::lock_guard lock(w.mutex);
        --w.running;
        throw;
    }
    std::lock_guard lock(w.mutex);
    w.threads.push_back({std::move(thread), std::move(finished)});
}

bool awaitWorkBeforeExit(std::chrono::milliseconds bound)
{
    Workers &w = workers();
    std::vector<Worker> done;
    bool none = false;
    {
        std::unique_lock lock(w.mutex);
        none = w.changed.wait_for(lock, bound, [&w] { return w.running == 0; });
        done = w.takeFinished();
    }
    // Joined: the leak check that may follow finds no thread halfway out.
    join(std::move(done));
    return none;
}

int workBeforeExitCount()
{
    std::lock_guard lock(workers().mutex);
    return workers().running;
}

} // namespace vx
