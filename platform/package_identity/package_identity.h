// Whether this installation runs with a package identity (an installation managed by the
// system's application store). This platform has no such identity: the answer is always
// "not packaged". Tests swap in their own answer.
// Thread contract: set at start or in tests; read from any thread afterwards.
#pragma once

#include <memory>

namespace vx {

class PackageIdentity {
public:
    virtual ~PackageIdentity() = default;
    // Any failure to ask counts as "not packaged".
    virtual bool isPackaged() const = 0;
};

// The answer of this platform: never packaged.
class UnpackagedIdentity final : public PackageIdentity {
public:
    bool isPackaged() const override { return false; }
};

// The process-wide layer (UnpackagedIdentity until something else is set).
std::shared_ptr<const PackageIdentity> packageIdentity();
// Replaces it; nothing restores the platform's own. Returns the previous one.
std::shared_ptr<const PackageIdentity> setPackageIdentity(std::shared_ptr<const PackageIdentity> identity);

} // namespace vx
