/*
 * Records the raw call stack while an error is being built and reads it back through an
 * exception_ptr.
 */
#include "base/traced_error.h"

#include "base/exception_as.h"

#include <execinfo.h>

namespace vx {

namespace {

constexpr int kMaxFrames = 48;

} // namespace

TracedError::TracedError() noexcept
{
    void *frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    // The constructor is noexcept, so a failed allocation costs the trace, not the process.
    try {
        // Frame 0 is this constructor.
        if (count > 1)
            _throwSite.assign(frames + 1, frames + count);
    } catch (...) {
        _throwSite.clear();
    }
}

std::vector<void *> throwSiteOf(const std::exception_ptr &error)
{
    if (const auto *traced = exceptionAs<TracedError>(error))
        return traced->throwSite();
    return {};
}

} // namespace vx
