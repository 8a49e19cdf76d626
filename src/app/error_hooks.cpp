/*
 * Routes errors that escape event handlers and spawned tasks into one process-wide reporter slot,
 * each tagged with its kind. The hooks read the slot when an error arrives, so they can be
 * installed before a reporter exists; until then errors go to the log.
 */
#include "src/app/error_hooks.h"

#include "base/spawn.h"
#include "engine/engine.h"

#include <QDebug>

namespace vx {

namespace {

ClientErrorReporter &reporterSlot()
{
    static ClientErrorReporter reporter;
    return reporter;
}

bool &installed()
{
    static bool done = false;
    return done;
}

void report(std::exception_ptr error, const char *kind)
{
    if (const ClientErrorReporter &reporter = reporterSlot()) {
        try {
            reporter(error, QString::fromLatin1(kind));
        } catch (...) {
            // A failing reporter must not become the next uncaught error.
        }
        return;
    }
    qWarning().noquote() << kind << describeError(error);
}

} // namespace

void installErrorHooks()
{
    // A second pass would capture our own handler as the previous one and report each event error
    // twice.
    if (installed())
        return;
    installed() = true;
    // Keep what was there before and call it first, then our reporter.
    Engine::EventErrorHandler previous = Engine::setEventErrorHandler({});
    Engine::setEventErrorHandler([previous](std::exception_ptr error) {
        if (previous)
            previous(error);
        reportFrameworkError(error);
    });
    setSpawnErrorReporter([](std::exception_ptr error) { reportAsyncError(error); });
}

bool errorHooksInstalled()
{
    return installed();
}

void setClientErrorReporter(ClientErrorReporter reporter)
{
    // An empty reporter sends later errors back to the log.
    reporterSlot() = std::move(reporter);
}

bool hasClientErrorReporter()
{
    return bool(reporterSlot());
}

void reportFrameworkError(std::exception_ptr error)
{
    report(error, "framework_error");
}

void reportAsyncError(std::exception_ptr error)
{
    report(error, "async_error");
}

QString describeError(std::exception_ptr error)
{
    try {
        // Rethrowing recovers the exception's type; the pointer must not be null, since rethrowing
        // null is undefined.
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace vx
