// A player that pauses inside a whole answer: asks for PATH, takes TAKE bytes of the body, stops
// reading for PAUSE seconds, then reads on at full speed (or, with RATE, at RATE bytes a second)
// until the body is whole, the server ends the connection, nothing comes for 30 s, or SECONDS
// have passed. With TAKE 0 it reads nothing at all, not even the head, before its pause ends: a
// peer that never reads. With PEER_BEFORE (paths apart by spaces) it first reads each of those
// whole on the same kept-alive connection.
//   paused_reader PORT PATH TAKE PAUSE [RATE [SECONDS]]
// Prints one JSON object: the announced length, the body bytes received, how it ended, and whether
// the server had closed the connection by then.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "loopback_client.h"

static double nowS(void) { return nowMs() / 1000.0; }

// Asks PATH on the connection and reads its answer whole; 0 when it came whole.
static int readWhole(int fd, const char *path)
{
    char request[2048];
    const int length = snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", path);
    if (write(fd, request, (size_t)length) != length)
        return 1;
    char head[16385];
    size_t used = 0;
    char *end = NULL;
    // One byte at a time up to the head's end, so that nothing of the body is taken with it.
    while (!end) {
        if (used == sizeof head - 1 || read(fd, head + used, 1) != 1)
            return 1;
        head[++used] = '\0';
        end = used >= 4 && memcmp(head + used - 4, "\r\n\r\n", 4) == 0 ? head + used : NULL;
    }
    const char *field = strcasestr(head, "\r\ncontent-length:");
    long long left = field ? atoll(field + 17) : 0;
    static char body[1 << 16];
    while (left > 0) {
        const ssize_t n = read(fd, body, left < (long long)sizeof body ? (size_t)left : sizeof body);
        if (n <= 0)
            return 1;
        left -= n;
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: paused_reader PORT PATH TAKE PAUSE [RATE [SECONDS]]\n");
        return 2;
    }
    const int port = atoi(argv[1]);
    const char *path = argv[2];
    const long long take = atoll(argv[3]);
    const double pause = atof(argv[4]);
    const double rate = argc > 5 ? atof(argv[5]) : 0;
    const double limit = argc > 6 ? atof(argv[6]) : 1e9;

    const int fd = connectTo(port);
    if (fd < 0) {
        fprintf(stderr, "cannot connect\n");
        return 1;
    }
    const char *before = getenv("PEER_BEFORE");
    if (before && *before) {
        char paths[16384];
        snprintf(paths, sizeof paths, "%s", before);
        for (char *next = strtok(paths, " "); next; next = strtok(NULL, " ")) {
            if (readWhole(fd, next) != 0) {
                fprintf(stderr, "an answer before did not come whole\n");
                return 1;
            }
        }
    }
    char request[2048];
    const int length = snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", path);
    if (write(fd, request, (size_t)length) != length)
        return 1;

    static char buffer[1 << 16];
    char head[16385];
    size_t headUsed = 0;
    long long announced = -1;
    long long body = 0;
    int paused = 0;
    const char *ended = "idle 30 s";
    const double start = nowS();
    double readingSince = start;
    long long readSinceResume = 0;
    if (take == 0) {
        paused = 1;
        struct timespec t = {.tv_sec = (time_t)pause, .tv_nsec = (long)((pause - (time_t)pause) * 1e9)};
        nanosleep(&t, NULL);
        readingSince = nowS();
    }
    for (;;) {
        if (announced >= 0 && body >= announced) {
            ended = "whole";
            break;
        }
        if (nowS() - start >= limit) {
            ended = "still open";
            break;
        }
        if (!paused && announced >= 0 && body >= take) {
            paused = 1;
            struct timespec t = {.tv_sec = (time_t)pause, .tv_nsec = (long)((pause - (time_t)pause) * 1e9)};
            nanosleep(&t, NULL);
            readingSince = nowS();
            readSinceResume = 0;
        }
        size_t want = sizeof buffer;
        if (paused && rate > 0) {
            // Ahead of the rate: wait until it catches up.
            const double allowed = (nowS() - readingSince) * rate - (double)readSinceResume;
            if (allowed < 1) {
                usleep(10000);
                continue;
            }
            if ((double)want > allowed)
                want = (size_t)allowed;
        }
        if (!paused && announced >= 0 && (long long)want > take - body)
            want = (size_t)(take - body);
        struct pollfd p = {.fd = fd, .events = POLLIN};
        if (poll(&p, 1, 30000) <= 0)
            break;
        const ssize_t n = read(fd, buffer, want);
        if (n < 0) {
            ended = "reset";
            break;
        }
        if (n == 0) {
            ended = "closed";
            break;
        }
        if (announced < 0) {
            const size_t copy = headUsed + (size_t)n > sizeof head - 1 ? sizeof head - 1 - headUsed : (size_t)n;
            memcpy(head + headUsed, buffer, copy);
            headUsed += copy;
            head[headUsed] = '\0';
            char *end = memmem(head, headUsed, "\r\n\r\n", 4);
            if (!end) {
                if (headUsed == sizeof head - 1)
                    return 1;
                continue;
            }
            const char *field = strcasestr(head, "\r\ncontent-length:");
            announced = field && field < end ? atoll(field + 17) : 0;
            body = (long long)(headUsed - (size_t)(end + 4 - head)) + (long long)(n - (ssize_t)copy);
        } else {
            body += n;
        }
        if (paused)
            readSinceResume += n;
    }
    // Whether the server has ended the connection behind bytes the kernel still holds for us: a
    // server that cut the reader off is seen here long before a slow reader reaches the end.
    struct pollfd p = {.fd = fd, .events = POLLRDHUP};
    const int serverClosed = poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
    printf("{\"announced\":%lld,\"bodyBytes\":%lld,\"ended\":\"%s\",\"serverClosed\":%s,\"seconds\":%.1f}\n",
           announced, body, ended, serverClosed ? "true" : "false", nowS() - start);
    close(fd);
    return 0;
}
