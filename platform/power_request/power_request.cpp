#include "platform/power_request/power_request.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>

#include <optional>

namespace vx {

namespace {

// A missing service answers the call itself at once with an error; asking the bus first would
// only add a call with the bus's long default time-out.
bool connected(const QDBusConnection &bus)
{
    return bus.isConnected();
}

// login1's Inhibit("sleep", who, why, "block") gives a descriptor; closing it lifts the inhibitor.
class SleepInhibitor final : public PowerRequest {
public:
    bool create() override { return connected(QDBusConnection::systemBus()); }

    bool set() override
    {
        if (_held.isValid())
            return true;
        QDBusMessage call = QDBusMessage::createMethodCall(
            QString::fromLatin1(kService), QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
        call << QStringLiteral("sleep") << QString::fromLatin1(kKeepAwakeApplication)
             << QString::fromLatin1(kKeepAwakeReason) << QStringLiteral("block");
        const QDBusMessage reply
            = QDBusConnection::systemBus().call(call, QDBus::Block, int(kPowerRequestCallTimeout.count()));
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return false;
        const auto fd = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().constFirst());
        if (!fd.isValid())
            return false;
        _held = fd;
        return true;
    }

    bool clear() override
    {
        // The descriptor object owns a duplicate; giving it up closes it.
        _held = QDBusUnixFileDescriptor();
        return true;
    }

private:
    static constexpr char kService[] = "org.freedesktop.login1";
    QDBusUnixFileDescriptor _held;
};

class ScreenSaverInhibitor final : public PowerRequest {
public:
    bool create() override { return connected(QDBusConnection::sessionBus()); }

    bool set() override
    {
        if (_cookie)
            return true;
        QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                           QString::fromLatin1(kService), QStringLiteral("Inhibit"));
        call << QString::fromLatin1(kKeepAwakeApplication) << QString::fromLatin1(kKeepAwakeReason);
        const QDBusMessage reply
            = QDBusConnection::sessionBus().call(call, QDBus::Block, int(kPowerRequestCallTimeout.count()));
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return false;
        bool ok = false;
        const uint cookie = reply.arguments().constFirst().toUInt(&ok);
        if (!ok)
            return false;
        _cookie = cookie;
        return true;
    }

    bool clear() override
    {
        if (!_cookie)
            return true;
        QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                           QString::fromLatin1(kService), QStringLiteral("UnInhibit"));
        call << *_cookie;
        const QDBusMessage reply
            = QDBusConnection::sessionBus().call(call, QDBus::Block, int(kPowerRequestCallTimeout.count()));
        if (reply.type() != QDBusMessage::ReplyMessage)
            return false;
        _cookie.reset();
        return true;
    }

private:
    static constexpr char kService[] = "org.freedesktop.ScreenSaver";
    static constexpr char kPath[] = "/org/freedesktop/ScreenSaver";
    std::optional<uint> _cookie;
};

} // namespace

std::unique_ptr<PowerRequest> sleepInhibitorRequest()
{
    return std::make_unique<SleepInhibitor>();
}

std::unique_ptr<PowerRequest> screenSaverRequest()
{
    return std::make_unique<ScreenSaverInhibitor>();
}

} // namespace vx
