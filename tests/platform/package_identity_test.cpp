#include "platform/package_identity/package_identity.h"

#include <gtest/gtest.h>

using namespace vx;

namespace {

class Packaged final : public PackageIdentity {
public:
    bool isPackaged() const override { return true; }
};

} // namespace

TEST(PackageIdentity, ThisPlatformIsNeverPackagedUntilToldOtherwise)
{
    EXPECT_FALSE(packageIdentity()->isPackaged());
    auto platform = setPackageIdentity(std::make_shared<Packaged>());
    EXPECT_TRUE(packageIdentity()->isPackaged());
    // Clearing the layer falls back to the platform's answer, not to nothing.
    setPackageIdentity(nullptr);
    ASSERT_NE(packageIdentity(), nullptr);
    EXPECT_FALSE(packageIdentity()->isPackaged());
    setPackageIdentity(platform);
}
