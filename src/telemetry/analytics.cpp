/*
 * Queues product events that pass the event rules and posts them as JSON batches, while hooks and
 * observers see the same events on the way. An event enters through track, waits in the current
 * batch and leaves through detach, requestFor and send, when the batch is full, its timer fires or
 * a flush is asked for. One batch whose first send failed for a passing reason is held for a
 * single resend; later losses are only counted and reported after a send succeeds. Every delayed
 * step runs on the injected clock, and code that resumes after a wait checks that the object still
 * lives before it touches members.
 */
#include "src/telemetry/analytics.h"

#include "base/completer.h"
#include "base/json.h"
#include "base/qt_http_client.h"
#include "base/spawn.h"
#include "protocol/client_headers.h"
#include "src/telemetry/event_rules.h"
#include "src/telemetry/service_endpoints.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace vx {

namespace {

using PostOutcome = std::optional<QString>;

// The first entry with the key decides: if its value is not a string the answer is none, even if a
// later entry with the same key holds one.
std::optional<QString> textProp(const MetricProps &props, const char *key)
{
    for (const auto &[name, value] : props) {
        if (name == QLatin1String(key))
            return value.typeId() == QMetaType::QString ? std::optional<QString>(value.toString()) : std::nullopt;
    }
    return std::nullopt;
}

// A missing key gives an invalid QVariant, which callers can tell from a stored value by its type.
QVariant propValue(const MetricProps &props, const char *key)
{
    for (const auto &[name, value] : props) {
        if (name == QLatin1String(key))
            return value;
    }
    return {};
}

// Unsigned types have their own branch so that values above the signed 64-bit maximum do not turn
// negative. A type not listed goes through toLongLong, which yields 0 when no conversion exists.
OrderedJson jsonOf(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QString:
        return toStd(value.toString());
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toDouble();
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::ULong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        return uint64_t(value.toULongLong());
    default:
        return int64_t(value.toLongLong());
    }
}

// None means success. The two special codes must be tested before the general range, and
// everything else below 500 counts as http_4xx, so a 302 that requestFor leaves unfollowed is
// reported as "http_4xx".
PostOutcome causeOfStatus(int status)
{
    if (status >= 200 && status <= 299)
        return std::nullopt;
    if (status == 413)
        return QString::fromLatin1(send_cause::kHttp413);
    if (status == 429)
        return QString::fromLatin1(send_cause::kHttp429);
    if (status < 500)
        return QString::fromLatin1(send_cause::kHttp4xx);
    return QString::fromLatin1(send_cause::kHttp5xx);
}

// Causes that may pass by themselves. A 413 or another 4xx would meet the same answer with the
// same body, so send neither holds such a batch nor lengthens the delay for it.
bool isRetryable(const QString &cause)
{
    return cause == QLatin1String(send_cause::kTimeout) || cause == QLatin1String(send_cause::kNetwork)
        || cause == QLatin1String(send_cause::kHttp429) || cause == QLatin1String(send_cause::kHttp5xx);
}

// Completes `done` on every path, since postEvents waits on nothing else; any exception, an
// aborted transfer included, counts as a network failure.
QCoro::Task<void> exchangeInto(std::shared_ptr<HttpClient> client, HttpRequest request, Completer<PostOutcome> done)
{
    try {
        HttpReply reply = co_await client->send(std::move(request));
        // The status is the whole answer: dropping the body stream ends the transfer unread.
        reply.body.reset();
        done.complete(causeOfStatus(reply.status));
    } catch (...) {
        done.complete(PostOutcome(QString::fromLatin1(send_cause::kNetwork)));
    }
}

// Runs its full sleep even when the reply came first; complete then returns false and the finished
// request is not aborted.
QCoro::Task<void> expireInto(Clock &clock, int64_t ms, Completer<PostOutcome> done, std::shared_ptr<AbortSignal> abort)
{
    co_await clock.sleep(ms);
    // Decide first, then abort: the abort's own failure must not win the race.
    if (done.complete(PostOutcome(QString::fromLatin1(send_cause::kTimeout))))
        abort->abort();
}

// Posts one request with a whole-request deadline on `clock`; none on success, else the cause.
QCoro::Task<PostOutcome> postEvents(std::shared_ptr<HttpClient> client, HttpRequest request, Clock &clock)
{
    // The signal is shared between the request and the deadline, so it outlives whichever of the
    // two ends first.
    auto abort = std::make_shared<AbortSignal>();
    request.abort = abort;
    Completer<PostOutcome> done;
    // Both tasks start at the call and run on unawaited; the first to complete `done` settles the
    // result. The deadline starts first, so it covers the whole exchange.
    expireInto(clock, kAnalyticsPostTimeoutMs, done, abort);
    exchangeInto(std::move(client), std::move(request), done);
    co_return co_await done.future();
}

} // namespace

