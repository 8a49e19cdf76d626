// A loopback client that pipelines small requests and never reads the answers, against a server
// whose process it watches: how much memory the server takes for it, and whether the server still
// answers a second client promptly meanwhile. Bounded in bytes and in time.
//   pipeline_flood PORT HEALTH_PATH PID MIB [SECONDS]
// A connection the server closes is replaced, up to MIB in all. Prints one JSON object: bytes
// sent, connections used and closed by the server, the server's RSS before, at its highest while
// sampled and after the last connection closed, and the health probes' count and slowest answer.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "loopback_client.h"

static const char kRequest[] = "GET / HTTP/1.1\r\n\r\n"; // 18 bytes

static long rssKiB(int pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE *file = fopen(path, "r");
    if (!file)
        return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, file)) {
        if (sscanf(line, "VmRSS: %ld", &kib) == 1)
            break;
    }
    fclose(file);
    return kib;
}

// One health request on its own connection; the milliseconds to its whole answer, or -1 when none
// came within 10 s.
static double probe(int port, const char *path)
{
    const double start = nowMs();
    int fd = connectTo(port);
    if (fd < 0)
        return -1;
    char request[512];
    int length = snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", path);
    if (write(fd, request, (size_t)length) != length) {
        close(fd);
        return -1;
    }
    char buffer[1024];
    double took = -1;
    for (;;) {
        struct pollfd p = {.fd = fd, .events = POLLIN};
        const int left = (int)(10000 - (nowMs() - start));
        if (left <= 0 || poll(&p, 1, left) <= 0)
            break;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            took = nowMs() - start;
            break;
        }
    }
    close(fd);
    return took;
}

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: pipeline_flood PORT HEALTH_PATH PID MIB [SECONDS]\n");
        return 2;
    }
    const int port = atoi(argv[1]);
    const char *health = argv[2];
    const int pid = atoi(argv[3]);
    const long long total = atoll(argv[4]) * 1024 * 1024;
    const double limitMs = (argc > 5 ? atof(argv[5]) : 60) * 1000;

    // A block of whole requests, sent again and again.
    enum { kCount = 58254 };
    const size_t size = kCount * (sizeof kRequest - 1);
    char *block = malloc(size);
    for (int i = 0; i < kCount; ++i)
        memcpy(block + i * (sizeof kRequest - 1), kRequest, sizeof kRequest - 1);

    const long before = rssKiB(pid);
    long peak = before;
    int fd = -1;
    const double start = nowMs();
    double lastProbe = start;
    double lastProgress = start;
    double slowest = 0;
    int probes = 0;
    int unanswered = 0;
    int slowProbes = 0;
    int connections = 0;
    int closedByServer = 0;
    long long sent = 0;
    // Until everything is sent, nothing could be sent for 20 s, or time is up. A connection the
    // server closes is replaced by a new one that goes on where it stopped.
    while (sent < total && nowMs() - start < limitMs && nowMs() - lastProgress < 20000) {
        if (fd < 0) {
            fd = connectTo(port);
            if (fd < 0) {
                fprintf(stderr, "cannot connect\n");
                return 1;
            }
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            ++connections;
        }
        struct pollfd p = {.fd = fd, .events = POLLOUT};
        int closed = 0;
        if (poll(&p, 1, 50) > 0) {
            if (p.revents & (POLLERR | POLLHUP)) {
                closed = 1;
            } else {
                const size_t offset = (size_t)(sent % (long long)size);
                long long want = total - sent;
                if (want > (long long)(size - offset))
                    want = (long long)(size - offset);
                ssize_t n = send(fd, block + offset, (size_t)want, MSG_NOSIGNAL);
                if (n > 0) {
                    sent += n;
                    lastProgress = nowMs();
                } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    closed = 1;
                }
            }
        }
        if (closed) {
            ++closedByServer;
            close(fd);
            fd = -1;
            // What the server had not read of the last request is lost; start on a whole one.
            sent -= sent % (long long)(sizeof kRequest - 1);
        }
        const long rss = rssKiB(pid);
        if (rss > peak)
            peak = rss;
        if (nowMs() - lastProbe >= 250) {
            lastProbe = nowMs();
            const double took = probe(port, health);
            ++probes;
            if (took < 0)
                ++unanswered;
            else if (took > slowest)
                slowest = took;
            if (took < 0 || took > 1000)
                ++slowProbes;
        }
    }
    const double floodMs = nowMs() - start;
    // The last connection stays open a little longer: a server that cuts off a peer that stopped
    // reading does so now, if it did not already.
    int lastClosed = fd < 0;
    for (double waitStart = nowMs(); !lastClosed && nowMs() - waitStart < 10000;) {
        struct pollfd p = {.fd = fd, .events = POLLOUT};
        if (poll(&p, 1, 100) > 0 && (p.revents & (POLLERR | POLLHUP)))
            lastClosed = 1;
        const long rss = rssKiB(pid);
        if (rss > peak)
            peak = rss;
    }
    if (fd >= 0) {
        closedByServer += lastClosed;
        close(fd);
    }
    sleep(3);
    const long after = rssKiB(pid);
    const double afterProbe = probe(port, health);
    printf("{\"sentMiB\":%.1f,\"floodSeconds\":%.1f,\"connections\":%d,\"closedByServer\":%d,"
           "\"rssBeforeMiB\":%.1f,\"rssPeakMiB\":%.1f,\"rssAfterCloseMiB\":%.1f,\"probes\":%d,"
           "\"probesUnanswered\":%d,\"probesOver1s\":%d,\"slowestProbeMs\":%.1f,\"probeAfterMs\":%.1f}\n",
           sent / 1048576.0, floodMs / 1000, connections, closedByServer, before / 1024.0, peak / 1024.0,
           after / 1024.0, probes, unanswered, slowProbes, slowest, afterProbe);
    free(block);
    return 0;
}
