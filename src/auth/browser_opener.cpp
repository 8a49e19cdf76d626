#include "src/auth/browser_opener.h"

#include "base/completer.h"

#include <QProcess>
#include <QTimer>


namespace vx {

namespace {

// An opener that waits on a browser it started would hold the sign-in; past this it counts
// as having opened the address.
constexpr int kOpenerGraceMs = 5000;

QCoro::Task<bool> runOpener(QString program, QUrl url)
{
    // Owns itself: it may outlive this call together with the browser it started.
    auto *process = new QProcess;
    process->setProgram(program);
    process->setArguments({url.toString(QUrl::FullyEncoded)});
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->setStandardOutputFile(QProcess::nullDevice());
    Completer<bool> done;
    QObject::connect(process, &QProcess::finished, process, [done, process](int code, QProcess::ExitStatus status) mutable {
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

} // namespace

OpenBrowser processBrowserOpener(QString program)
{
    return [program](QUrl url) { return runOpener(program, std::move(url)); };
}

OpenBrowser xdgOpenBrowser()
{
    return processBrowserOpener(QStringLiteral("xdg-open"));
}

} // namespace vx