// A null client selects the Qt one. The clock is kept by reference and must outlive this object.
Analytics::Analytics(AnalyticsConfig config, Clock &clock, std::shared_ptr<HttpClient> http)
    : _config(std::move(config)), _clock(clock), _http(http ? std::move(http) : std::make_shared<QtHttpClient>())
{}

// Releasing `_alive` expires the weak pointers held by suspended sends and timers, which then
// return without touching members. Events still queued are not sent here.
Analytics::~Analytics() = default;

// Keeps a failing callback from stopping the steps after it. The exception goes to the error hook
// with an empty stack text, or is dropped when no hook is set.
void Analytics::guarded(const std::function<void()> &step) noexcept
{
    try {
        step();
    } catch (...) {
        if (!_errorHook)
            return;
        try {
            _errorHook(std::current_exception(), QString());
        } catch (...) {
            // The error hook is the last place a failure can go.
        }
    }
}

// An empty token is turned into none, so both signed-out forms compare equal in track and do not
// split a batch.
std::optional<QString> Analytics::currentToken() const
{
    if (!_config.endpoint.token)
        return std::nullopt;
    auto token = _config.endpoint.token();
    if (token && token->isEmpty())
        return std::nullopt;
    return token;
}

// The token callback may throw; that reads as signed out.
bool Analytics::signedIn() const
{
    try {
        return currentToken().has_value();
    } catch (...) {
        return false;
    }
}

// Each consumer runs in its own guarded step, so one that throws does not keep the event from the
// others. The order is failure hook, message observer, queue, breadcrumb, observer.
void Analytics::track(const QString &name, const MetricProps &properties)
{
    // Stays empty both when the rules reject the event and when checking it throws; either way
    // nothing further happens.
    std::optional<MetricProps> accepted;
    guarded([&] { accepted = acceptEventProperties(name, properties); });
    if (!accepted)
        return;
    const MetricProps &props = *accepted;

    // These two events reach the hook only with a textual "code"; source and prepReason are passed
    // as none when absent or not text.
    if (_failureFixesHook && (name == QLatin1String("app_prep_failed") || name == QLatin1String("app_window_failed"))) {
        if (const auto code = textProp(props, "code")) {
            guarded([&] {
                _failureFixesHook(name == QLatin1String("app_window_failed"), *code, textProp(props, "source"),
                                  textProp(props, "prepReason"));
            });
        }
    }
    if (_messageObserver)
        guarded([&] { _messageObserver(name, props); });

    // The run limit stops only the queueing: event 201 is not posted but still reaches the
    // breadcrumb sink and the observer. The token is read before anything is counted, so a
    // throwing token callback leaves the batch and the counter unchanged.
    guarded([&] {
        if (_eventsThisRun >= kAnalyticsEventsPerRun)
            return;
        const std::optional<QString> token = currentToken();
        std::optional<Batch> detached;
        // A batch carries one token: events of the previous user leave in their own batch.
        if (!_batch.events.empty() && token != _batch.token)
            detached = detach();
        // Counted after a possible detach, which also stopped the old timer, so the first event of
        // the new user starts a fresh one below.
        ++_eventsThisRun;
        _batch.token = token;
        _batch.events.push_back({name, props, _clock.nowMs()});
        if (int(_batch.events.size()) >= kAnalyticsBatchSize)
            spawn(flush());
        else if (!_batchTimerRunning)
            startBatchTimer();
        if (detached)
            spawn(send(std::move(*detached)));
    });

    if (_config.breadcrumbSink) {
        guarded([&] {
            MetricProps crumb{{QStringLiteral("name"), name}};
            crumb.append(props);
            _config.breadcrumbSink(QStringLiteral("analytics"), crumb);
        });
    }
    if (_observer)
        guarded([&] { _observer(name, props); });
}

// Empties the queue and cancels its timer in one step. Raising the generation makes a sleeping
// timer stale: a timer started as 1 is passed by detach (2) and by the next start (3), so on
// waking it does nothing to the newer batch.
std::optional<Analytics::Batch> Analytics::detach()
{
    _batchTimerRunning = false;
    ++_batchTimerGeneration;
    if (_batch.events.empty()) {
        _batch.token.reset();
        return std::nullopt;
    }
    Batch batch = std::move(_batch);
    // A moved-from batch has no dependable content, so it is replaced by a fresh one.
    _batch = Batch();
    return batch;
}

