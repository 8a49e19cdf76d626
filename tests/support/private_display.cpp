#include "tests/support/private_display.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace vx::test {

namespace {

bool &requested()
{
    static bool flag = false;
    return flag;
}

// Long enough for a server starting on a loaded machine.
constexpr int kStartDeadlineMs = 60'000;

} // namespace

bool requestPrivateDisplay()
{
    requested() = true;
    return true;
}

bool privateDisplayRequested()
{
    return requested();
}

std::string startPrivateDisplay()
{
    int ready[2];
    if (pipe(ready) != 0)
        return std::string("pipe: ") + std::strerror(errno);
    // Only the server's end of the pipe crosses the exec.
    fcntl(ready[0], F_SETFD, FD_CLOEXEC);
    const pid_t parent = getpid();
    const std::string fd = std::to_string(ready[1]);
    const std::string screen
        = std::to_string(kPrivateDisplayWidth) + 'x' + std::to_string(kPrivateDisplayHeight) + "x24";
    const pid_t child = fork();
    if (child < 0)
        return std::string("fork: ") + std::strerror(errno);
    if (child == 0) {
        // The server ends with the test process, however that ends (a crash, a time-out's kill).
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(1);
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0)
            dup2(null, STDOUT_FILENO);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset",
               static_cast<char *>(nullptr));
        _exit(127);
    }
    close(ready[1]);
    // The server writes its display number once it takes connections.
    std::string number;
    pollfd waiting{ready[0], POLLIN, 0};
    while (number.empty() || number.back() != '\n') {
        const int polled = poll(&waiting, 1, kStartDeadlineMs);
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            break;
        char buffer[16];
        const ssize_t got = read(ready[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        number.append(buffer, size_t(got));
    }
    close(ready[0]);
    if (number.empty() || number.back() != '\n') {
        kill(child, SIGTERM);
        return "Xvfb did not start (is it installed?)";
    }
    number.pop_back();
    setenv("DISPLAY", (':' + number).c_str(), 1);
    return {};
}

} // namespace vx::test
