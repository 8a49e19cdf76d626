// Runs asynchronous jobs one at a time in call order, whatever the outcome of earlier jobs.
// Thread contract: one thread with a Qt event loop (the UI thread).
#pragma once

#include "base/completer.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <type_traits>
#include <utility>

namespace vx {

class SerialChain {
public:
    SerialChain() { _tail.complete(); }

    // Queues `job` (a callable returning QCoro::Task<T>) behind every job queued before it and
    // returns the job's own outcome. A failing job does not break the chain. The chain object
    // may be destroyed while jobs are queued: they still run in order.
    template<typename F>
    auto run(F job) -> std::invoke_result_t<F>
    {
        Completer<void> mine;
        auto previous = std::exchange(_tail, mine);
        return runAfter(previous.future(), mine, std::move(job));
    }

    // True when no job is queued or running.
    bool isIdle() const { return _tail.isCompleted(); }

private:
    template<typename F>
    static auto runAfter(CompleterFuture<void> previous, Completer<void> mine, F job) -> std::invoke_result_t<F>
    {
        // Releases the next job on every way out, a thrown job and a dropped frame included.
        struct Release {
            Completer<void> done;
            ~Release() { done.complete(); }
        } release{mine};
        co_await previous;
        co_return co_await job();
    }

    Completer<void> _tail;
};

} // namespace vx
