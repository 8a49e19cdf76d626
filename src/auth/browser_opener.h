// Opening an address in the user's browser from code that has no GUI application: the
// desktop's opener "xdg-open" (which honours BROWSER where no desktop runs).
// Thread contract: UI thread (or any thread with an event loop).
#pragma once

#include "src/auth/loopback_login.h"

namespace vx {

// Runs `program url`; answers true when it exits with 0 or is still running after a few
// seconds (an opener that stays with the browser it started), false when it cannot start or
// fails.
OpenBrowser processBrowserOpener(QString program = QStringLiteral("xdg-open"));
OpenBrowser xdgOpenBrowser();

} // namespace vx
