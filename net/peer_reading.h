// How much of what a loopback connection sent its peer has actually been read by the program at
// the other end, not merely taken into the kernel's buffers on its behalf.
// Thread contract: any thread; each call asks the kernel afresh.
#pragma once

#include <QtGlobal>

#include <optional>

namespace vx::net {

// Bytes the peer of the connected TCP socket `descriptor` has read: what its socket received less
// what still waits unread in its queue. Only a peer on this machine can be asked, from whichever
// of its addresses it connected (a loopback listener's peer may use any); none when the system
// cannot tell (another platform, the socket diagnostics refused, a peer elsewhere, a socket gone).
std::optional<qint64> bytesReadByLoopbackPeer(qintptr descriptor);

// Bytes of what the connected TCP socket `descriptor` sent that the peer's kernel acknowledged:
// read by its program or waiting in its buffers. Asked of our own socket, so it needs no socket
// diagnostics; none on another platform.
std::optional<qint64> bytesAckedByPeer(qintptr descriptor);

// The most bytes a receive buffer of this system may hold (grown by the kernel or set by its
// program): what a peer's kernel acknowledged without its program reading can be up to this much.
qint64 largestReceiveBuffer();

// Answers bytesReadByLoopbackPeer in the kernel's place from now on (none: the kernel again): a
// test's stand-in for a system that cannot tell, or that tells something it chose.
using PeerReadingProbe = std::optional<qint64> (*)(qintptr descriptor);
void setPeerReadingProbe(PeerReadingProbe probe);

} // namespace vx::net
