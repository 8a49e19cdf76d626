// Loaded with LD_PRELOAD into a program under a benchmark: the kernel's socket diagnostics are
// refused to it, as a system that forbids them does (every other socket is made as usual).
//   cc -shared -fPIC -o refuse_sock_diag.so refuse_sock_diag.c -ldl
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/netlink.h>
#include <sys/socket.h>

int socket(int domain, int type, int protocol)
{
    static int (*real)(int, int, int);
    if (!real)
        real = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
    if (domain == AF_NETLINK && protocol == NETLINK_SOCK_DIAG) {
        errno = EACCES;
        return -1;
    }
    return real(domain, type, protocol);
}
