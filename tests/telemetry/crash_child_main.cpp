// A program that installs the crash log writer and then dies the way it is told:
//   vx_crash_child <records file> <version> segv|abort|throw|exit [app name]
#include "platform/crash_log/crash_log.h"

#include <QString>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace {

// A plain faulting store, not a sanitizer's report of one.
__attribute__((no_sanitize("address", "undefined"))) int crashBySegv()
{
    volatile int *nowhere = nullptr;
    *nowhere = 1;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4 && argc != 5)
        return 2;
    std::optional<QString> appName;
    if (argc == 5)
        appName = QString::fromLocal8Bit(argv[4]);
    if (!vx::installCrashLogWriter(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]), appName))
        return 3;
    const char *how = argv[3];
    if (std::strcmp(how, "segv") == 0)
        return crashBySegv();
    if (std::strcmp(how, "abort") == 0)
        std::abort();
    if (std::strcmp(how, "throw") == 0)
        throw std::runtime_error("nobody catches this");
    return 0;
}
