#include "base/spawn.h"

#include "base/clock_stop.h"
#include "base/exception_as.h"

#include <QDebug>

#include <stdexcept>

namespace vx {

namespace {

SpawnErrorReporter &currentReporter()
{
    static SpawnErrorReporter reporter;
    return reporter;
}

} // namespace

SpawnErrorReporter setSpawnErrorReporter(SpawnErrorReporter reporter)
{
    return std::exchange(currentReporter(), std::move(reporter));
}

void reportSpawnError(std::exception_ptr error) noexcept
{
    try {
        std::rethrow_exception(error);
    } catch (const ClockStopped &) {
        // The event loop ended while the work waited: nothing failed.
        return;
    } catch (...) {
    }
    try {
        if (auto &reporter = currentReporter()) {
            reporter(error);
            return;
        }
        if (const auto *e = exceptionAs<std::exception>(error))
            qWarning("unhandled error in background work: %s", e->what());
        else
            qWarning("unhandled non-standard error in background work");
    } catch (...) {
        // A reporter that fails has nowhere left to report to.
    }
}

} // namespace vx
