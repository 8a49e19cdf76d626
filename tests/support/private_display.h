// A display of the test process's own, for tests that read back what reaches the screen: an Xvfb
// large enough for the test's windows, which no window of a test running beside it can cover.
// A test file asks for one with VX_TEST_PRIVATE_DISPLAY(); the test main starts it before the Qt
// application exists, and the server ends with the process.
#pragma once

#include <string>

namespace vx::test {

// The size of the private display's screen.
inline constexpr int kPrivateDisplayWidth = 1920;
inline constexpr int kPrivateDisplayHeight = 1080;

// Records that this process's tests need a display of their own. It runs before main (see
// VX_TEST_PRIVATE_DISPLAY), and returns true so that it can initialise a constant.
bool requestPrivateDisplay();
bool privateDisplayRequested();

// Starts an Xvfb on a display number it picks itself and points DISPLAY at it. Empty when it
// started, else why it did not.
std::string startPrivateDisplay();

} // namespace vx::test

#define VX_TEST_PRIVATE_DISPLAY()                                                                                      \
    namespace {                                                                                                        \
    [[maybe_unused]] const bool vxPrivateDisplayRequested = ::vx::test::requestPrivateDisplay();                       \
    }
