// Opening an address with the desktop's opener, "xdg-open" (which honours BROWSER where no
// desktop runs), in the environment this process's children get (childEnvironment).
// Thread contract: a thread with a running Qt event loop.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

namespace vx {

// Runs `program url`; answers true when it exits with 0 or is still running after a few
// seconds (an opener that stays with the browser it started), false when it cannot start or
// fails.
QCoro::Task<bool> openWithDesktopOpener(QUrl url, QString program = QStringLiteral("xdg-open"));

} // namespace vx
