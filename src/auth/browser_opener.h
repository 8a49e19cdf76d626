// Opening the sign-in address in the user's browser: the desktop's opener "xdg-open" (which
// honours BROWSER where no desktop runs), started with the environment children get.
// Thread contract: UI thread (or any thread with an event loop).
#pragma once

#include "src/auth/loopback_login.h"

namespace vx {

// Runs `program url` (openWithDesktopOpener).
OpenBrowser processBrowserOpener(QString program = QStringLiteral("xdg-open"));
OpenBrowser xdgOpenBrowser();

} // namespace vx
