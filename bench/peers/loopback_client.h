/* What the client peers share: a monotonic clock in milliseconds, and a connection to a port on
 * 127.0.0.1 (the socket, or -1), made from the address PEER_FROM names when it is set (another
 * address of this machine), with a receive buffer of PEER_RCVBUF bytes when that is set. */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double nowMs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

static int connectTo(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons(port)};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char *from = getenv("PEER_FROM");
    struct sockaddr_in local = {.sin_family = AF_INET};
    if (fd >= 0 && from && *from
        && (inet_pton(AF_INET, from, &local.sin_addr) != 1 || bind(fd, (struct sockaddr *)&local, sizeof local) != 0)) {
        close(fd);
        return -1;
    }
    const char *receiveBuffer = getenv("PEER_RCVBUF");
    const int receiveBytes = receiveBuffer ? atoi(receiveBuffer) : 0;
    if (fd >= 0 && receiveBytes > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof receiveBytes);
    if (fd < 0 || connect(fd, (struct sockaddr *)&address, sizeof address) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}
