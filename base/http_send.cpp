#include "base/http_send.h"

#include "base/completer.h"

#include <QTimer>

#include <algorithm>
#include <limits>

namespace vx {

namespace {

// Room for the announced length, made once so that the body is not moved at every growth; an
// announcement beyond the cap reserves no more than the cap. A large body takes a huge-page
// backed buffer, from `buffers` when the caller has a pool.
void reserveFor(QByteArray &bytes, std::optional<int64_t> expectedBytes, int64_t maxBytes,
                const std::shared_ptr<BlockBuffers> &buffers)
{
    if (!expectedBytes || *expectedBytes <= 0)
        return;
    const auto capacity = qsizetype(std::min(*expectedBytes, maxBytes));
    if (buffers) {
        bytes = buffers->take(capacity);
        return;
    }
    if (capacity >= kHugePageBytes) {
        bytes = hugePageBacked(capacity);
        return;
    }
    bytes.reserve(capacity);
}

// How much more a read may bring: what the cap leaves, and one byte more to learn that the body
// goes on past it.
int64_t roomPastCap(const QByteArray &bytes, int64_t maxBytes)
{
    const int64_t room = std::max<int64_t>(maxBytes - int64_t(bytes.size()), 0);
    return room == std::numeric_limits<int64_t>::max() ? room : room + 1;
}

} // namespace

QCoro::Task<QByteArray> readBody(HttpBodyStream &body, int64_t maxBytes, int status, HttpHeaders headers,
                                 std::optional<int64_t> expectedBytes, std::shared_ptr<BlockBuffers> buffers)
{
    QByteArray bytes;
    reserveFor(bytes, expectedBytes, maxBytes, buffers);
    // One byte past the cap is enough to know the body passes it.
    while (co_await body.readInto(bytes, roomPastCap(bytes, maxBytes))) {
        if (int64_t(bytes.size()) > maxBytes)
            throw HttpBodyTooLarge(status, std::move(headers), maxBytes);
    }
    co_return bytes;
}

namespace {

// The first `wanted` bytes of a body; what follows is never read.
QCoro::Task<QByteArray> readBodyStart(HttpBodyStream &body, int64_t wanted, int64_t maxBytes, int status,
                                      HttpHeaders headers, std::optional<int64_t> expectedBytes,
                                      const std::shared_ptr<BlockBuffers> &buffers)
{
    QByteArray bytes;
    reserveFor(bytes, expectedBytes ? std::optional<int64_t>(std::min(*expectedBytes, wanted)) : std::nullopt, maxBytes,
               buffers);
    while (int64_t(bytes.size()) < wanted) {
        const int64_t most = std::min(wanted - int64_t(bytes.size()), roomPastCap(bytes, maxBytes));
        if (!co_await body.readInto(bytes, most))
            break;
        if (int64_t(bytes.size()) > maxBytes)
            throw HttpBodyTooLarge(status, std::move(headers), maxBytes);
    }
    co_return bytes;
}

QCoro::Task<HttpResponse> exchange(std::shared_ptr<HttpClient> client, HttpRequest request, SendOptions options)
{
    const QUrl url = request.url;
    HttpReply reply = co_await client->send(std::move(request));
    const std::optional<int64_t> wanted = options.wantedBodyBytes ? options.wantedBodyBytes(reply) : std::nullopt;
    if (!wanted && reply.contentLength && *reply.contentLength > options.maxBodyBytes)
        throw HttpBodyTooLarge(reply.status, reply.headers, options.maxBodyBytes);
    HttpResponse response;
    response.status = reply.status;
    response.reasonPhrase = reply.reasonPhrase;
    response.headers = reply.headers;
    response.url = url;
    response.isRedirect = reply.isRedirect;
    if (reply.body && wanted) {
        response.body = co_await readBodyStart(*reply.body, *wanted, options.maxBodyBytes, reply.status, reply.headers,
                                               reply.contentLength, options.buffers);
    } else if (reply.body) {
        response.body = co_await readBody(*reply.body, options.maxBodyBytes, reply.status, reply.headers,
                                          reply.contentLength, options.buffers);
    }
    co_return response;
}

QCoro::Task<void> exchangeInto(std::shared_ptr<HttpClient> client, HttpRequest request, SendOptions options,
                               Completer<HttpResponse> done)
{
    try {
        done.complete(co_await exchange(std::move(client), std::move(request), std::move(options)));
    } catch (...) {
        done.completeError(std::current_exception());
    }
}

} // namespace

QCoro::Task<HttpResponse> sendRequest(std::shared_ptr<HttpClient> client, HttpRequest request, SendOptions options)
{
    auto abort = std::make_shared<AbortSignal>();
    std::shared_ptr<AbortSignal> callerAbort = std::move(request.abort);
    int callerSubscription = 0;
    if (callerAbort)
        callerSubscription = callerAbort->subscribe([abort] { abort->abort(); });
    request.abort = abort;

    Completer<HttpResponse> done;
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline, &QTimer::timeout, [done, abort, url = request.url, limit = options.deadline]() mutable {
        // Decide first, then abort: the abort's own failure must not win the race.
        done.completeError(HttpDeadlineExceeded(url, limit));
        abort->abort();
    });
    deadline.start(std::max(options.deadline, std::chrono::milliseconds(0)));

    exchangeInto(std::move(client), std::move(request), options, done);
    std::exception_ptr failure;
    std::optional<HttpResponse> response;
    try {
        response.emplace(co_await done.future());
    } catch (...) {
        failure = std::current_exception();
    }
    deadline.stop();
    if (callerAbort)
        callerAbort->unsubscribe(callerSubscription);
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(*response);
}

} // namespace vx
