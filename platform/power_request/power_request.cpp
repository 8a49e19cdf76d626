/*
 * Turns set() and clear() into D-Bus inhibitor calls and moves them to one background thread. A
 * sleep request is held as an open descriptor, a screen saver request as a cookie that has to be
 * handed back; taking either blocks until the bus replies or the time-out passes. The off-thread
 * wrapper queues each call as a task and answers true at once. The task first creates the inner
 * request if that has not yet succeeded, then passes the call on, so the inner request is called
 * on that thread alone and needs no lock.
 */
#include "platform/power_request/power_request.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QThreadPool>

#include <memory>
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
        // An argument of another type casts to a default descriptor, which is invalid, so the
        // check below covers that case too.
        const auto fd = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().constFirst());
        if (!fd.isValid())
            return false;
        // Shares the descriptor with the reply, so it stays open when the reply is destroyed on
        // return.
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
        // Tests whether a cookie is held, not its value, so a cookie of 0 counts. A second Inhibit
        // would overwrite the first cookie, and that inhibitor could no longer be named to
        // UnInhibit.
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
        // On failure the cookie stays for another try: if UnInhibit(7) times out, the next set()
        // returns true without a call and the next clear() sends 7 again.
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

// One thread for every power request of the process: calls stay in the order they were asked.
QThreadPool &powerRequestPool()
{
    // Never deleted, so no pool destructor waits at exit for a call still blocked on the bus.
    static QThreadPool *pool = [] {
        auto *made = new QThreadPool;
        made->setMaxThreadCount(1);
        made->setExpiryTimeout(-1);
        return made;
    }();
    return *pool;
}

class OffThreadRequest final : public PowerRequest {
public:
    explicit OffThreadRequest(std::unique_ptr<PowerRequest> inner) : _state(std::make_shared<State>())
    {
        _state->inner = std::move(inner);
    }

    bool create() override { return true; }
    bool set() override
    {
        post(true);
        return true;
    }
    bool clear() override
    {
        post(false);
        return true;
    }

private:
    // Shared by the wrapper and its queued tasks; created is read and written only inside tasks,
    // which run one after another.
    struct State {
        std::unique_ptr<PowerRequest> inner;
        bool created = false;
    };

    void post(bool on)
    {
        // The state (and the inner request with it) lives as long as a call still needs it.
        std::shared_ptr<State> state = _state;
        powerRequestPool().start([state, on] {
            try {
                // A failed creation drops this call, and the next task tries again. If it fails
                // for a set() and succeeds for the following clear(), that set() is lost and
                // clear() finds nothing held.
                if (!state->created)
                    state->created = state->inner->create();
                if (state->created)
                    on ? state->inner->set() : state->inner->clear();
            } catch (...) {
                // A power service that misbehaves must not take the worker down.
            }
        });
    }

    std::shared_ptr<State> _state;
};

} // namespace

std::unique_ptr<PowerRequest> offThreadRequest(std::unique_ptr<PowerRequest> inner)
{
    return std::make_unique<OffThreadRequest>(std::move(inner));
}

void waitForPowerRequestCalls()
{
    // Has no time limit: three queued system calls that each run into the 2000 ms time-out block
    // this for about 6 seconds.
    powerRequestPool().waitForDone();
}

std::unique_ptr<PowerRequest> sleepInhibitorRequest()
{
    return std::make_unique<SleepInhibitor>();
}

std::unique_ptr<PowerRequest> screenSaverRequest()
{
    return std::make_unique<ScreenSaverInhibitor>();
}

} // namespace vx
