// Raw messages on named channels between the host side and the application side.
// Thread contract: a messenger, its handlers and every send live on the thread that owns the
// engine (the UI thread). A BinaryReply may be moved to another thread and sent from there;
// the reply is still delivered on the UI thread.
#pragma once

#include "engine/engine_export.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace vx {

namespace detail {
struct PendingReply;
struct ReplyAwaiter;
} // namespace detail

// The one answer to one message. Sending twice is ignored; a reply dropped without being
// sent answers with an empty reply, so the caller never waits on a handler that forgot it.
class VX_ENGINE_API BinaryReply {
public:
    BinaryReply() = default;
    explicit BinaryReply(std::shared_ptr<detail::PendingReply> pending);
    BinaryReply(BinaryReply &&) noexcept = default;
    BinaryReply &operator=(BinaryReply &&other) noexcept;
    BinaryReply(const BinaryReply &) = delete;
    BinaryReply &operator=(const BinaryReply &) = delete;
    ~BinaryReply();

    void send(QByteArray reply);
    bool isSent() const;

private:
    std::shared_ptr<detail::PendingReply> _pending;
};

class VX_ENGINE_API BinaryMessenger : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(const QByteArray &message, BinaryReply reply)>;
    // nullopt: nobody on the other side handles the channel.
    using ReplyCallback = std::function<void(std::optional<QByteArray> reply)>;

    explicit BinaryMessenger(QObject *parent = nullptr);
    ~BinaryMessenger() override;

    // Joins two messengers: what one sends, the other's handlers receive.
    static void link(BinaryMessenger &a, BinaryMessenger &b);

    // An empty handler removes the channel's handler.
    void setMessageHandler(const QString &channel, Handler handler);
    bool hasMessageHandler(const QString &channel) const;

    // Delivers on a later turn of the event loop, never inside this call, and in the order
    // sent; the reply, if wanted, also arrives on a later turn, and only while this messenger
    // lives.
    void send(const QString &channel, QByteArray message, ReplyCallback onReply = {});
    // Ends also when this messenger goes before the answer comes, with nullopt (nobody answers).
    QCoro::Task<std::optional<QByteArray>> sendAsync(QString channel, QByteArray message);

private:
    friend struct detail::ReplyAwaiter;

    void post(const QString &channel, QByteArray message, ReplyCallback onReply, bool answerWhenSenderGone);
    void deliver(const QString &channel, const QByteArray &message, std::shared_ptr<detail::PendingReply> pending);

    QPointer<BinaryMessenger> _peer;
    QHash<QString, std::shared_ptr<Handler>> _handlers;
};

} // namespace vx
