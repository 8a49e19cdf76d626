#include "engine/binary_messenger.h"

#include <QCoreApplication>
#include <QDebug>

#include <atomic>
#include <coroutine>
#include <exception>

namespace vx {

namespace detail {

struct PendingReply {
    QPointer<BinaryMessenger> sender;
    BinaryMessenger::ReplyCallback callback;
    // An awaited send is answered even after its messenger went (with "nobody answers"): the
    // coroutine waiting on it would otherwise never resume, and its whole chain of frames leaks.
    bool answerWhenSenderGone = false;
    std::atomic<bool> done{false};

    // Safe from any thread: the callback always runs on the application's thread, and only
    // while the messenger that sent the message is alive, unless it answers an awaited send.
    void complete(std::optional<QByteArray> reply, const std::shared_ptr<PendingReply> &self)
    {
        if (done.exchange(true) || !callback)
            return;
        auto *app = QCoreApplication::instance();
        if (!app)
            return;
        QMetaObject::invokeMethod(
            app,
            [self, reply = std::move(reply)]() mutable {
                if (!self->sender) {
                    if (!self->answerWhenSenderGone)
                        return;
                    reply.reset();
                }
                auto callback = std::move(self->callback);
                callback(std::move(reply));
            },
            Qt::QueuedConnection);
    }
};

} // namespace detail

BinaryReply::BinaryReply(std::shared_ptr<detail::PendingReply> pending) : _pending(std::move(pending))
{}

BinaryReply &BinaryReply::operator=(BinaryReply &&other) noexcept
{
    if (this != &other) {
        if (_pending && !_pending->done)
            _pending->complete(QByteArray(), _pending);
        _pending = std::move(other._pending);
    }
    return *this;
}

BinaryReply::~BinaryReply()
{
    if (_pending && !_pending->done)
        _pending->complete(QByteArray(), _pending);
}

void BinaryReply::send(QByteArray reply)
{
    if (_pending)
        _pending->complete(std::move(reply), _pending);
}

bool BinaryReply::isSent() const
{
    return _pending && _pending->done;
}

BinaryMessenger::BinaryMessenger(QObject *parent) : QObject(parent)
{}

BinaryMessenger::~BinaryMessenger() = default;

void BinaryMessenger::link(BinaryMessenger &a, BinaryMessenger &b)
{
    a._peer = &b;
    b._peer = &a;
}

void BinaryMessenger::setMessageHandler(const QString &channel, Handler handler)
{
    if (handler)
        _handlers.insert(channel, std::make_shared<Handler>(std::move(handler)));
    else
        _handlers.remove(channel);
}

bool BinaryMessenger::hasMessageHandler(const QString &channel) const
{
    return _handlers.contains(channel);
}

void BinaryMessenger::send(const QString &channel, QByteArray message, ReplyCallback onReply)
{
    post(channel, std::move(message), std::move(onReply), false);
}

void BinaryMessenger::post(const QString &channel, QByteArray message, ReplyCallback onReply, bool answerWhenSenderGone)
{
    auto pending = std::make_shared<detail::PendingReply>();
    pending->sender = this;
    pending->callback = std::move(onReply);
    pending->answerWhenSenderGone = answerWhenSenderGone;
    auto *app = QCoreApplication::instance();
    if (!_peer || !app) {
        pending->complete(std::nullopt, pending);
        return;
    }
    // Posted to the application object rather than the peer, so a peer that goes away in
    // the meantime still yields "nobody answers" instead of a silently dropped message.
    QMetaObject::invokeMethod(
        app,
        [peer = _peer, channel, message = std::move(message), pending]() {
            if (peer)
                peer->deliver(channel, message, pending);
            else
                pending->complete(std::nullopt, pending);
        },
        Qt::QueuedConnection);
}

void BinaryMessenger::deliver(const QString &channel, const QByteArray &message,
                              std::shared_ptr<detail::PendingReply> pending)
{
    // Hold the handler itself: it may replace or remove its own registration while it runs.
    const std::shared_ptr<Handler> handler = _handlers.value(channel);
    if (!handler) {
        pending->complete(std::nullopt, pending);
        return;
    }
    try {
        (*handler)(message, BinaryReply(pending));
    } catch (const std::exception &e) {
        qWarning("channel %s: handler failed: %s", qUtf8Printable(channel), e.what());
    } catch (...) {
        qWarning("channel %s: handler failed", qUtf8Printable(channel));
    }
}

namespace detail {

struct ReplyAwaiter {
    BinaryMessenger *messenger;
    QString channel;
    QByteArray message;
    std::optional<QByteArray> reply;

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> handle)
    {
        // The reply always arrives on a later turn of the event loop, so resuming from the
        // callback never happens inside this call.
        messenger->post(
            channel, std::move(message),
            [this, handle](std::optional<QByteArray> r) {
                reply = std::move(r);
                handle.resume();
            },
            true);
    }

    std::optional<QByteArray> await_resume() { return std::move(reply); }
};

} // namespace detail

QCoro::Task<std::optional<QByteArray>> BinaryMessenger::sendAsync(QString channel, QByteArray message)
{
    // A named awaiter: g++ 12 mishandles the lifetime of a braced temporary in co_await.
    detail::ReplyAwaiter awaiter{this, std::move(channel), std::move(message), std::nullopt};
    std::optional<QByteArray> reply = co_await awaiter;
    co_return reply;
}

} // namespace vx
