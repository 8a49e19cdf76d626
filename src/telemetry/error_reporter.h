// Client error reports: unexpected errors of the application sent to the service's event
// endpoint as "client_error" events with the error's type name, a fingerprint of its text, a
// platform code when there is one and the first stack frame in our own code; never its message.
// At most 20 per run, repeats of the last error held back for 30 s, sent once without retry.
// Also what the entry point's two error hooks call: framework errors (the application's event
// dispatch) and errors of work started without waiting (spawn).
// Thread contract: UI thread only; stack traces are resolved on a worker.
#pragma once

#include "base/clock.h"
#include "base/http_client.h"
#include "src/telemetry/service_endpoints.h"
#include "src/telemetry/stack_trace.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace vx {

class FailureSceneReporter;
struct ErrorFacts;

inline constexpr char kClientErrorEventName[] = "client_error";
inline constexpr int kMaxErrorReportsPerRun = 20;
inline constexpr int64_t kErrorRepeatHoldMs = 30000;
inline constexpr int64_t kErrorReportTimeoutMs = 5000;

namespace error_kind {
inline constexpr char kError[] = "error";
inline constexpr char kRejection[] = "rejection";
} // namespace error_kind

class ErrorReporter {
public:
    // Installs its own report as the scene reporter's unexpected-error sink unless one is set.
    // `http` defaults to a platform client.
    ErrorReporter(ServiceEndpoint endpoint, FailureSceneReporter *scenes, Clock &clock = systemClock(),
                  std::shared_ptr<HttpClient> http = {});
    ~ErrorReporter();
    ErrorReporter(const ErrorReporter &) = delete;
    ErrorReporter &operator=(const ErrorReporter &) = delete;

    // Offers one report; completes when it was sent, refused or failed; never throws. Without a
    // `stack`, the error's throw site is used when it is one of ours, else the caller's stack.
    QCoro::Task<void> report(std::exception_ptr error, QString kind = QString::fromLatin1(error_kind::kError),
                             QString stack = {});
    // The same without waiting: the sink the metrics, analytics and the scene reporter call.
    void offer(std::exception_ptr error, const QString &stack = {});
    std::function<void(std::exception_ptr, const QString &)> sink();

    // Applies the limits (and counts the report when it passes them) and builds the body.
    std::optional<QByteArray> payloadFor(std::exception_ptr error, const QString &kind, const QString &stack);

    FailureSceneReporter *scenes() const { return _scenes; }
    int acceptedReports() const { return _accepted; }

private:
    std::optional<QByteArray> payloadFor(const std::exception_ptr &error, const QString &kind, const QString &stack,
                                         const RawStack &raw);
    // Counts the report when it passes the per-run limit and the repeat hold.
    bool admit(const ErrorFacts &facts);
    QByteArray bodyFor(const std::exception_ptr &error, const ErrorFacts &facts, const QString &kind,
                       const QString &trace) const;
    QCoro::Task<void> send(QByteArray body);
    std::optional<QString> currentToken() const;

    ServiceEndpoint _endpoint;
    FailureSceneReporter *_scenes;
    Clock &_clock;
    std::shared_ptr<HttpClient> _http;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    int _accepted = 0;
    std::optional<QString> _lastFingerprint;
    std::optional<int64_t> _lastAt;
};

// Framework error: a report of kind "error", then a global failure scene at "framework_error".
// Nothing while there is no reporter yet.
void reportFrameworkError(ErrorReporter *reporter, std::exception_ptr error, const QString &stack = {});
// Uncaught error of work started without waiting: a report of kind "rejection", then a global
// failure scene at "async_error". Nothing while there is no reporter yet.
void reportAsyncError(ErrorReporter *reporter, std::exception_ptr error, const QString &stack = {});
// For a hook that names its kind: "framework_error" → reportFrameworkError, "async_error" →
// reportAsyncError, anything else a plain report.
void reportHookError(ErrorReporter *reporter, std::exception_ptr error, const QString &kind);

} // namespace vx
