// Tests that need a session bus of their own (a keyring, or a bus where none can answer): the
// parent test starts its own executable again under dbus-run-session and checks that the child's
// tests ran and passed; the child tests skip unless started that way.
// Thread contract: the test thread.
#pragma once

#include <QString>

class QProcess;

namespace vx::test {

// The environment variable that tells a child run its mode.
inline constexpr char kPrivateBusModeVariable[] = "VX_KEYRING_CHILD";

// The mode this executable was started in by runOnPrivateBus (empty in an ordinary run).
QString privateBusMode();

// Waits for a child test run and checks that it ran its tests and passed them.
void expectChildPassed(QProcess &child);

// Runs the tests of this executable that match `filter` on a private bus, with privateBusMode()
// `mode`. `withKeyring` starts a keyring unlocked with a non-empty password first (which makes
// its login collection); else the bus activates nothing, so no keyring can answer on it.
void runOnPrivateBus(const QString &filter, const QString &mode, bool withKeyring);

} // namespace vx::test
