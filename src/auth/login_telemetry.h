// What a sign-in tells the diagnostics log and analytics: each step as the mark
// "app_login_step", and the outcome as the event "app_login".
// Thread contract: UI thread.
#pragma once

#include "base/metrics.h"
#include "src/auth/login_types.h"

#include <functional>
#include <optional>

namespace vx {

class AuthService;

// The properties of "app_login" for one outcome and the service's diagnostics of that sign-in.
MetricProps loginEventProps(LoginOutcome outcome, const std::optional<QString> &loopbackCancelReason,
                            const std::optional<int64_t> &lastLoginMs, const std::optional<QString> &failStep,
                            const std::optional<LoginFailure> &loginFailure, const std::optional<QString> &loginFlow,
                            const std::optional<LoopbackLoginCancelled> &loopbackCancelled,
                            const std::optional<QString> &serverError);
MetricProps loginEventProps(LoginOutcome outcome, const AuthService &auth);

using TelemetrySink = std::function<void(const QString &name, const MetricProps &props)>;

// Installs the step hook (marks "app_login_step" {"step", …properties}) and the outcome hook
// (tracks "app_login").
void installLoginTelemetry(AuthService &auth, TelemetrySink mark, TelemetrySink track);

} // namespace vx
