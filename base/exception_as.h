// Looks inside a std::exception_ptr without a try/catch at every call site.
#pragma once

#include <exception>

namespace vx {

// The error `error` holds seen as an E (a derived type included), or null when it holds another
// type or nothing. The object belongs to `error`: the standard library here rethrows the very
// object an exception_ptr holds, so the pointer stays valid while `error` does.
template<typename E>
const E *exceptionAs(const std::exception_ptr &error) noexcept
{
    if (!error)
        return nullptr;
    try {
        std::rethrow_exception(error);
    } catch (const E &held) {
        return &held;
    } catch (...) {
        return nullptr;
    }
}

} // namespace vx
