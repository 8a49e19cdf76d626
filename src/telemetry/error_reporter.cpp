/*
 * Turns an exception into one JSON event and posts it to the event endpoint. A report computes the
 * error's facts, passes the limits, takes a stack, has it resolved on a worker, builds the body
 * and sends it. The count and the last fingerprint change only in the limit check, which runs
 * before the first suspension, so reports offered in a row see each other. A weak reference to a
 * shared flag tells the sink and the resumed coroutine whether the reporter still exists. The free
 * functions at the end are the hooks' way in and also raise a global failure scene.
 */
#include "src/telemetry/error_reporter.h"

#include "base/json.h"
#include "base/platform_error.h"
#include "base/qt_http_client.h"
#include "base/worker.h"
#include "protocol/client_headers.h"
#include "src/telemetry/error_facts.h"
#include "src/telemetry/event_post.h"
#include "src/telemetry/failure_scenes.h"
#include "src/telemetry/service_endpoints.h"

#include <QtConcurrent/QtConcurrentRun>

#include <nlohmann/json.hpp>

namespace vx {

// The scene reporter is kept as a plain pointer and the clock as a reference, so both must outlive
// this object.
ErrorReporter::ErrorReporter(ServiceEndpoint endpoint, FailureSceneReporter *scenes, Clock &clock,
                             std::shared_ptr<HttpClient> http)
    : _endpoint(std::move(endpoint))
    , _scenes(scenes)
    , _clock(clock)
    , _http(http ? std::move(http) : std::make_shared<QtHttpClient>())
{
    if (_scenes && !_scenes->hasUnexpectedErrorSink())
        _scenes->setUnexpectedErrorSink(sink());
}

ErrorReporter::~ErrorReporter() = default;

std::function<void(std::exception_ptr, const QString &)> ErrorReporter::sink()
{
    // A copy of the sink may be held after this object is gone. The flag dies with the reporter,
    // so such a call does nothing instead of using a dangling pointer.
    std::weak_ptr<bool> alive = _alive;
    return [this, alive](std::exception_ptr error, const QString &stack) {
        if (!alive.expired())
            offer(std::move(error), stack);
    };
}

void ErrorReporter::offer(std::exception_ptr error, const QString &stack)
{
    // Eager: the limits apply and the stack is taken before this returns.
    report(std::move(error), QString::fromLatin1(error_kind::kError), stack);
}

std::optional<QString> ErrorReporter::currentToken() const
{
    return eventToken(_endpoint.token);
}

std::optional<QByteArray> ErrorReporter::payloadFor(std::exception_ptr error, const QString &kind, const QString &stack)
{
    return payloadFor(error, kind, stack, RawStack());
}

bool ErrorReporter::admit(const ErrorFacts &facts)
{
    // A refused report changes neither the count nor the remembered fingerprint and time.
    if (_accepted >= kMaxErrorReportsPerRun)
        return false;
    const int64_t now = _clock.monotonicMs();
    // Only the last accepted error is compared, so A, B, A in quick succession all pass. A refused
    // repeat does not extend the hold: the same error every 10 s is accepted at 0, refused at 10
    // and 20 and accepted again at 30. The monotonic clock keeps wall-clock changes out of this.
    if (_lastFingerprint == facts.errorFp && _lastAt && now - *_lastAt < kErrorRepeatHoldMs)
        return false;
    _lastFingerprint = facts.errorFp;
    _lastAt = now;
    ++_accepted;
    return true;
}

std::optional<QByteArray> ErrorReporter::payloadFor(const std::exception_ptr &error, const QString &kind,
                                                    const QString &stack, const RawStack &raw)
{
    const ErrorFacts facts = errorFacts(error);
    if (!admit(facts))
        return std::nullopt;
    // Resolving addresses reads debug information: only for a report that is going out.
    return bodyFor(error, facts, kind, !stack.isEmpty() ? stack : resolveStack(raw));
}

QByteArray ErrorReporter::bodyFor(const std::exception_ptr &error, const ErrorFacts &facts, const QString &kind,
                                  const QString &trace) const
{
    OrderedJson p = OrderedJson::object();
    p["kind"] = toStd(kind);
    p["name"] = toStd(facts.errorName);
    p["fp"] = toStd(facts.errorFp);
    // The code and the frame are left out of the event when there is none, not sent as empty text.
    if (const std::optional<QString> code = platformErrorCode(error))
        p["code"] = toStd(*code);
    if (const std::optional<QString> frame = errorFrame(trace))
        p["frame"] = toStd(*frame);

    OrderedJson body = OrderedJson::object();
    if (_endpoint.installationId)
        body["device"] = toStd(*_endpoint.installationId);
    body["env"] = OrderedJson{{"os", toStd(_endpoint.platform)},
                              {"form", toStd(_endpoint.form)},
                              {"clientKind", wire::kClientKind},
                              {"clientVer", toStd(_endpoint.version)}};
    OrderedJson events = OrderedJson::array();
    events.push_back(OrderedJson{{"n", kClientErrorEventName}, {"t", _clock.nowMs()}, {"p", std::move(p)}});
    body["events"] = std::move(events);
    return toJsonBytes(body);
}

// The arguments are taken by value because the coroutine can run on after the caller's own objects
// are gone.
QCoro::Task<void> ErrorReporter::report(std::exception_ptr error, QString kind, QString stack)
{
    // The limits and the stack are taken before the first suspension: an offer counts at once.
    std::optional<ErrorFacts> facts;
    RawStack raw;
    try {
        facts = errorFacts(error);
        if (!admit(*facts))
            co_return;
        if (stack.isEmpty()) {
            // The place of the throw says more than the place of the report, so it is tried first.
            // The fallback must be captured here, as the caller's frames are no longer on the
            // stack after a suspension.
            raw = throwSiteStack(error);
            if (raw.empty())
                raw = captureStackHere();
        }
    } catch (...) {
        co_return;
    }
    std::weak_ptr<bool> alive = _alive;
    QString trace = stack;
    if (trace.isEmpty()) {
        // Reading the debug information takes tens of milliseconds (much more the first time):
        // never on the UI thread.
        try {
            // The lambda copies the raw stack and does not capture this object, so the worker can
            // finish even if the reporter is destroyed meanwhile.
            QFuture<QString> resolving = QtConcurrent::run([raw] { return resolveStack(raw); });
            QCoro::Task<QString> resolved = awaitWorker(std::move(resolving));
            trace = co_await std::move(resolved);
        } catch (...) {
            // Failing to resolve the stack does not stop the report; it goes on with an empty
            // trace.
            trace.clear();
        }
        // The reporter may have been destroyed during the wait, and building the body reads its
        // members, so this check has to come first.
        if (alive.expired())
            co_return;
    }
    std::optional<QByteArray> body;
    try {
        body = bodyFor(error, *facts, kind, trace);
    } catch (...) {
        co_return;
    }
    QCoro::Task<void> sending = send(std::move(*body));
    co_await std::move(sending);
}

QCoro::Task<void> ErrorReporter::send(QByteArray body)
{
    try {
        HttpRequest request;
        request.method = endpoint::kEvents.method;
        request.url = endpointUrl(_endpoint.origin, endpoint::kEvents);
        request.headers = _endpoint.clientHeaders;
        request.headers.set("content-type", "application/json");
        // The token is asked for at each send, not kept from construction. Without one the request
        // goes out with no authorization header.
        if (const std::optional<QString> token = currentToken())
            request.headers.set("authorization", "Bearer " + token->toUtf8());
        request.body = std::move(body);
        request.redirects = RedirectRule::Manual;
        // The answer is not read; a failure or time-out is the end of this report.
        QCoro::Task<std::optional<EventPostAnswer>> posting
            = postEvent(_http, std::move(request), _clock, kErrorReportTimeoutMs, 0);
        co_await std::move(posting);
    } catch (...) {}
}

void reportFrameworkError(ErrorReporter *reporter, std::exception_ptr error, const QString &stack)
{
    if (!reporter)
        return;
    try {
        // The error is copied, not moved, since the scene report below needs it too. The task is
        // not awaited, so the scene does not wait for the network.
        reporter->report(error, QString::fromLatin1(error_kind::kError), stack);
        // A reporter may have been built without a scene reporter; the error report then stands
        // alone.
        if (FailureSceneReporter *scenes = reporter->scenes())
            scenes->reportGlobal(error, QString::fromLatin1(scene_stage::kFrameworkError));
    } catch (...) {}
}

void reportAsyncError(ErrorReporter *reporter, std::exception_ptr error, const QString &stack)
{
    if (!reporter)
        return;
    try {
        reporter->report(error, QString::fromLatin1(error_kind::kRejection), stack);
        if (FailureSceneReporter *scenes = reporter->scenes())
            scenes->reportGlobal(error, QString::fromLatin1(scene_stage::kAsyncError));
    } catch (...) {}
}

// No stack is handed on, so the report looks for one itself.
void reportHookError(ErrorReporter *reporter, std::exception_ptr error, const QString &kind)
{
    if (!reporter)
        return;
    // The kind is compared with the scene stage words, not with the "error" and "rejection" words
    // sent in the event; given one of those, the last branch makes a plain report without a scene.
    if (kind == QLatin1String(scene_stage::kFrameworkError))
        reportFrameworkError(reporter, std::move(error));
    else if (kind == QLatin1String(scene_stage::kAsyncError))
        reportAsyncError(reporter, std::move(error));
    else
        reporter->offer(std::move(error));
}

} // namespace vx
