// Test main: a Qt application exists for every test; numbers parse in the C locale.
#include "base/app_identity.h"
#include "base/clock.h"
#include "base/clock_stop.h"
#include "base/work_before_exit.h"
#include "tests/support/private_display.h"
#include "tests/support/private_home.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

bool listsTests(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
            return true;
    }
    return false;
}

// Outside CI a missing tool skips the tests that need it.
class SkipEverything final : public ::testing::Environment {
public:
    explicit SkipEverything(std::string reason) : _reason(std::move(reason)) {}
    void SetUp() override { GTEST_SKIP() << "no display of its own: " << _reason; }

private:
    std::string _reason;
};

} // namespace

int main(int argc, char **argv)
{
    // Tests that paint real windows (executables named *_gui) carry the "display" label and run
    // under xvfb; every other test stays off any display unless VX_TEST_DISPLAY asks for one.
    const bool displayTest = argc > 0 && QByteArray(argv[0]).endsWith("_gui");
    if (!displayTest && qEnvironmentVariableIsEmpty("VX_TEST_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Tests that read back the screen get one of their own (not while ctest only lists them).
    std::string noPrivateDisplay;
    if (vx::test::privateDisplayRequested() && !listsTests(argc, argv)) {
        noPrivateDisplay = vx::test::startPrivateDisplay();
        if (!noPrivateDisplay.empty() && qEnvironmentVariable("CI") == QLatin1String("true")) {
            std::fprintf(stderr, "no display of its own: %s\n", noPrivateDisplay.c_str());
            return 1;
        }
        // Its tests are skipped; the application still needs a platform to start on.
        if (!noPrivateDisplay.empty())
            qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // A private runtime folder: sockets and locks of one test never meet another's or the user's.
    QTemporaryDir runtimeDir;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && runtimeDir.isValid()) {
        QFile::setPermissions(runtimeDir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toLocal8Bit());
    }
    // A private home: settings, data and caches of a test never meet the user's real ones.
    vx::test::PrivateHome home;
    vx::applyApplicationIdentity();
    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    ::testing::InitGoogleMock(&argc, argv);
    if (!noPrivateDisplay.empty())
        ::testing::AddGlobalTestEnvironment(new SkipEverything(noPrivateDisplay));
    const int result = RUN_ALL_TESTS();
    // Qt's own helper threads (network status over D-Bus) can still be handling events while
    // the application object is torn down, which now and then crashes a process whose tests
    // all passed. The verdict is in; leave without the teardown.
    runtimeDir.remove();
    home.remove();
    // A player let go in the last test may still be destroying its core on a worker: the leak
    // check must not see it half torn down, and a core that hangs is a fault of its own.
    if (!vx::awaitWorkBeforeExit(std::chrono::seconds(60)))
        std::fprintf(stderr, "a player core was still being destroyed at exit\n");
    std::fflush(stdout);
    std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
    // Work still sleeping on the clock ends now and releases what it holds, so what the leak
    // check reports is a real leak and not a timer nobody will fire.
    vx::stopSleepers();
    __lsan_do_leak_check();
#endif
    std::_Exit(result);
}