void Analytics::startBatchTimer()
{
    _batchTimerRunning = true;
    spawn(runBatchTimer(++_batchTimerGeneration));
}

// The delay is read once at the start; a later change of `_batchDelayMs` applies from the next
// timer on.
QCoro::Task<void> Analytics::runBatchTimer(uint64_t generation)
{
    const std::weak_ptr<bool> alive = _alive;
    co_await _clock.sleep(_batchDelayMs);
    // The liveness test must come first, because the other two read members.
    if (alive.expired() || !_batchTimerRunning || generation != _batchTimerGeneration)
        co_return;
    co_await flush();
}

// The batch is detached before the wait, so events tracked during the post collect in a new one.
QCoro::Task<void> Analytics::flush()
{
    std::optional<Batch> batch = detach();
    if (!batch)
        co_return;
    co_await send(std::move(*batch));
}

// Builds the post from the batch and the endpoint settings. The token comes from the batch, not
// from the current session, so a batch resent after a change of user still goes out under the
// token it was recorded with.
HttpRequest Analytics::requestFor(const Batch &batch) const
{
    OrderedJson body = OrderedJson::object();
    const ServiceEndpoint &client = _config.endpoint;
    if (client.installationId)
        body["device"] = toStd(*client.installationId);
    body["env"] = OrderedJson{{"os", toStd(client.platform)},
                              {"form", toStd(client.form)},
                              {"clientKind", wire::kClientKind},
                              {"clientVer", toStd(client.version)}};
    OrderedJson events = OrderedJson::array();
    for (const Record &record : batch.events) {
        OrderedJson props = OrderedJson::object();
        for (const auto &[key, value] : record.props)
            props[toStd(key)] = jsonOf(value);
        events.push_back(OrderedJson{{"n", toStd(record.name)}, {"p", std::move(props)}, {"t", record.t}});
    }
    body["events"] = std::move(events);

    HttpRequest request;
    request.method = endpoint::kEvents.method;
    request.url = endpointUrl(client.origin, endpoint::kEvents);
    // A shared authorization header is left out, as it could belong to another session than the
    // batch; a batch without a token is posted with none.
    for (const auto &[name, value] : client.clientHeaders.entries()) {
        if (name.toLower() != "authorization")
            request.headers.add(name, value);
    }
    request.headers.set("content-type", "application/json");
    if (batch.token)
        request.headers.set("authorization", "Bearer " + batch.token->toUtf8());
    request.body = toJsonBytes(body);
    // A redirect is an answer here: events never follow one anywhere.
    request.redirects = RedirectRule::Manual;
    return request;
}

// Posts a batch and settles its fate: success, held for one more try, or counted as dropped. A
// given `firstCause` marks a resend and is the cause of the first failure.
QCoro::Task<void> Analytics::send(Batch batch, std::optional<QString> firstCause)
{
    const std::weak_ptr<bool> alive = _alive;
    const int count = int(batch.events.size());
    const bool resend = firstCause.has_value();
    std::optional<QString> cause;
    // Building the request can throw as well; that is treated like a network failure.
    try {
        auto posting = postEvents(_http, requestFor(batch), _clock);
        cause = co_await std::move(posting);
    } catch (...) {
        cause = QString::fromLatin1(send_cause::kNetwork);
    }
    // The object may have been destroyed during the post; from here on members are used.
    if (alive.expired())
        co_return;
    // An unreachable or overloaded service is tried less and less often (a machine without a
    // network would otherwise wake to fail every few seconds); any answer of its own ends that.
    _batchDelayMs = cause && isRetryable(*cause) ? std::min(_batchDelayMs * 2, kAnalyticsBatchDelayMaxMs)
                                                 : kAnalyticsBatchDelayMs;

    if (!cause) {
        if (resend)
            reportOutcome("resent", *firstCause, count);
        // Both values are cleared before reporting, so each loss is reported once. The report is
        // itself a tracked event: it joins a later batch and counts towards the run limit.
        if (_firstDropCause) {
            const QString dropCause = *std::exchange(_firstDropCause, std::nullopt);
            const int dropped = std::exchange(_droppedCount, 0);
            reportOutcome("dropped", dropCause, dropped);
        }
        // A normal success shows that the service answers again, so the held batch gets its second
        // try.
        if (!resend)
            resendHeld();
        co_return;
    }
    // There is one slot. While it is taken, a further batch that fails is dropped, as is a failed
    // resend or a batch with a cause not worth retrying.
    if (!resend && !_held && isRetryable(*cause)) {
        _held = std::move(batch);
        _heldCause = *cause;
        co_return;
    }
    // The count adds up over several drops but the cause stays that of the first. A batch held for
    // "timeout" whose resend ends in "http_5xx" is recorded as "timeout".
    _droppedCount += count;
    if (!_firstDropCause)
        _firstDropCause = resend ? *firstCause : *cause;
}

