// A plain TCP byte relay for benchmarks: every connection to it is joined to one to 127.0.0.1:PORT
// and bytes are copied both ways, 256 KiB at a time, one process per connection.
//   byte_relay PORT   (prints {"port": LISTENING_PORT})
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback_listener.h"

static int pass(int from, int to, char *buffer, size_t size)
{
    ssize_t n = read(from, buffer, size);
    if (n <= 0)
        return 0;
    for (ssize_t done = 0; done < n;) {
        ssize_t w = write(to, buffer + done, (size_t)(n - done));
        if (w <= 0)
            return 0;
        done += w;
    }
    return 1;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: byte_relay PORT\n");
        return 2;
    }
    int port = 0;
    const int server = listenOnLoopback(&port);
    if (server < 0)
        return 1;
    printf("{\"port\": %d}\n", port);
    fflush(stdout);
    for (;;) {
        int client = accept(server, NULL, NULL);
        if (client < 0)
            continue;
        if (fork() != 0) {
            close(client);
            continue;
        }
        close(server);
        int upstream = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in target = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK),
                                     .sin_port = htons((unsigned short)atoi(argv[1]))};
        if (connect(upstream, (struct sockaddr *)&target, sizeof target) != 0)
            _exit(1);
        static char buffer[256 * 1024];
        struct pollfd fds[2] = {{.fd = client, .events = POLLIN}, {.fd = upstream, .events = POLLIN}};
        for (;;) {
            if (poll(fds, 2, -1) <= 0)
                break;
            if ((fds[0].revents & (POLLIN | POLLHUP)) && !pass(client, upstream, buffer, sizeof buffer))
                break;
            if ((fds[1].revents & (POLLIN | POLLHUP)) && !pass(upstream, client, buffer, sizeof buffer))
                break;
        }
        _exit(0);
    }
}
