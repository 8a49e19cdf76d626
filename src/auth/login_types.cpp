/*
 * Maps the sign-in enums to fixed words and builds the cancellation error, whose message uses one
 * of those words. Each switch lists all its enumerators and leaves the last to the return below
 * it, so a value outside the enum gets that word too. Without a default label, a compiler can warn
 * about a new enumerator that has no case.
 */
#include "src/auth/login_types.h"

namespace vx {

QString loginFailureWireText(LoginFailure failure)
{
    switch (failure) {
    case LoginFailure::network:
        return QStringLiteral("network");
    case LoginFailure::timeout:
        return QStringLiteral("http_timeout");
    case LoginFailure::http4xx:
        return QStringLiteral("http_4xx");
    case LoginFailure::http5xx:
        return QStringLiteral("http_5xx");
    case LoginFailure::badResponse:
        return QStringLiteral("bad_response");
    case LoginFailure::platformBusy:
        return QStringLiteral("platform_busy");
    case LoginFailure::platform:
        return QStringLiteral("platform_other");
    case LoginFailure::storage:
        return QStringLiteral("storage");
    case LoginFailure::unknown:
        break;
    }
    return QStringLiteral("unknown");
}

QString loginOutcomeName(LoginOutcome outcome)
{
    switch (outcome) {
    case LoginOutcome::success:
        return QStringLiteral("success");
    case LoginOutcome::cancelled:
        return QStringLiteral("cancelled");
    case LoginOutcome::invalid:
        return QStringLiteral("invalid");
    case LoginOutcome::failed:
        return QStringLiteral("failed");
    case LoginOutcome::portInUse:
        break;
    }
    return QStringLiteral("portInUse");
}

QString loopbackStageName(LoopbackStage stage)
{
    switch (stage) {
    case LoopbackStage::bind:
        return QStringLiteral("bind");
    case LoopbackStage::browser:
        return QStringLiteral("browser");
    case LoopbackStage::waiting:
        break;
    }
    return QStringLiteral("waiting");
}

// The base class is initialised first, so the message is built from the parameter before it is
// moved into the member; a timeout while waiting reads "LoopbackLoginCancelled(timeout, waiting)".
LoopbackLoginCancelled::LoopbackLoginCancelled(QString reason, LoopbackStage stage, std::optional<int64_t> browserMs,
                                               int hits)
    : std::runtime_error(("LoopbackLoginCancelled(" + reason + ", " + loopbackStageName(stage) + ")").toStdString()),
      reason(std::move(reason)), stage(stage), browserMs(browserMs), hits(hits)
{
}

QString LoopbackLoginCancelled::text() const
{
    // Returns the message fixed at construction; later changes to the public fields don't show in
    // it.
    return QString::fromStdString(what());
}

} // namespace vx
