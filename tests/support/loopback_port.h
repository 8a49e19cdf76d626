// A loopback port for a test's own listener that nothing else takes while the test process lives.
// A port that was free a moment ago is not enough: the kernel hands the ports of its ephemeral
// range to every listener on port 0 and to every outgoing connection, of every process, so a test
// running beside this one could take it (on 127.0.0.1 or on ::1) before the listener binds it.
#pragma once

#include <QtGlobal>

namespace vx::test {

// A port outside the kernel's ephemeral range, free on 127.0.0.1 and ::1 when chosen, and claimed
// against every other test process (by a lock file held until this process ends). Each call gives
// another port; 0 when none could be had.
quint16 reserveLoopbackPort();

} // namespace vx::test