// The slot is emptied before send starts, so the same batch cannot be resent twice. Passing the
// cause marks it as a resend, which is never held again.
void Analytics::resendHeld()
{
    if (!_held)
        return;
    Batch batch = std::move(*_held);
    _held.reset();
    const QString cause = _heldCause.isEmpty() ? QString::fromLatin1(send_cause::kNetwork) : _heldCause;
    _heldCause.clear();
    spawn(send(std::move(batch), cause));
}

// The number of events is capped at the run limit, 200.
void Analytics::reportOutcome(const char *result, const QString &cause, int events)
{
    track(QStringLiteral("app_telemetry_send"),
          {{QStringLiteral("result"), QString::fromLatin1(result)},
           {QStringLiteral("cause"), cause},
           {QStringLiteral("events"), std::min(events, kAnalyticsEventsPerRun)}});
}

// Abandons and reports come before the flush so that the events they track leave with it.
QCoro::Task<void> Analytics::backgrounded()
{
    // A repeated call keeps the first moment, so the away time is not cut short.
    if (!_backgroundedAt)
        _backgroundedAt = _clock.monotonicMs();
    // Copies: an abandon or a report may take itself out of its live set.
    const auto attempts = _liveAttempts;
    for (const auto &attempt : attempts)
        guarded([&] { attempt->abandon(QStringLiteral("background")); });
    auto reports = _liveViewingReports;
    reports.insert(reports.end(), _livePlaybackReports.begin(), _livePlaybackReports.end());
    for (const auto &report : reports)
        guarded([&] { report->background(); });
    co_await flush();
}

// Without an earlier backgrounded call this does nothing, not even a resend.
void Analytics::foregrounded()
{
    if (!_backgroundedAt)
        return;
    _awayTotalMs += _clock.monotonicMs() - *_backgroundedAt;
    _backgroundedAt.reset();
    resendHeld();
}

void Analytics::sendNow()
{
    spawn(flush());
}

// Includes the absence still running: 5000 ms from earlier ones plus 2000 ms since the last
// backgrounded call gives 7000.
int64_t Analytics::awayMs() const
{
    return _awayTotalMs + (_backgroundedAt ? _clock.monotonicMs() - *_backgroundedAt : 0);
}

// Reports a use of a control, with repeats thinned out and a cap per run. The same action, option,
// level and choice form one key, with "null" for a missing part, as in
// "caption_setting|null|null|null".
void Analytics::control(const ControlReport &report)
{
    const auto part = [](const std::optional<QString> &value) { return value ? *value : QStringLiteral("null"); };
    const QString levelText = report.level.isValid() ? report.level.toString() : QStringLiteral("null");
    const QString key = report.action + QLatin1Char('|') + part(report.option) + QLatin1Char('|') + levelText
        + QLatin1Char('|') + part(report.choice);
    const int64_t now = _clock.monotonicMs();
    const auto last = _lastControlAt.find(key);
    // A repeat after 1999 ms is ignored, one after 2000 ms passes. Ignored repeats do not renew
    // the time, so steady use is still reported about every two seconds.
    if ((last != _lastControlAt.end() && now - last->second < kControlRepeatMs) || _controlsSent >= kControlsPerRun)
        return;
    _lastControlAt[key] = now;
    ++_controlsSent;

    MetricProps props{{QStringLiteral("action"), report.action}};
    if (report.option)
        props.append({QStringLiteral("option"), *report.option});
    // Level and choice are sent for this action only, though they tell repeats apart for all
    // actions.
    if (report.action == QLatin1String("caption_setting")) {
        if (report.level.isValid())
            props.append({QStringLiteral("level"), report.level});
        if (report.choice)
            props.append({QStringLiteral("choice"), *report.choice});
    }
    // The attempt's own source wins; the report's is used when there is no attempt, it has no
    // source, or asking it throws.
    std::optional<QString> source;
    if (report.attempt)
        guarded([&] { source = report.attempt->source(); });
    if (!source)
        source = report.source;
    if (source)
        props.append({QStringLiteral("source"), *source});
    if (report.attempt)
        guarded([&] { props.append({QStringLiteral("attempt"), report.attempt->id()}); });
    track(QStringLiteral("app_control"), props);
}

