// Keeps the computer from going to sleep while whole-video preparation makes progress. The
// request object is made on first use and kept; a failed creation is tried again next time.
// Without a power service, set() answers false and the caller carries on.
// Thread contract: UI thread.
#pragma once

#include "platform/power_request/power_request.h"

#include <memory>

namespace vx {

class KeepAwake {
public:
    explicit KeepAwake(std::unique_ptr<PowerRequest> request);

    // Over the system's sleep inhibitor.
    static std::unique_ptr<KeepAwake> platform();

    // True when the request is now in the asked state. Asking for the current state calls nothing.
    bool set(bool on);
    bool active() const { return _active; }

private:
    std::unique_ptr<PowerRequest> _request;
    bool _created = false;
    bool _active = false;
};

} // namespace vx
