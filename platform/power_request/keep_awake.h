// Keeps the computer from going to sleep while whole-video preparation makes progress. The
// request object is made on first use and kept; a failed creation is tried again next time.
// Without a power service, set() answers false and the caller carries on.
// Thread contract: UI thread.
#pragma once

#include "platform/power_request/power_request.h"

#include <memory>
#include <utility>

namespace vx {

class KeepAwake {
public:
    explicit KeepAwake(std::unique_ptr<PowerRequest> request);

    // Over the system's sleep inhibitor, its calls made off the UI thread.
    static std::unique_ptr<KeepAwake> platform();

    // True when the request is now in the asked state. Asking for the current state calls nothing.
    bool set(bool on);
    bool active() const { return _active; }

private:
    std::unique_ptr<PowerRequest> _request;
    bool _created = false;
    bool _active = false;
};

// Keeps the display from blanking while a video plays: the screen saver's inhibitor on the
// session bus, made on first use like KeepAwake's.
class DisplayKeepAwake {
public:
    explicit DisplayKeepAwake(std::unique_ptr<PowerRequest> request = offThreadRequest(screenSaverRequest()))
        : _keep(std::move(request))
    {}

    bool set(bool on) { return _keep.set(on); }
    bool active() const { return _keep.active(); }

private:
    KeepAwake _keep;
};

} // namespace vx
