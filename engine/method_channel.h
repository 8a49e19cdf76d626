// Named method channels over a BinaryMessenger: calls with a method name and arguments, and
// replies of success, error or "not implemented".
// Thread contract: as BinaryMessenger; a MethodReply may be answered from any thread.
#pragma once

#include "engine/binary_messenger.h"
#include "engine/engine_export.h"
#include "engine/message_codec.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

namespace vx {

// The handler's side of one call. Answers once; an unanswered reply that goes out of scope
// answers "not implemented".
class VX_ENGINE_API MethodReply {
public:
    explicit MethodReply(BinaryReply reply) : _reply(std::move(reply)) {}
    MethodReply(MethodReply &&) noexcept = default;
    MethodReply &operator=(MethodReply &&) noexcept = default;

    void success(const ChannelValue &value = {});
    void error(const QString &code, std::optional<QString> message = std::nullopt, const ChannelValue &details = {});
    void notImplemented();
    bool isSent() const { return _reply.isSent(); }

private:
    BinaryReply _reply;
};

class VX_ENGINE_API MethodChannel {
public:
    using Handler = std::function<void(const MethodCall &call, MethodReply reply)>;

    MethodChannel(BinaryMessenger &messenger, QString name);
    // Removes the handler this channel installed, so a released channel stops answering.
    ~MethodChannel();
    MethodChannel(const MethodChannel &) = delete;
    MethodChannel &operator=(const MethodChannel &) = delete;

    const QString &name() const { return _name; }

    // A call whose bytes do not decode is answered with the error "malformed_call".
    void setMethodCallHandler(Handler handler);

    // Resolves with the other side's answer; `notAvailable` when nobody handles the channel.
    // The channel object may be destroyed while the call is under way.
    QCoro::Task<MethodResult> invokeMethod(QString method, ChannelValue arguments = {});
    // Sends without waiting for, or wanting, an answer.
    void invokeMethodWithoutReply(const QString &method, const ChannelValue &arguments = {});

private:
    QPointer<BinaryMessenger> _messenger;
    QString _name;
    bool _hasHandler = false;
};

} // namespace vx
