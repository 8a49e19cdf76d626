/*
 * Keeps the process's one identity in a function-local shared pointer that is read and replaced
 * atomically, so a reader's copy stays alive after a swap.
 */
#include "platform/package_identity/package_identity.h"

#include <atomic>
#include <utility>

namespace vx {

namespace {

std::shared_ptr<const PackageIdentity> &current()
{
    static std::shared_ptr<const PackageIdentity> identity = std::make_shared<UnpackagedIdentity>();
    return identity;
}

} // namespace

std::shared_ptr<const PackageIdentity> packageIdentity()
{
    return std::atomic_load(&current());
}

std::shared_ptr<const PackageIdentity> setPackageIdentity(std::shared_ptr<const PackageIdentity> identity)
{
    // Null installs a fresh platform answer, so packageIdentity() never returns null.
    if (!identity)
        identity = std::make_shared<UnpackagedIdentity>();
    return std::atomic_exchange(&current(), std::move(identity));
}

} // namespace vx
