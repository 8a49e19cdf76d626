// How much of what a loopback connection sent its peer has actually been read by the program at
// the other end, not merely taken into the kernel's buffers on its behalf.
// Thread contract: any thread; each call asks the kernel afresh.
#pragma once

#include <QtGlobal>

#include <optional>

namespace vx::net {

// Bytes the peer of the connected TCP socket `descriptor` has read: what its socket received less
// what still waits unread in its queue. Only a peer on this machine can be asked;
// none when the system cannot tell (another platform, a peer elsewhere, a socket gone).
std::optional<qint64> bytesReadByLoopbackPeer(qintptr descriptor);

} // namespace vx::net
