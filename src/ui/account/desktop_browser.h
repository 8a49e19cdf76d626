// The application's browser opener for the sign-in: the desktop services of the GUI
// application (which run the desktop's opener, xdg-open, on Linux).
// Thread contract: UI thread, once a QGuiApplication exists.
#pragma once

namespace vx {

// Makes the desktop sign-in listener open its start address with QDesktopServices::openUrl.
void installDesktopBrowserOpener();

} // namespace vx
