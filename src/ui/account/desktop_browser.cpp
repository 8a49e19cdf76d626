/*
 * Wraps the synchronous QDesktopServices::openUrl in a task whose result tells whether the call
 * succeeded.
 */
#include "src/ui/account/desktop_browser.h"

#include "src/auth/loopback_login.h"

#include <QDesktopServices>

namespace vx {

void installDesktopBrowserOpener()
{
    setDesktopBrowserOpener([](QUrl url) -> QCoro::Task<bool> { co_return QDesktopServices::openUrl(url); });
}

} // namespace vx
