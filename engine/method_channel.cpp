/*
 * Carries method calls and replies across a BinaryMessenger as codec bytes. An incoming message is
 * decoded into a call and handed to the handler with a MethodReply, which encodes the answer; an
 * outgoing call is encoded, sent, and its reply decoded into a MethodResult. The messenger is held
 * weakly, so each use first checks that it still exists.
 */
#include "engine/method_channel.h"

#include <QDebug>

namespace vx {

void MethodReply::success(const ChannelValue &value)
{
    _reply.send(encodeSuccessEnvelope(value));
}

void MethodReply::error(const QString &code, std::optional<QString> message, const ChannelValue &details)
{
    _reply.send(encodeErrorEnvelope(MethodError{code, std::move(message), details}));
}

void MethodReply::notImplemented()
{
    // Empty bytes mean "not implemented" on the wire; success and error envelopes start with 0x00
    // or 0x01, so they are never empty.
    _reply.send(QByteArray());
}

MethodChannel::MethodChannel(BinaryMessenger &messenger, QString name) : _messenger(&messenger), _name(std::move(name))
{}

MethodChannel::~MethodChannel()
{
    // A channel used only for outgoing calls must not clear a handler that another channel
    // installed under the same name.
    if (_hasHandler && _messenger)
        _messenger->setMessageHandler(_name, {});
}

void MethodChannel::setMethodCallHandler(Handler handler)
{
    if (!_messenger)
        return;
    // Recorded before the handler is moved into the callback below, after which its state is
    // unspecified.
    _hasHandler = bool(handler);
    if (!handler) {
        _messenger->setMessageHandler(_name, {});
        return;
    }
    _messenger->setMessageHandler(
        _name, [handler = std::move(handler), name = _name](const QByteArray &message, BinaryReply binaryReply) {
            MethodReply reply(std::move(binaryReply));
            MethodCall call;
            try {
                call = decodeMethodCall(message);
            } catch (const CodecError &e) {
                reply.error(QStringLiteral("malformed_call"), QString::fromUtf8(e.what()));
                return;
            }
            handler(call, std::move(reply));
        });
}

QCoro::Task<MethodResult> MethodChannel::invokeMethod(QString method, ChannelValue arguments)
{
    // Everything taken from `this` is copied before the first suspension: the channel may
    // be gone when the answer comes.
    QPointer<BinaryMessenger> messenger = _messenger;
    const QString name = _name;
    if (!messenger)
        co_return MethodResult::notAvailable();
    QByteArray message;
    try {
        message = encodeMethodCall(MethodCall{std::move(method), std::move(arguments)});
    } catch (const CodecError &e) {
        co_return MethodResult::failure(
            MethodError{QStringLiteral("unencodable_call"), QString::fromUtf8(e.what()), {}});
    }
    // No reply at all means nobody handles the channel, whereas a present but empty reply decodes
    // as not implemented.
    const std::optional<QByteArray> reply = co_await messenger->sendAsync(name, std::move(message));
    if (!reply)
        co_return MethodResult::notAvailable();
    try {
        co_return decodeEnvelope(*reply);
    } catch (const CodecError &e) {
        co_return MethodResult::failure(
            MethodError{QStringLiteral("malformed_reply"), QString::fromUtf8(e.what()), {}});
    }
}

void MethodChannel::invokeMethodWithoutReply(const QString &method, const ChannelValue &arguments)
{
    if (!_messenger)
        return;
    // There is no result to carry a failure, so arguments nested too deeply are logged and nothing
    // is sent.
    try {
        _messenger->send(_name, encodeMethodCall(MethodCall{method, arguments}));
    } catch (const CodecError &e) {
        qWarning("channel %s: cannot encode %s: %s", qUtf8Printable(_name), qUtf8Printable(method), e.what());
    }
}

} // namespace vx
