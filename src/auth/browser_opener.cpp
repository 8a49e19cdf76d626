/*
 * Wraps the desktop opener in a callback holding its own copy of the program name for later calls.
 */
#include "src/auth/browser_opener.h"

#include "platform/desktop_opener/desktop_opener.h"

namespace vx {

OpenBrowser processBrowserOpener(QString program)
{
    return [program](QUrl url) { return openWithDesktopOpener(std::move(url), program); };
}

OpenBrowser xdgOpenBrowser()
{
    return processBrowserOpener(QStringLiteral("xdg-open"));
}

} // namespace vx
