#include "base/traced_error.h"

#include <execinfo.h>

namespace vx {

namespace {

constexpr int kMaxFrames = 48;

} // namespace

TracedError::TracedError() noexcept
{
    void *frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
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
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const TracedError &traced) {
        return traced.throwSite();
    } catch (...) {}
    return {};
}

} // namespace vx
