// Our error types remember where they were thrown: the raw return addresses of the stack at
// construction, cheap to take and resolved to files and lines only when an error is reported.
// Thread contract: none; a traced error may be made on any thread.
#pragma once

#include <exception>
#include <vector>

namespace vx {

class TracedError {
public:
    TracedError() noexcept;
    TracedError(const TracedError &) = default;
    TracedError &operator=(const TracedError &) = default;
    virtual ~TracedError() = default;

    // Innermost first; the frames of the capture itself are left out.
    const std::vector<void *> &throwSite() const { return _throwSite; }

private:
    std::vector<void *> _throwSite;
};

// The throw site of `error` when it is one of ours; empty otherwise.
std::vector<void *> throwSiteOf(const std::exception_ptr &error);

} // namespace vx
