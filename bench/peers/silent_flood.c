// Local connections that connect and never send a byte, against a server with a connection cap,
// and honest clients asking its health check beside them: how long the honest wait for an answer.
//   silent_flood PORT HEALTH_PATH burst COUNT
//     COUNT silent connections one after another, then one honest request, then one from a client
//     that pauses 200 ms between its connect and its request (a loaded machine's scheduler).
//   silent_flood PORT HEALTH_PATH held COUNT SECONDS [reopen]
//     COUNT silent connections asked for at once and held SECONDS (with "reopen", each the server closes is made again
//     at once), and meanwhile an honest request every 200 ms, every fifth one from a pausing client.
// The silent connections come from 127.0.0.2 to 127.0.0.9 in turn, so that thousands of them
// leave the loopback's ephemeral ports to the honest. Prints one JSON object.
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "loopback_client.h"

static int gPort;
static const char *gHealth;

// A connection from one of the eight addresses; with `nonBlocking` it is not waited for, and the
// kernel sends its SYN again (a second later, then longer) whenever the listener's queue is full.
static int silentConnection(int index, int nonBlocking)
{
    int fd = socket(AF_INET, SOCK_STREAM | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    struct sockaddr_in from = {.sin_family = AF_INET};
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + (uint32_t)(index % 8));
    struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(gPort)};
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, (struct sockaddr *)&from, sizeof from) != 0
        || (connect(fd, (struct sockaddr *)&to, sizeof to) != 0 && !(nonBlocking && errno == EINPROGRESS))) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

static int closedByServer(int fd)
{
    struct pollfd p = {.fd = fd, .events = POLLRDHUP};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP));
}

// One health request on its own connection, after `pauseMs` between connect and request, read to
// the server's close (10 s at most). Milliseconds from the connect to the whole answer; -1 when
// there was none (refused, reset, or closed first).
static double honest(int pauseMs)
{
    const double start = nowMs();
    int fd = connectTo(gPort);
    if (fd < 0)
        return -1;
    if (pauseMs > 0)
        usleep((useconds_t)pauseMs * 1000);
    char request[512];
    const int length
        = snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", gHealth);
    double took = -1;
    if (send(fd, request, (size_t)length, MSG_NOSIGNAL) != length) {
        close(fd);
        return -1;
    }
    char reply[4096];
    size_t used = 0;
    for (;;) {
        struct pollfd p = {.fd = fd, .events = POLLIN};
        const int left = (int)(10000 - (nowMs() - start));
        if (left <= 0 || poll(&p, 1, left) <= 0)
            break;
        const ssize_t n = read(fd, reply + used, sizeof reply - 1 - used);
        if (n <= 0) {
            reply[used] = '\0';
            if (n == 0 && strncmp(reply, "HTTP/1.1 2", 10) == 0)
                took = nowMs() - start;
            break;
        }
        used += (size_t)n;
        if (used == sizeof reply - 1)
            used = 0;
    }
    close(fd);
    return took;
}

