/*
 * Turns the end of a sign-in into a flat list of properties and wires two sinks to the auth
 * service. The longer loginEventProps works on plain values, and the shorter one reads those
 * values from the service and passes them on. installLoginTelemetry puts a step hook and an
 * outcome hook on the service; the outcome hook reads the diagnostics when it runs, so they must
 * already describe the sign-in that has just ended.
 */
#include "src/auth/login_telemetry.h"

#include "src/auth/auth_service.h"

#include <QPointer>

namespace vx {

namespace {

constexpr int64_t kMaxReportedMs = 3600000;

} // namespace

MetricProps loginEventProps(LoginOutcome outcome, const std::optional<QString> &loopbackCancelReason,
                            const std::optional<int64_t> &lastLoginMs, const std::optional<QString> &failStep,
                            const std::optional<LoginFailure> &loginFailure, const std::optional<QString> &loginFlow,
                            const std::optional<LoopbackLoginCancelled> &loopbackCancelled,
                            const std::optional<QString> &serverError)
{
    MetricProps props;
    if (loginFlow)
        props.append({QStringLiteral("flow"), *loginFlow});
    // Invalid, failed and portInUse all report the result "failed"; the reason added below tells
    // them apart.
    const QString result = outcome == LoginOutcome::success     ? QStringLiteral("success")
                           : outcome == LoginOutcome::cancelled ? QStringLiteral("cancelled")
                                                                : QStringLiteral("failed");
    props.append({QStringLiteral("result"), result});
    switch (outcome) {
    case LoginOutcome::success:
        break;
    case LoginOutcome::cancelled: {
        // An absent loopback reason compares unequal to both constants, so it stays "cancelled".
        QString reason = QStringLiteral("cancelled");
        if (loopbackCancelReason == QLatin1String(loopback_reason::kTimeout))
            reason = QStringLiteral("timeout");
        else if (loopbackCancelReason == QLatin1String(loopback_reason::kBrowser))
            reason = QStringLiteral("browser_unavailable");
        props.append({QStringLiteral("reason"), reason});
        break;
    }
    case LoginOutcome::invalid:
        props.append({QStringLiteral("reason"), QStringLiteral("invalid")});
        break;
    case LoginOutcome::failed:
        props.append({QStringLiteral("reason"),
                      loginFailure ? loginFailureWireText(*loginFailure) : QStringLiteral("unknown")});
        break;
    case LoginOutcome::portInUse:
        props.append({QStringLiteral("reason"), QStringLiteral("port_in_use")});
        break;
    }
    // A duration out of range is left out, not clamped: 3600000 is reported, 3600001 gives no
    // "ms".
    if (lastLoginMs && *lastLoginMs >= 0 && *lastLoginMs <= kMaxReportedMs)
        props.append({QStringLiteral("ms"), qint64(*lastLoginMs)});
    // The step and the server's error go out for an invalid sign-in or a failure tied to an HTTP
    // reply; for a network or storage failure they are dropped even when set.
    const bool refusal = outcome == LoginOutcome::invalid
                         || (outcome == LoginOutcome::failed && loginFailure
                             && (*loginFailure == LoginFailure::http4xx || *loginFailure == LoginFailure::http5xx
                                 || *loginFailure == LoginFailure::badResponse));
    if (refusal) {
        if (failStep)
            props.append({QStringLiteral("failStep"), *failStep});
        if (serverError)
            props.append({QStringLiteral("serverError"), *serverError});
    }
    if (outcome == LoginOutcome::cancelled && loopbackCancelled) {
        props.append({QStringLiteral("loopStage"), loopbackStageName(loopbackCancelled->stage)});
        // Absent when the attempt ended before the browser opener answered.
        if (loopbackCancelled->browserMs && *loopbackCancelled->browserMs <= kMaxReportedMs)
            props.append({QStringLiteral("loopOpenMs"), qint64(*loopbackCancelled->browserMs)});
        // Capped so that a flood of requests stays a small number: 250 hits report as 99.
        props.append({QStringLiteral("loopHits"), std::min(loopbackCancelled->hits, 99)});
    }
    return props;
}

MetricProps loginEventProps(LoginOutcome outcome, const AuthService &auth)
{
    return loginEventProps(outcome, auth.loopbackCancelReason(), auth.lastLoginMs(), auth.failStep(),
                           auth.loginFailure(), auth.loginFlow(), auth.loopbackCancelled(), auth.serverError());
}

void installLoginTelemetry(AuthService &auth, TelemetrySink mark, TelemetrySink track)
{
    auth.onLoginStep([mark](const QString &step, const MetricProps &props) {
        // The step name goes first, then the step's own properties in their order.
        MetricProps fields{{QStringLiteral("step"), step}};
        fields.append(props);
        if (mark)
            mark(QStringLiteral("app_login_step"), fields);
    });
    // The pointer turns null when the service is destroyed, so a late outcome is dropped instead
    // of reading a dead object.
    QPointer<AuthService> service(&auth);
    auth.setOnLoginOutcome([service, track](LoginOutcome outcome) {
        if (service && track)
            track(QStringLiteral("app_login"), loginEventProps(outcome, *service));
    });
}

} // namespace vx
