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
#endif

namespace vx::net {

namespace {

std::atomic<PeerReadingProbe> standIn{nullptr};

} // namespace

void setPeerReadingProbe(PeerReadingProbe probe)
{
    standIn = probe;
}

#ifdef Q_OS_LINUX

namespace {

// The socket whose own end is `peer` and whose other end is `self`: both on this machine, so the
// kernel answers for it as it does for `ss`. What it has received from us less what still waits
// unread in its queue is what its program has read.
std::optional<qint64> readAt(const sockaddr_in &peer, const sockaddr_in &self)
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
    ask.request.sdiag_family = AF_INET;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_ext = 1U << (INET_DIAG_INFO - 1);
    ask.request.idiag_states = ~0U;
    ask.request.id.idiag_sport = peer.sin_port;
    ask.request.id.idiag_dport = self.sin_port;
    std::memcpy(ask.request.id.idiag_src, &peer.sin_addr, sizeof peer.sin_addr);
    std::memcpy(ask.request.id.idiag_dst, &self.sin_addr, sizeof self.sin_addr);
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
    sockaddr_in self{};
    sockaddr_in peer{};
    socklen_t selfLength = sizeof self;
    socklen_t peerLength = sizeof peer;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr *>(&self), &selfLength) != 0
        || ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0 || self.sin_family != AF_INET
        || peer.sin_family != AF_INET)
        return std::nullopt;
    return readAt(peer, self);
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

#endif

} // namespace vx::net
