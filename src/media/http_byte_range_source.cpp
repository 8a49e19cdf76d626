#include "src/media/http_byte_range_source.h"

#include "base/completer.h"
#include "base/http_send.h"
#include "base/network_error_client.h"
#include "base/qt_http_client.h"
#include "base/with_timeout.h"

#include <QTimer>

#include <algorithm>
#include <chrono>

namespace vx {

HttpRangeNotHonoured::HttpRangeNotHonoured(int status)
    : std::runtime_error("range not honoured: " + std::to_string(status)), _status(status)
{}

std::optional<int64_t> contentRangeTotal(const QByteArray &value)
{
    const QByteArray text = value.trimmed();
    if (!text.startsWith("bytes "))
        return std::nullopt;
    const qsizetype slash = text.lastIndexOf('/');
    if (slash < 0)
        return std::nullopt;
    const QByteArray total = text.mid(slash + 1).trimmed();
    if (total.isEmpty() || total.size() > 18
        || !std::all_of(total.begin(), total.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return total.toLongLong();
}

struct HttpByteRangeSource::State {
    std::shared_ptr<HttpClient> client;
    AbortSignal closing; // trips on close: every read in flight aborts its request
    bool closed = false;
};

namespace {

// The probe asks for one byte; a 206 body is never longer than what was asked.
constexpr int64_t kProbeBodyLimit = 1;

struct RangedAnswer {
    int status = 0;
    HttpHeaders headers;
    QByteArray body;
};

// The head, and the body only when it is the part asked for: a server that ignores the range
// would otherwise send us the whole file. Dropping an unread body aborts its transfer.
QCoro::Task<RangedAnswer> rangedExchange(std::shared_ptr<HttpClient> client, HttpRequest request, int64_t limit)
{
    HttpReply reply = co_await client->send(std::move(request));
    RangedAnswer answer{reply.status, reply.headers, {}};
    if (reply.status == 206 && reply.body)
        answer.body = co_await readBody(*reply.body, limit, reply.status, reply.headers);
    co_return answer;
}

QCoro::Task<void> rangedExchangeInto(std::shared_ptr<HttpClient> client, HttpRequest request, int64_t limit,
                                     Completer<RangedAnswer> done)
{
    try {
        done.complete(co_await rangedExchange(std::move(client), std::move(request), limit));
    } catch (...) {
        done.completeError(std::current_exception());
    }
}

// The exchange bounded as a whole: TimeoutError once `timeout` passed, the request aborted.
// `closing`, when set, aborts the request too.
QCoro::Task<RangedAnswer> boundedExchange(std::shared_ptr<HttpClient> client, HttpRequest request, int64_t limit,
                                          std::chrono::milliseconds timeout, std::shared_ptr<void> keepAlive,
                                          AbortSignal *closing)
{
    auto abort = std::make_shared<AbortSignal>();
    request.abort = abort;
    const int subscription = closing ? closing->subscribe([abort] { abort->abort(); }) : 0;

    Completer<RangedAnswer> done;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [done, abort]() mutable {
        // Decide first, then abort: the abort's own failure must not win.
        done.completeError(TimeoutError());
        abort->abort();
    });
    timer.start(std::max(timeout, std::chrono::milliseconds(0)));
    rangedExchangeInto(std::move(client), std::move(request), limit, done);

    std::exception_ptr failure;
    RangedAnswer answer;
    try {
        answer = co_await done.future();
    } catch (...) {
        failure = std::current_exception();
    }
    timer.stop();
    if (closing)
        closing->unsubscribe(subscription);
    keepAlive.reset();
    if (failure)
        std::rethrow_exception(failure);
    co_return answer;
}

HttpRequest rangeRequest(const QUrl &uri, int64_t first, int64_t last)
{
    HttpRequest request;
    request.url = uri;
    request.headers.set("range", "bytes=" + QByteArray::number(qint64(first)) + '-' + QByteArray::number(qint64(last)));
    request.headers.set("accept-encoding", "identity");
    return request;
}

std::chrono::milliseconds policyMs(const RuntimePolicy &policy, PolicyKey key)
{
    return std::chrono::ceil<std::chrono::milliseconds>(policy.duration(key));
}

} // namespace

HttpByteRangeSource::HttpByteRangeSource(QUrl uri, RuntimePolicy policy, std::shared_ptr<State> state, int64_t size)
    : _uri(std::move(uri)), _policy(std::move(policy)), _state(std::move(state)), _size(size)
{}

HttpByteRangeSource::~HttpByteRangeSource()
{
    close();
}

QCoro::Task<std::unique_ptr<HttpByteRangeSource>> HttpByteRangeSource::open(QUrl uri, RuntimePolicy policy,
                                                                            ClientFactory makeClient)
{
    auto state = std::make_shared<State>();
    state->client = makeClient ? makeClient()
                               : std::make_shared<NetworkErrorClient>(std::make_shared<QtHttpClient>());
    // Qt has no separate connect time-out: the probe as a whole stands for the connection.
    const auto connectLimit = policyMs(policy, policy::app::connectMs);
    RangedAnswer answer;
    try {
        // Named first: a temporary built inside the awaited expression is destroyed twice by g++ 12.
        HttpRequest probe = rangeRequest(uri, 0, 0);
        auto exchange = boundedExchange(state->client, std::move(probe), kProbeBodyLimit, connectLimit, state, nullptr);
        answer = co_await std::move(exchange);
    } catch (const TimeoutError &) {
        state->client->close();
        throw HttpDeadlineExceeded(uri, connectLimit);
    } catch (...) {
        state->client->close();
        throw;
    }
    std::optional<int64_t> total;
    if (answer.status == 206) {
        if (const auto range = answer.headers.value("content-range"))
            total = contentRangeTotal(*range);
    }
    if (!total || *total <= 0) {
        state->client->close();
        co_return std::unique_ptr<HttpByteRangeSource>();
    }
    co_return std::unique_ptr<HttpByteRangeSource>(
        new HttpByteRangeSource(std::move(uri), std::move(policy), std::move(state), *total));
}

QCoro::Task<QByteArray> HttpByteRangeSource::read(int64_t start, int64_t end)
{
    if (start < 0 || end < start)
        throw std::invalid_argument("byte range: start must be >= 0 and end >= start");
    // The source may be closed or destroyed while this read waits: hold its state, not `this`.
    const std::shared_ptr<State> state = _state;
    if (state->closed)
        throw HttpTransportError(QStringLiteral("source closed"), _uri);
    end = std::min(end, _size);
    if (start >= end)
        co_return QByteArray();
    const int64_t length = end - start;
    RangedAnswer answer;
    try {
        HttpRequest request = rangeRequest(_uri, start, end - 1);
        auto exchange = boundedExchange(state->client, std::move(request), length,
                                        policyMs(_policy, policy::app::identityReadMs), state, &state->closing);
        answer = co_await std::move(exchange);
    } catch (const TimeoutError &) {
        throw MediaReadTimeout();
    }
    if (answer.status != 206)
        throw HttpRangeNotHonoured(answer.status);
    co_return answer.body;
}

void HttpByteRangeSource::close()
{
    if (!_state || _state->closed)
        return;
    _state->closed = true;
    _state->closing.abort();
    _state->client->close();
}

} // namespace vx
