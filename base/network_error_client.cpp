/*
 * Runs a request through the inner client and rethrows its input/output failures as transport
 * errors that carry the request address. Failures can surface twice: while the reply is awaited,
 * and later while its body is read. The send step covers the first and wraps the body in a stream
 * that covers the second.
 */
#include "base/network_error_client.h"

namespace vx {

namespace {

HttpTransportError transportErrorOf(const HttpIoError &error, const QUrl &url)
{
    return HttpTransportError(error.typeName + QStringLiteral(": ") + error.text, url);
}

class TransportBodyStream final : public HttpBodyStream {
public:
    TransportBodyStream(std::unique_ptr<HttpBodyStream> inner, QUrl url)
        : _inner(std::move(inner)), _url(std::move(url))
    {}

    QCoro::Task<std::optional<QByteArray>> next() override
    {
        try {
            co_return co_await _inner->next();
        } catch (const HttpIoError &error) {
            throw transportErrorOf(error, _url);
        }
    }

    QCoro::Task<bool> readInto(QByteArray &into, int64_t most) override
    {
        try {
            co_return co_await _inner->readInto(into, most);
        } catch (const HttpIoError &error) {
            throw transportErrorOf(error, _url);
        }
    }

private:
    std::unique_ptr<HttpBodyStream> _inner;
    QUrl _url;
};

QCoro::Task<HttpReply> sendThrough(std::shared_ptr<HttpClient> inner, HttpRequest request)
{
    // Copied first, because the request is moved into the inner client before either failure path
    // needs its address.
    const QUrl url = request.url;
    std::optional<HttpReply> reply;
    try {
        reply.emplace(co_await inner->send(std::move(request)));
    } catch (const HttpIoError &error) {
        throw transportErrorOf(error, url);
    }
    // A reply without a body stays without one.
    if (reply->body)
        reply->body = std::make_unique<TransportBodyStream>(std::move(reply->body), url);
    co_return std::move(*reply);
}

} // namespace

QCoro::Task<HttpReply> NetworkErrorClient::send(HttpRequest request)
{
    // The coroutine holds its own reference to the inner client, so it does not depend on this
    // layer staying alive.
    return sendThrough(_inner, std::move(request));
}

} // namespace vx
