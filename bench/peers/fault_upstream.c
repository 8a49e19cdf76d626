// Upstreams that misbehave before their head, for the gateway's upstream benchmark. Each listens
// on ADDRESS:PORT (IPv4) and prints {"ready": true} once it does, then one line per request
// ({"request": MODE, "path": …}).
//   fault_upstream serve ADDRESS PORT FILE      answers every GET with FILE (one byte range)
//   fault_upstream slow ADDRESS PORT FILE SECS  the same, SECS seconds after the request came
//   fault_upstream mute ADDRESS PORT            takes the request and never answers
//   fault_upstream drip ADDRESS PORT            sends a head one byte every 2 s
//   fault_upstream fail ADDRESS PORT MS [STATUS] MS milliseconds after the request came, answers
//                                               STATUS, or without one resets the connection
//   fault_upstream blackhole ADDRESS PORT COUNT COUNT addresses from ADDRESS on whose accept
//                                               queues are full: every connect's SYN is dropped
// A GET of a path ending in ".m3u8" is answered at once in every mode but blackhole, with a VOD
// playlist of 100 segments "seg0.ts" to "seg99.ts", 10 s each, which then meet the mode; it prints
// no request line.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

static struct sockaddr_in addressOf(const char *text, int port, unsigned offset)
{
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
    inet_pton(AF_INET, text, &address.sin_addr);
    address.sin_addr.s_addr = htonl(ntohl(address.sin_addr.s_addr) + offset);
    return address;
}

static int listenAt(struct sockaddr_in address, int backlog)
{
    int server = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (server < 0 || bind(server, (struct sockaddr *)&address, sizeof address) != 0 || listen(server, backlog) != 0)
        return -1;
    return server;
}

// Reads one request head; its text stays in `head`. False when the client went away first.
static int readHead(int client, char *head, size_t size)
{
    size_t used = 0;
    while (used + 1 < size) {
        ssize_t n = read(client, head + used, size - 1 - used);
        if (n <= 0)
            return 0;
        used += (size_t)n;
        head[used] = 0;
        if (strstr(head, "\r\n\r\n"))
            return 1;
    }
    return 0;
}

static void answer(int client, const char *head, const char *path)
{
    int fd = open(path, O_RDONLY);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0)
        return;
    long long size = info.st_size, first = 0, last = size - 1;
    char *range = strcasestr(head, "\r\nrange: bytes=");
    int ranged = range && sscanf(range + 15, "%lld-%lld", &first, &last) >= 1;
    if (last >= size)
        last = size - 1;
    char reply[512];
    int length = ranged ? snprintf(reply, sizeof reply,
                                   "HTTP/1.1 206 Partial Content\r\nContent-Length: %lld\r\n"
                                   "Content-Range: bytes %lld-%lld/%lld\r\nConnection: close\r\n\r\n",
                                   last - first + 1, first, last, size)
                        : snprintf(reply, sizeof reply,
                                   "HTTP/1.1 200 OK\r\nContent-Length: %lld\r\nConnection: close\r\n\r\n", size);
    if (write(client, reply, (size_t)length) < 0)
        return;
    off_t offset = first;
    for (long long left = last - first + 1; left > 0;) {
        ssize_t sent = sendfile(client, fd, &offset, (size_t)left);
        if (sent <= 0)
            break;
        left -= sent;
    }
    close(fd);
}

// True when the request asked for a playlist, which is then answered.
static int answerPlaylist(int client, const char *head)
{
    const char *path = strchr(head, ' ');
    const char *end = path ? strchr(path + 1, ' ') : NULL;
    const char *query = path ? strchr(path + 1, '?') : NULL;
    if (query && (!end || query < end))
        end = query;
    if (!end || end - path < 6 || strncmp(end - 5, ".m3u8", 5) != 0)
        return 0;
    char body[8192];
    int used = snprintf(body, sizeof body, "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n");
    for (int i = 0; i < 100; ++i)
        used += snprintf(body + used, sizeof body - (size_t)used, "#EXTINF:10.0,\nseg%d.ts\n", i);
    used += snprintf(body + used, sizeof body - (size_t)used, "#EXT-X-ENDLIST\n");
    char reply[256];
    const int length = snprintf(reply, sizeof reply,
                                "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\n"
                                "Content-Length: %d\r\nConnection: close\r\n\r\n",
                                used);
    if (write(client, reply, (size_t)length) == length)
        (void)!write(client, body, (size_t)used);
    return 1;
}