void Analytics::loginResume(const QString &source, const QString &outcome, std::optional<int64_t> ms)
{
    // The duration is left out when unknown instead of being sent as 0. The cast is needed where
    // int64_t is `long`, which QVariant has no constructor for.
    MetricProps props{{QStringLiteral("source"), source}, {QStringLiteral("outcome"), outcome}};
    if (ms)
        props.append({QStringLiteral("ms"), qlonglong(*ms)});
    track(QStringLiteral("app_login_resume"), props);
}

// A single word outside these lists, compared case-sensitively, discards the whole event.
void Analytics::subtitleExportFinished(const QString &format, const QString &mode, const QString &result, bool offset,
                                       const QString &source)
{
    const auto oneOf = [](const QString &value, std::initializer_list<const char *> words) {
        return std::any_of(words.begin(), words.end(), [&value](const char *w) { return value == QLatin1String(w); });
    };
    if (!oneOf(format, {"srt", "vtt"}) || !oneOf(mode, {"bilingual", "translation", "source"})
        || !oneOf(result, {"ok", "cancelled", "no_subtitles", "error"})
        || !oneOf(source, {"local", "app_player", "web_page"}))
        return;
    track(QStringLiteral("app_subtitle_export"),
          {{QStringLiteral("format"), format},
           {QStringLiteral("mode"), mode},
           {QStringLiteral("result"), result},
           {QStringLiteral("offset"), offset},
           {QStringLiteral("source"), source}});
}

// Translates player metrics into product events; other names are ignored.
void Analytics::fromMetric(const QString &name, const MetricProps &properties)
{
    // "windows" is taken from a different key per action: a "whole_video_stopped" metric with
    // "prepared" 7 becomes action "stopped", windows 7.
    const auto wholeVideo = [&](const char *action, const char *countKey) {
        track(QStringLiteral("app_whole_video"),
              {{QStringLiteral("action"), QString::fromLatin1(action)},
               {QStringLiteral("windows"), propValue(properties, countKey)}});
    };
    if (name == QLatin1String("player_fullscreen")) {
        // Only entering fullscreen is reported; leaving it, or an "on" that is not a bool, gives
        // no event.
        const QVariant on = propValue(properties, "on");
        if (on.typeId() == QMetaType::Bool && on.toBool())
            track(QStringLiteral("app_fullscreen"), {{QStringLiteral("via"), propValue(properties, "via")}});
    } else if (name == QLatin1String("whole_video_start")) {
        wholeVideo("start", "total");
    } else if (name == QLatin1String("whole_video_done")) {
        wholeVideo("done", "total");
    } else if (name == QLatin1String("whole_video_stopped")) {
        wholeVideo("stopped", "prepared");
    }
}

namespace {

// Compares by address and does nothing when the item is absent. It may release the last owner,
// which is why backgrounded walks over copies.
template<typename T>
void removeFrom(std::vector<std::shared_ptr<T>> &items, const T *item)
{
    items.erase(std::remove_if(items.begin(), items.end(), [item](const auto &p) { return p.get() == item; }),
                items.end());
}

} // namespace

void Analytics::attemptStarted(std::shared_ptr<AnalyticsAttempt> attempt)
{
    if (!attempt)
        return;
    // Registered before the hook runs, so the attempt is already live if the hook calls back into
    // this object.
    _liveAttempts.push_back(attempt);
    if (_attemptStartedHook) {
        try {
            _attemptStartedHook(std::move(attempt));
        } catch (...) {
            // A hook that fails does not stop the start being reported.
        }
    }
}

void Analytics::attemptSettled(const AnalyticsAttempt *attempt)
{
    removeFrom(_liveAttempts, attempt);
}

void Analytics::reportStarted(LiveReportKind kind, std::shared_ptr<AnalyticsLiveReport> report)
{
    if (report)
        (kind == LiveReportKind::viewing ? _liveViewingReports : _livePlaybackReports).push_back(std::move(report));
}

// The caller does not say which kind the report was, so both lists are searched.
void Analytics::reportEnded(const AnalyticsLiveReport *report)
{
    removeFrom(_liveViewingReports, report);
    removeFrom(_livePlaybackReports, report);
}

// Searches viewing reports only, in the order they started; the first match wins.
std::shared_ptr<AnalyticsLiveReport> Analytics::liveViewingOf(const QString &attemptId) const
{
    for (const auto &report : _liveViewingReports) {
        if (report->attemptId() == attemptId)
            return report;
    }
    return nullptr;
}

} // namespace vx
