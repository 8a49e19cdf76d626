#include "net/peer_reading.h"

#include <atomic>

#ifdef Q_OS_LINUX
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#endif

namespace vx::net {

namespace {

std::atomic<PeerReadingProbe> standIn{nullptr};

// Where the system's limits cannot be read: Linux's largest default (tcp_rmem's 6 MiB) and then
// some, so that a stalled peer's buffer buys it little.
[[maybe_unused]] constexpr qint64 kUnknownReceiveBuffer = 32 * 1024 * 1024;

} // namespace

void setPeerReadingProbe(PeerReadingProbe probe)
{
    standIn = probe;
}

#ifdef Q_OS_LINUX

namespace {

// The socket whose own end is `peer` and whose other end is `self` (both of one family, IPv4 or
// IPv6): both on this machine, so the kernel answers for it as it does for `ss`. What it has
// received from us less what still waits unread in its queue is what its program has read.
std::optional<qint64> readAt(const sockaddr_storage &peer, const sockaddr_storage &self)
{
    const int link = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (link < 0)
        return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.request.sdiag_family = peer.ss_family;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_ext = 1U << (INET_DIAG_INFO - 1);
    ask.request.idiag_states = ~0U;
    const auto name = [&ask](const auto &from, const auto &to, auto port, auto address) {
        ask.request.id.idiag_sport = from.*port;
        ask.request.id.idiag_dport = to.*port;
        std::memcpy(ask.request.id.idiag_src, &(from.*address), sizeof(from.*address));
        std::memcpy(ask.request.id.idiag_dst, &(to.*address), sizeof(to.*address));
    };
    if (peer.ss_family == AF_INET6)
        name(reinterpret_cast<const sockaddr_in6 &>(peer), reinterpret_cast<const sockaddr_in6 &>(self),
             &sockaddr_in6::sin6_port, &sockaddr_in6::sin6_addr);
    else
        name(reinterpret_cast<const sockaddr_in &>(peer), reinterpret_cast<const sockaddr_in &>(self),
             &sockaddr_in::sin_port, &sockaddr_in::sin_addr);
    ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<qint64> read;
    alignas(nlmsghdr) char answer[8192];
    if (::sendto(link, &ask, sizeof ask, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) == sizeof ask) {
        const ssize_t got = ::recv(link, answer, sizeof answer, 0);
        const auto *reply = reinterpret_cast<const nlmsghdr *>(answer);
        if (got > 0 && NLMSG_OK(reply, size_t(got)) && reply->nlmsg_type == SOCK_DIAG_BY_FAMILY
            && reply->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const auto *message = static_cast<const inet_diag_msg *>(NLMSG_DATA(reply));
            int left = int(reply->nlmsg_len - NLMSG_LENGTH(sizeof *message));
            for (auto *attribute = reinterpret_cast<const rtattr *>(message + 1); RTA_OK(attribute, left);
                 attribute = RTA_NEXT(attribute, left)) {
                if (attribute->rta_type != INET_DIAG_INFO
                    || RTA_PAYLOAD(attribute) < offsetof(tcp_info, tcpi_bytes_received) + sizeof(__u64))
                    continue;
                tcp_info info{};
                std::memcpy(&info, RTA_DATA(attribute), std::min<size_t>(RTA_PAYLOAD(attribute), sizeof info));
                read = std::max<qint64>(qint64(info.tcpi_bytes_received) - qint64(message->idiag_rqueue), 0);
            }
        }
    }
    ::close(link);
    return read;
}

} // namespace

std::optional<qint64> bytesReadByLoopbackPeer(qintptr descriptor)
{
    if (const PeerReadingProbe probe = standIn)
        return probe(descriptor);
    const int fd = int(descriptor);
    sockaddr_storage self{};
    sockaddr_storage peer{};
    socklen_t selfLength = sizeof self;
    socklen_t peerLength = sizeof peer;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr *>(&self), &selfLength) != 0
        || ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0
        || self.ss_family != peer.ss_family || (peer.ss_family != AF_INET && peer.ss_family != AF_INET6))
        return std::nullopt;
    return readAt(peer, self);
}

namespace {

// The last number in a file of /proc/sys, none when it cannot be read.
std::optional<qint64> lastNumberIn(const char *path)
{
    std::ifstream file(path);
    std::optional<qint64> last;
    for (qint64 number; file >> number;)
        last = number;
    return last;
}

} // namespace

qint64 largestReceiveBuffer()
{
    // The kernel grows a reading peer's buffer up to tcp_rmem's last value; a program may set one
    // up to twice rmem_max. A privileged program may set more: it can outlast a paused player.
    static const qint64 largest = [] {
        const std::optional<qint64> grown = lastNumberIn("/proc/sys/net/ipv4/tcp_rmem");
        const std::optional<qint64> set = lastNumberIn("/proc/sys/net/core/rmem_max");
        if (!grown && !set)
            return kUnknownReceiveBuffer;
        return std::max(grown.value_or(0), 2 * set.value_or(0));
    }();
    return largest;
}

std::optional<qint64> bytesAckedByPeer(qintptr descriptor)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (descriptor < 0 || ::getsockopt(int(descriptor), IPPROTO_TCP, TCP_INFO, &info, &length) != 0
        || length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
        return std::nullopt;
    return qint64(info.tcpi_bytes_acked);
}

#else

std::optional<qint64> bytesReadByLoopbackPeer(qintptr descriptor)
{
    if (const PeerReadingProbe probe = standIn)
        return probe(descriptor);
    return std::nullopt;
}

std::optional<qint64> bytesAckedByPeer(qintptr)
{
    return std::nullopt;
}

qint64 largestReceiveBuffer()
{
    return kUnknownReceiveBuffer;
}

#endif

} // namespace vx::net
