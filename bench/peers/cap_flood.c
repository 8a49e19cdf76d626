// Many local connections that each pipeline requests and never read the answers, opened one after
// another against a server with a connection cap, while honest probes ask the server's health
// check on connections of their own, each started beside the flood. How many probes the server
// refused (no answer: refused, reset or closed first) and how long the slowest answered one took.
//   cap_flood PORT HEALTH_PATH CONNECTIONS KIB PROBES
// Prints one JSON object.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "loopback_client.h"

static const char kRequest[] = "GET / HTTP/1.1\r\n\r\n";

static int gPort;
static const char *gHealth;

struct Probe {
    pthread_t thread;
    double took; // ms to the whole answer; -1 when there was none
};

// One health request on its own connection, read to the server's close (10 s at most).
static void *probe(void *arg)
{
    struct Probe *result = arg;
    result->took = -1;
    const double start = nowMs();
    int fd = connectTo(gPort);
    if (fd < 0)
        return NULL;
    char request[512];
    const int length
        = snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", gHealth);
    if (write(fd, request, (size_t)length) != length) {
        close(fd);
        return NULL;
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
                result->took = nowMs() - start;
            break;
        }
        used += (size_t)n;
        if (used == sizeof reply - 1)
            used = 0;
    }
    close(fd);
    return NULL;
}

int main(int argc, char **argv)
{
    if (argc < 6) {
        fprintf(stderr, "usage: cap_flood PORT HEALTH_PATH CONNECTIONS KIB PROBES\n");
        return 2;
    }
    gPort = atoi(argv[1]);
    gHealth = argv[2];
    const int count = atoi(argv[3]);
    const size_t size = (size_t)atoi(argv[4]) * 1024 / (sizeof kRequest - 1) * (sizeof kRequest - 1);
    const int probes = atoi(argv[5]);
    char *block = malloc(size);
    for (size_t at = 0; at < size; at += sizeof kRequest - 1)
        memcpy(block + at, kRequest, sizeof kRequest - 1);

    int *fds = calloc((size_t)count, sizeof *fds);
    struct Probe *results = calloc((size_t)probes, sizeof *results);
    int started = 0;
    long long sent = 0;
    const double start = nowMs();
    for (int i = 0; i < count; ++i) {
        fds[i] = connectTo(gPort);
        if (fds[i] < 0) {
            fprintf(stderr, "cannot connect\n");
            return 1;
        }
        fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) | O_NONBLOCK);
        // As much of the pipeline as the kernel takes at once; the answers are never read.
        for (size_t at = 0; at < size;) {
            const ssize_t n = send(fds[i], block + at, size - at, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            at += (size_t)n;
            sent += n;
        }
        // The probes start spread over the flood, each beside the connections that follow it.
        if (started < probes && i >= (long long)started * count / probes) {
            pthread_create(&results[started].thread, NULL, probe, &results[started]);
            ++started;
        }
    }
    const double floodMs = nowMs() - start;
    int refused = 0;
    double slowest = 0;
    for (int i = 0; i < started; ++i) {
        pthread_join(results[i].thread, NULL);
        if (results[i].took < 0)
            ++refused;
        else if (results[i].took > slowest)
            slowest = results[i].took;
    }
    int closedByServer = 0;
    for (int i = 0; i < count; ++i) {
        struct pollfd p = {.fd = fds[i], .events = POLLRDHUP};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP)))
            ++closedByServer;
        close(fds[i]);
    }
    printf("{\"connections\":%d,\"pipelinedKiB\":%zu,\"sentMiB\":%.1f,\"floodSeconds\":%.2f,"
           "\"closedByServer\":%d,\"probes\":%d,\"probesRefused\":%d,\"slowestProbeMs\":%.1f}\n",
           count, size / 1024, sent / 1048576.0, floodMs / 1000, closedByServer, started, refused, slowest);
    free(block);
    free(fds);
    free(results);
    return 0;
}
