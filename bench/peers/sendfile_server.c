// A minimal HTTP/1.1 file server for benchmarks: files of one folder, one byte range per request
// ("bytes=a-b", "bytes=a-"), bodies sent with sendfile(2), one process per connection.
//   sendfile_server FOLDER   (prints {"baseUrl": "http://127.0.0.1:PORT/"})
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "loopback_listener.h"

static void serve(int client, const char *folder)
{
    char head[16384];
    size_t used = 0;
    for (;;) {
        char *end = NULL;
        while (!(end = memmem(head, used, "\r\n\r\n", 4))) {
            if (used == sizeof head)
                return;
            ssize_t n = read(client, head + used, sizeof head - used);
            if (n <= 0)
                return;
            used += (size_t)n;
        }
        size_t headLength = (size_t)(end - head) + 4;
        char path[4096] = {0};
        if (sscanf(head, "%*s /%4095s", path) != 1 || strstr(path, ".."))
            return;
        char *query = strchr(path, '?');
        if (query)
            *query = 0;
        long long first = 0, last = -1;
        int ranged = 0;
        char *range = strcasestr(head, "\r\nrange: bytes=");
        if (range && range < end) {
            ranged = sscanf(range + 15, "%lld-%lld", &first, &last) >= 1;
        }
        char file[8192];
        snprintf(file, sizeof file, "%s/%s", folder, path);
        int fd = open(file, O_RDONLY);
        struct stat info;
        if (fd < 0 || fstat(fd, &info) != 0) {
            const char *missing = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
            if (write(client, missing, strlen(missing)) < 0)
                return;
        } else {
            long long size = info.st_size;
            if (last < 0 || last >= size)
                last = size - 1;
            char reply[512];
            int length;
            if (ranged && first < size) {
                length = snprintf(reply, sizeof reply,
                                  "HTTP/1.1 206 Partial Content\r\nContent-Length: %lld\r\n"
                                  "Content-Range: bytes %lld-%lld/%lld\r\nAccept-Ranges: bytes\r\n\r\n",
                                  last - first + 1, first, last, size);
            } else if (ranged) {
                length = snprintf(reply, sizeof reply,
                                  "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */%lld\r\n"
                                  "Content-Length: 0\r\n\r\n",
                                  size);
                first = 0;
                last = -1;
            } else {
                first = 0;
                last = size - 1;
                length = snprintf(reply, sizeof reply,
                                  "HTTP/1.1 200 OK\r\nContent-Length: %lld\r\nAccept-Ranges: bytes\r\n\r\n", size);
            }
            if (write(client, reply, (size_t)length) < 0)
                return;
            off_t offset = first;
            long long left = last - first + 1;
            while (left > 0) {
                ssize_t sent = sendfile(client, fd, &offset, (size_t)left);
                if (sent <= 0)
                    return;
                left -= sent;
            }
            close(fd);
        }
        memmove(head, head + headLength, used - headLength);
        used -= headLength;
    }
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: sendfile_server FOLDER\n");
        return 2;
    }
    int port = 0;
    const int server = listenOnLoopback(&port);
    if (server < 0)
        return 1;
    printf("{\"baseUrl\": \"http://127.0.0.1:%d/\"}\n", port);
    fflush(stdout);
    for (;;) {
        int client = accept(server, NULL, NULL);
        if (client < 0)
            continue;
        if (fork() == 0) {
            close(server);
            serve(client, argv[1]);
            _exit(0);
        }
        close(client);
    }
}
