/*
 * Restarts a single-shot timer as a reply makes progress and aborts the request's signal when the
 * timer runs out. The wrapped client touches the watch once the head is in and wraps the reply's
 * body, which touches it again after a read returns. The wrappers share ownership of the watch, so
 * it lives as long as a body is being read. The read that reports the end restarts the count too,
 * so stop() has to follow the last one.
 */
#include "gateway/read_idle.h"

namespace vx {

namespace {

class WatchedBody final : public HttpBodyStream {
public:
    WatchedBody(std::unique_ptr<HttpBodyStream> inner, std::shared_ptr<ReadIdleWatch> watch)
        : _inner(std::move(inner)), _watch(std::move(watch))
    {}

    QCoro::Task<std::optional<QByteArray>> next() override
    {
        // If the inner read throws, the touch is skipped: a failure is not progress.
        std::optional<QByteArray> chunk = co_await _inner->next();
        _watch->touch();
        co_return chunk;
    }

    QCoro::Task<bool> readInto(QByteArray &into, int64_t most) override
    {
        const bool more = co_await _inner->readInto(into, most);
        _watch->touch();
        co_return more;
    }

private:
    std::unique_ptr<HttpBodyStream> _inner;
    std::shared_ptr<ReadIdleWatch> _watch;
};

// Borrows the client for one request: closing it is not this layer's to do.
class WatchedClient final : public HttpClient {
public:
    WatchedClient(std::shared_ptr<HttpClient> inner, std::shared_ptr<ReadIdleWatch> watch, std::function<void()> onHead)
        : _inner(std::move(inner)), _watch(std::move(watch)), _onHead(std::move(onHead))
    {}

    QCoro::Task<HttpReply> send(HttpRequest request) override
    {
        HttpReply reply = co_await _inner->send(std::move(request));
        _watch->touch();
        if (_onHead)
            _onHead();
        if (reply.body)
            reply.body = std::make_unique<WatchedBody>(std::move(reply.body), _watch);
        co_return reply;
    }

    void close() override {}

private:
    std::shared_ptr<HttpClient> _inner;
    std::shared_ptr<ReadIdleWatch> _watch;
    std::function<void()> _onHead;
};

} // namespace

ReadIdleWatch::ReadIdleWatch(std::chrono::milliseconds limit, std::shared_ptr<AbortSignal> signal)
    : _signal(std::move(signal))
{
    _timer.setSingleShot(true);
    _timer.setInterval(std::max(limit, std::chrono::milliseconds(0)));
    QObject::connect(&_timer, &QTimer::timeout, [this] {
        // Set before the abort, so that code the abort runs already sees tripped() as true.
        _tripped = true;
        _signal->abort();
    });
}

std::shared_ptr<HttpClient> ReadIdleWatch::watching(std::shared_ptr<HttpClient> client, std::function<void()> onHead)
{
    return std::make_shared<WatchedClient>(std::move(client), shared_from_this(), std::move(onHead));
}

void ReadIdleWatch::touch()
{
    // A chunk that arrives after the limit passed must not arm the timer for a second abort.
    if (!_tripped)
        _timer.start();
}

} // namespace vx