static int compareDoubles(const void *a, const void *b)
{
    const double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

struct Held {
    int *fds;
    int count;
    int reopen;
    volatile int stop;
    long reopened;
};

// Makes again every silent connection the server closed, until told to stop.
static void *keepHeld(void *arg)
{
    struct Held *held = arg;
    struct pollfd *polls = calloc((size_t)held->count, sizeof *polls);
    while (!held->stop) {
        for (int i = 0; i < held->count; ++i)
            polls[i] = (struct pollfd){.fd = held->fds[i], .events = POLLRDHUP};
        if (poll(polls, (nfds_t)held->count, 100) <= 0)
            continue;
        for (int i = 0; i < held->count && !held->stop; ++i) {
            if (!(polls[i].revents & (POLLERR | POLLHUP | POLLRDHUP)))
                continue;
            close(held->fds[i]);
            held->fds[i] = silentConnection(i, 1);
            ++held->reopened;
        }
    }
    free(polls);
    return NULL;
}

static int openSilent(int *fds, int count, int nonBlocking)
{
    for (int i = 0; i < count; ++i) {
        fds[i] = silentConnection(i, nonBlocking);
        if (fds[i] < 0) {
            fprintf(stderr, "cannot connect silent connection %d: %s\n", i, strerror(errno));
            return -1;
        }
    }
    return 0;
}

static int closeSilent(int *fds, int count)
{
    int closed = 0;
    for (int i = 0; i < count; ++i) {
        if (fds[i] < 0)
            continue;
        closed += closedByServer(fds[i]);
        close(fds[i]);
    }
    return closed;
}

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: silent_flood PORT HEALTH_PATH burst COUNT | held COUNT SECONDS [reopen]\n");
        return 2;
    }
    gPort = atoi(argv[1]);
    gHealth = argv[2];
    const int count = atoi(argv[4]);
    int *fds = calloc((size_t)count, sizeof *fds);
    const double start = nowMs();
    // A burst is made one connection after another, each in the listener's queue before the next;
    // held connections are all asked for at once.
    if (openSilent(fds, count, strcmp(argv[3], "held") == 0) != 0)
        return 1;
    const double openMs = nowMs() - start;

    if (strcmp(argv[3], "burst") == 0) {
        const double honestMs = honest(0);
        const double slowMs = honest(200);
        const int closed = closeSilent(fds, count);
        printf("{\"mode\":\"burst\",\"silent\":%d,\"openSeconds\":%.2f,\"honestMs\":%.1f,"
               "\"pausingHonestMs\":%.1f,\"closedByServer\":%d}\n",
               count, openMs / 1000, honestMs, slowMs, closed);
        return 0;
    }

    const int seconds = argc > 5 ? atoi(argv[5]) : 40;
    struct Held held = {.fds = fds, .count = count, .reopen = argc > 6 && strcmp(argv[6], "reopen") == 0};
    pthread_t keeper;
    if (held.reopen)
        pthread_create(&keeper, NULL, keepHeld, &held);
    const int most = seconds * 5 + 1;
    double *took = calloc((size_t)most, sizeof *took);
    int probes = 0, refused = 0, pausing = 0, pausingRefused = 0;
    double slowestPausing = 0;
    const double holdStart = nowMs();
    for (int i = 0; i < most && nowMs() - holdStart < seconds * 1000.0; ++i) {
        const double round = nowMs();
        const int pause = i % 5 == 4 ? 200 : 0;
        const double ms = honest(pause);
        if (pause) {
            ++pausing;
            if (ms < 0)
                ++pausingRefused;
            else if (ms > slowestPausing)
                slowestPausing = ms;
        } else if (ms < 0) {
            ++refused;
        } else {
            took[probes++] = ms;
        }
        const double left = 200 - (nowMs() - round);
        if (left > 0)
            usleep((useconds_t)(left * 1000));
    }
    held.stop = 1;
    if (held.reopen)
        pthread_join(keeper, NULL);
    qsort(took, (size_t)probes, sizeof *took, compareDoubles);
    const int closed = closeSilent(fds, count);
    printf("{\"mode\":\"held\",\"silent\":%d,\"seconds\":%d,\"reopen\":%s,\"openSeconds\":%.2f,\"probes\":%d,"
           "\"refused\":%d,\"medianMs\":%.1f,\"p99Ms\":%.1f,\"slowestMs\":%.1f,\"pausingProbes\":%d,"
           "\"pausingRefused\":%d,\"slowestPausingMs\":%.1f,\"reopened\":%ld,\"closedByServerAtEnd\":%d}\n",
           count, seconds, held.reopen ? "true" : "false", openMs / 1000, probes + refused, refused,
           probes ? took[probes / 2] : -1, probes ? took[probes * 99 / 100] : -1, probes ? took[probes - 1] : -1,
           pausing, pausingRefused, slowestPausing, held.reopened, closed);
    return 0;
}
