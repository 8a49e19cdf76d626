#include "platform/power_request/keep_awake.h"

#include <utility>

namespace vx {

KeepAwake::KeepAwake(std::unique_ptr<PowerRequest> request) : _request(std::move(request))
{}

std::unique_ptr<KeepAwake> KeepAwake::platform()
{
    return std::make_unique<KeepAwake>(offThreadRequest(sleepInhibitorRequest()));
}

bool KeepAwake::set(bool on)
{
    if (on == _active)
        return true;
    if (!_request)
        return false;
    try {
        if (!_created) {
            if (!_request->create())
                return false;
            _created = true;
        }
        const bool done = on ? _request->set() : _request->clear();
        if (done)
            _active = on;
        return done;
    } catch (...) {
        // A power service that misbehaves must not stop the work that asked to stay awake.
        return false;
    }
}

} // namespace vx