// The fail mode's time and status (0: a reset).
static int failMs, failStatus;

static void failOne(int client)
{
    usleep((useconds_t)failMs * 1000);
    if (failStatus > 0) {
        char reply[256];
        const int length = snprintf(reply, sizeof reply,
                                    "HTTP/1.1 %d Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", failStatus);
        (void)!write(client, reply, (size_t)length);
        return;
    }
    // Closing with a zero linger sends a reset, not a FIN.
    struct linger abort = {.l_onoff = 1, .l_linger = 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

static void serveOne(int client, const char *mode, const char *file, int delay)
{
    char head[16384];
    if (!readHead(client, head, sizeof head) || answerPlaylist(client, head))
        return;
    const char *path = strchr(head, ' ');
    const char *end = path ? strpbrk(path + 1, " \"\\") : NULL;
    const int length = end ? (int)(end - path - 1) : 0;
    printf("{\"request\": \"%s\", \"path\": \"%.*s\"}\n", mode, length, path ? path + 1 : "");
    fflush(stdout);
    if (!strcmp(mode, "mute")) {
        // Holds the request until the client lets go of it.
        while (read(client, head, sizeof head) > 0) {
        }
        return;
    }
    if (!strcmp(mode, "fail")) {
        failOne(client);
        return;
    }
    if (!strcmp(mode, "drip")) {
        const char *dripped = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/1\r\nContent-Length: 1\r\n\r\nx";
        for (const char *c = dripped; *c; ++c) {
            if (write(client, c, 1) != 1)
                return;
            sleep(2);
        }
        return;
    }
    if (delay > 0)
        sleep((unsigned)delay);
    answer(client, head, file);
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: fault_upstream serve|slow|mute|drip|fail|blackhole ADDRESS PORT "
                        "[FILE [SECS]|MS [STATUS]|COUNT]\n");
        return 2;
    }
    signal(SIGCHLD, SIG_IGN);
    const char *mode = argv[1];
    const int port = atoi(argv[3]);
    if (!strcmp(mode, "blackhole")) {
        const unsigned count = argc > 4 ? (unsigned)atoi(argv[4]) : 1;
        for (unsigned i = 0; i < count; ++i) {
            struct sockaddr_in address = addressOf(argv[2], port, i);
            if (listenAt(address, 0) < 0) {
                perror("blackhole listen");
                return 1;
            }
            // One connection taken into a queue of backlog 0 fills it: later SYNs are dropped.
            int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(filler, (struct sockaddr *)&address, sizeof address);
        }
        usleep(200000);
        printf("{\"ready\": true}\n");
        fflush(stdout);
        for (;;)
            pause();
    }
    const int server = listenAt(addressOf(argv[2], port, 0), 128);
    if (server < 0) {
        perror("listen");
        return 1;
    }
    printf("{\"ready\": true}\n");
    fflush(stdout);
    const char *file = argc > 4 ? argv[4] : "";
    const int delay = !strcmp(mode, "slow") && argc > 5 ? atoi(argv[5]) : 0;
    if (!strcmp(mode, "fail")) {
        failMs = atoi(file);
        failStatus = argc > 5 ? atoi(argv[5]) : 0;
    }
    for (;;) {
        int client = accept(server, NULL, NULL);
        if (client < 0)
            continue;
        if (fork() == 0) {
            // A connection held open ends with the server, not after it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(server);
            serveOne(client, mode, file, delay);
            _exit(0);
        }
        close(client);
    }
}
