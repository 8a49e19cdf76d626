#include "base/spawn.h"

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
        if (auto &reporter = currentReporter()) {
            reporter(error);
            return;
        }
        try {
            std::rethrow_exception(error);
        } catch (const std::exception &e) {
            qWarning("unhandled error in background work: %s", e.what());
        } catch (...) {
            qWarning("unhandled non-standard error in background work");
        }
    } catch (...) {
        // A reporter that fails has nowhere left to report to.
    }
}

} // namespace vx
