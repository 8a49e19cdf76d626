/*
 * Awaits the tasks in vector order, holding back the first exception in that order until the last
 * task has finished.
 */
#include "base/await_all.h"

#include <exception>

namespace vx {

QCoro::Task<void> awaitAll(std::vector<QCoro::Task<void>> tasks)
{
    std::exception_ptr error;
    for (auto &task : tasks) {
        try {
            co_await std::move(task);
        } catch (...) {
            if (!error)
                error = std::current_exception();
        }
    }
    if (error)
        std::rethrow_exception(error);
}

} // namespace vx
