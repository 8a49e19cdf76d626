#include "platform/desktop_opener/desktop_opener.h"

#include "base/child_environment.h"
#include "base/completer.h"

#include <QProcess>
#include <QTimer>

namespace vx {

namespace {

// An opener that waits on a browser it started would hold its caller; past this it counts as
// having opened the address.
constexpr int kOpenerGraceMs = 5000;

} // namespace

QCoro::Task<bool> openWithDesktopOpener(QUrl url, QString program)
{
    // Owns itself: it may outlive this call together with the browser it started.
    auto *process = new QProcess;
    process->setProgram(program);
    process->setArguments({url.toString(QUrl::FullyEncoded)});
    // The browser must find (or start) the user's session bus by itself, not the address of
    // a socket this process set for its own clients.
    process->setProcessEnvironment(childEnvironment());
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->setStandardOutputFile(QProcess::nullDevice());
    Completer<bool> done;
    QObject::connect(process, &QProcess::finished, process,
                     [done, process](int code, QProcess::ExitStatus status) mutable {
                         done.complete(status == QProcess::NormalExit && code == 0);
                         process->deleteLater();
                     });
    QObject::connect(process, &QProcess::errorOccurred, process, [done, process](QProcess::ProcessError error) mutable {
        if (error == QProcess::FailedToStart) {
            done.complete(false);
            process->deleteLater();
        }
    });
    QTimer grace;
    grace.setSingleShot(true);
    QObject::connect(&grace, &QTimer::timeout, [done]() mutable { done.complete(true); });
    grace.start(kOpenerGraceMs);
    process->start();
    co_return co_await done.future();
}

} // namespace vx
