#include "player/player.h"

#include "base/local_path.h"
#include "base/spawn.h"
#include "base/work_before_exit.h"
#include "player/mpv_node.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <mpv/client.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace vx {

namespace {

struct PropertySpec {
    PlayerProperty id;
    const char *name;
    mpv_format format;
};

// Observed properties, one row each; the value while libmpv has none is given in valueWhenNone.
constexpr std::array<PropertySpec, 15> kProperties{{
    {PlayerProperty::timePos, "time-pos", MPV_FORMAT_DOUBLE},
    {PlayerProperty::duration, "duration", MPV_FORMAT_DOUBLE},
    {PlayerProperty::eofReached, "eof-reached", MPV_FORMAT_FLAG},
    {PlayerProperty::pause, "pause", MPV_FORMAT_FLAG},
    {PlayerProperty::idleActive, "idle-active", MPV_FORMAT_FLAG},
    {PlayerProperty::trackList, "track-list", MPV_FORMAT_NODE},
    {PlayerProperty::pausedForCache, "paused-for-cache", MPV_FORMAT_FLAG},
    {PlayerProperty::videoWidth, "width", MPV_FORMAT_INT64},
    {PlayerProperty::speed, "speed", MPV_FORMAT_DOUBLE},
    {PlayerProperty::volume, "volume", MPV_FORMAT_DOUBLE},
    {PlayerProperty::coreIdle, "core-idle", MPV_FORMAT_FLAG},
    {PlayerProperty::videoHeight, "height", MPV_FORMAT_INT64},
    {PlayerProperty::audioSampleRate, "audio-params/samplerate", MPV_FORMAT_INT64},
    {PlayerProperty::cacheDuration, "demuxer-cache-duration", MPV_FORMAT_DOUBLE},
    {PlayerProperty::pictureArea, "osd-dimensions", MPV_FORMAT_NODE},
}};
static_assert(kProperties.size() < 64, "the observed-property mask holds 64 ids");

const PropertySpec *specOf(uint64_t id)
{
    for (const auto &spec : kProperties) {
        if (uint64_t(spec.id) == id)
            return &spec;
    }
    return nullptr;
}

QVariant valueWhenNone(PlayerProperty property)
{
    switch (property) {
    case PlayerProperty::timePos:
    case PlayerProperty::duration:
    case PlayerProperty::videoWidth:
    case PlayerProperty::videoHeight:
    case PlayerProperty::audioSampleRate:
    case PlayerProperty::cacheDuration:
    case PlayerProperty::speed:
    case PlayerProperty::volume:
        return {};
    case PlayerProperty::eofReached:
    case PlayerProperty::pause:
    case PlayerProperty::idleActive:
    case PlayerProperty::pausedForCache:
    case PlayerProperty::coreIdle:
        return false;
    case PlayerProperty::trackList:
        return QVariantList();
    case PlayerProperty::pictureArea:
        return QVariantMap();
    }
    return {};
}

// Events per drain before the rest is left to a fresh posted drain, so a chatty core cannot
// hold the UI thread.
constexpr int kEventsPerDrain = 64;

std::string errorText(const QString &operation, int code)
{
    return "PlayerError(" + operation.toStdString() + ": " + mpv_error_string(code) + ")";
}

void registerMetaTypes()
{
    static const bool once = [] {
        qRegisterMetaType<vx::PlayerLogMessage>();
        qRegisterMetaType<vx::PlayerEndFile>();
        qRegisterMetaType<vx::PlayerProperty>();
        return true;
    }();
    (void)once;
}

} // namespace

PlayerError::PlayerError(QString operation, int code)
    : std::runtime_error(errorText(operation, code)), _operation(std::move(operation)), _code(code)
{}

PlayerDisposed::PlayerDisposed(QString operation) : PlayerError(std::move(operation), MPV_ERROR_UNINITIALIZED)
{}

// What libmpv's wakeup callback sees. The callback runs on libmpv's threads and may fire while
// the player is being destroyed, so it only touches this small shared block: under the mutex it
// posts at most one drain to the owner, and the owner is cleared (under the same mutex) before
// the player goes. Qt drops events posted to an object once it is deleted.
struct Player::Bridge {
    std::mutex mutex;
    Player *owner = nullptr;
    bool drainQueued = false;

    static void onWakeup(void *data)
    {
        auto *bridge = static_cast<Bridge *>(data);
        std::lock_guard lock(bridge->mutex);
        if (!bridge->owner || bridge->drainQueued)
            return;
        bridge->drainQueued = true;
        Player *owner = bridge->owner;
        QMetaObject::invokeMethod(
            owner, [owner] { owner->drainEvents(); }, Qt::QueuedConnection);
    }
};

// An mpv_event copied into Qt values, so nothing refers to libmpv's memory once it is handled
// (a handler may dispose the player, after which that memory is gone).
struct Player::Event {
    mpv_event_id id = MPV_EVENT_NONE;
    uint64_t reply = 0;
    int error = 0;
    std::optional<PlayerProperty> property;
    QVariant value;
    PlayerLogMessage log;
    PlayerEndFile end;
};

Player::Player(QObject *parent) : QObject(parent), _bridge(std::make_shared<Bridge>())
{
    registerMetaTypes();
    _handle = mpv_create();
    if (!_handle) {
        // libmpv refuses to start under a locale that writes numbers with a decimal comma.
        const char *numeric = std::setlocale(LC_NUMERIC, nullptr);
        const bool cLocale = numeric && (std::strcmp(numeric, "C") == 0 || std::strcmp(numeric, "POSIX") == 0);
        throw PlayerError(cLocale ? QStringLiteral("create") : QStringLiteral("create (LC_NUMERIC must be \"C\")"),
                          cLocale ? MPV_ERROR_NOMEM : MPV_ERROR_GENERIC);
    }
    _bridge->owner = this;
    mpv_set_wakeup_callback(_handle, &Bridge::onWakeup, _bridge.get());
}

Player::~Player()
{
    startDisposal();
}

void Player::requireLive(const char *operation) const
{
    if (_disposed)
        throw PlayerDisposed(QString::fromUtf8(operation));
}

void Player::setOption(const QString &name, const QString &value)
{
    requireLive("setOption");
    const int rc = mpv_set_option_string(_handle, name.toUtf8().constData(), value.toUtf8().constData());
    if (rc < 0)
        throw PlayerError(QStringLiteral("option ") + name, rc);
}

void Player::setOption(const QString &name, const QVariant &value)
{
    requireLive("setOption");
    mpv::NodeBuilder node(value);
    const int rc = mpv_set_option(_handle, name.toUtf8().constData(), MPV_FORMAT_NODE, node.node());
    if (rc < 0)
        throw PlayerError(QStringLiteral("option ") + name, rc);
}

void Player::configure(const PlayerConfig &config)
{
    // Headless hygiene first: no user configuration, scripts, bindings or network helpers.
    setOption(QStringLiteral("config"), QStringLiteral("no"));
    setOption(QStringLiteral("terminal"), QStringLiteral("no"));
    setOption(QStringLiteral("load-scripts"), QStringLiteral("no"));
    setOption(QStringLiteral("ytdl"), QStringLiteral("no"));
    setOption(QStringLiteral("input-default-bindings"), QStringLiteral("no"));
    setOption(QStringLiteral("osc"), QStringLiteral("no"));
    // load-scripts=no leaves the built-in scripts running (each a thread with its own event
    // loop); with no key bindings none of them is reachable, so none is loaded.
    setOption(QStringLiteral("load-stats-overlay"), QStringLiteral("no"));
    setOption(QStringLiteral("load-osd-console"), QStringLiteral("no"));
    setOption(QStringLiteral("load-auto-profiles"), QStringLiteral("no"));
    setOption(QStringLiteral("idle"), QStringLiteral("yes"));
    setOption(QStringLiteral("vo"), config.videoOutput);
    if (!config.title.isEmpty())
        setOption(QStringLiteral("title"), config.title);
    if (config.bufferBytes > 0)
        setOption(QStringLiteral("demuxer-max-bytes"), QString::number(config.bufferBytes));
    if (!config.protocolWhitelist.isEmpty()) {
        // A map node, so the commas of the list need no quoting inside the key-value option.
        setOption(QStringLiteral("demuxer-lavf-o"),
                  QVariant(QVariantMap{
                      {QStringLiteral("protocol_whitelist"), config.protocolWhitelist.join(QLatin1Char(','))}}));
    }
    if (config.keepOpen)
        setOption(QStringLiteral("keep-open"), QStringLiteral("yes"));
    if (config.audioOutput)
        setOption(QStringLiteral("ao"), *config.audioOutput);
    if (!config.drawSubtitles) {
        setOption(QStringLiteral("sid"), QStringLiteral("no"));
        setOption(QStringLiteral("sub-auto"), QStringLiteral("no"));
    }
    if (config.logLevel) {
        const int rc = mpv_request_log_messages(_handle, config.logLevel->toUtf8().constData());
        if (rc < 0)
            throw PlayerError(QStringLiteral("log level"), rc);
    }
}

void Player::initialize()
{
    requireLive("initialize");
    const int rc = mpv_initialize(_handle);
    if (rc < 0)
        throw PlayerError(QStringLiteral("initialize"), rc);
}

void Player::observe(PlayerProperty property)
{
    requireLive("observe");
    const uint64_t bit = uint64_t(1) << unsigned(property);
    if (_observed & bit)
        return;
    const PropertySpec *spec = specOf(uint64_t(property));
    const int rc = mpv_observe_property(_handle, uint64_t(property), spec->name, spec->format);
    if (rc < 0)
        throw PlayerError(QStringLiteral("observe ") + QString::fromUtf8(spec->name), rc);
    _observed |= bit;
}

void Player::setPositionThrottle(std::chrono::milliseconds interval, Clock &clock)
{
    _positionThrottle = interval;
    _positionClock = &clock;
}

QVariant Player::lastValue(PlayerProperty property) const
{
    const auto it = _last.find(property);
    return it == _last.end() ? QVariant() : it->second;
}

void Player::emitPosition(QVariant value)
{
    _positionPending.reset();
    _positionEmittedAt = _positionClock->monotonicMs();
    Q_EMIT propertyChanged(PlayerProperty::timePos, value);
}

void Player::deliverPosition(const QVariant &value)
{
    const int64_t interval = _positionThrottle.count();
    const int64_t since = _positionEmittedAt ? _positionClock->monotonicMs() - *_positionEmittedAt : 0;
    if (interval <= 0 || !_positionEmittedAt || since >= interval) {
        emitPosition(value);
        return;
    }
    _positionPending = value;
    if (_positionFlushQueued)
        return;
    _positionFlushQueued = true;
    spawn(flushPositionAfter(this, *_positionClock, interval - since));
}

QCoro::Task<void> Player::flushPositionAfter(QPointer<Player> self, Clock &clock, int64_t ms)
{
    Clock *sleeper = &clock;
    for (;;) {
        co_await sleeper->sleep(ms);
        if (!self)
            co_return;
        if (self->_disposed || !self->_positionPending) {
            self->_positionFlushQueued = false;
            co_return;
        }
        // A position that went out at once while this one slept (its interval had ended before
        // this woke) starts the interval again: what is held back waits for that one's end. A
        // flush is queued only once a position went out, so there is always a last one.
        sleeper = self->_positionClock;
        const int64_t since = sleeper->monotonicMs() - *self->_positionEmittedAt;
        const int64_t interval = self->_positionThrottle.count();
        if (since >= interval)
            break;
        ms = interval - since;
    }
    self->_positionFlushQueued = false;
    self->emitPosition(*self->_positionPending);
}

const char *Player::propertyName(PlayerProperty property)
{
    const PropertySpec *spec = specOf(uint64_t(property));
    return spec ? spec->name : "";
}

CompleterFuture<QVariant> Player::expectReply(uint64_t id)
{
    Completer<QVariant> reply;
    _pending.emplace(id, reply);
    return reply.future();
}

QCoro::Task<void> Player::setPropertyAsync(const QString &name, const QString &value)
{
    requireLive("setProperty");
    const uint64_t id = nextReplyId();
    const QByteArray utf8 = value.toUtf8();
    const char *data = utf8.constData();
    // libmpv copies the value before returning.
    const int rc = mpv_set_property_async(_handle, id, name.toUtf8().constData(), MPV_FORMAT_STRING, &data);
    if (rc < 0)
        throw PlayerError(QStringLiteral("set ") + name, rc);
    co_await expectReply(id);
}

QCoro::Task<void> Player::setPropertyAsync(const QString &name, const QVariant &value)
{
    requireLive("setProperty");
    const uint64_t id = nextReplyId();
    mpv::NodeBuilder node(value);
    const int rc = mpv_set_property_async(_handle, id, name.toUtf8().constData(), MPV_FORMAT_NODE, node.node());
    if (rc < 0)
        throw PlayerError(QStringLiteral("set ") + name, rc);
    co_await expectReply(id);
}

QCoro::Task<QString> Player::getPropertyStringAsync(const QString &name)
{
    requireLive("getProperty");
    const uint64_t id = nextReplyId();
    const int rc = mpv_get_property_async(_handle, id, name.toUtf8().constData(), MPV_FORMAT_STRING);
    if (rc < 0)
        throw PlayerError(QStringLiteral("get ") + name, rc);
    const QVariant value = co_await expectReply(id);
    co_return value.toString();
}

QCoro::Task<QVariant> Player::getPropertyAsync(const QString &name)
{
    requireLive("getProperty");
    const uint64_t id = nextReplyId();
    const int rc = mpv_get_property_async(_handle, id, name.toUtf8().constData(), MPV_FORMAT_NODE);
    if (rc < 0)
        throw PlayerError(QStringLiteral("get ") + name, rc);
    co_return co_await expectReply(id);
}

uint64_t Player::sendCommand(const QStringList &args)
{
    requireLive("command");
    const uint64_t id = nextReplyId();
    std::vector<QByteArray> utf8;
    utf8.reserve(size_t(args.size()));
    std::vector<const char *> argv;
    for (const QString &arg : args) {
        // A file name need not be UTF-8: its bytes go to libmpv as they are on disk.
        utf8.push_back(localPathBytes(arg));
        argv.push_back(utf8.back().constData());
    }
    argv.push_back(nullptr);
    const int rc = mpv_command_async(_handle, id, argv.data());
    if (rc < 0)
        throw PlayerError(QStringLiteral("command ") + args.value(0), rc);
    return id;
}

QCoro::Task<void> Player::commandAsync(const QStringList &args)
{
    const uint64_t id = sendCommand(args);
    co_await expectReply(id);
}

QCoro::Task<QVariant> Player::commandResultAsync(const QStringList &args)
{
    const uint64_t id = sendCommand(args);
    co_return co_await expectReply(id);
}

QCoro::Task<void> Player::loadFileAsync(const QString &path)
{
    return commandAsync({QStringLiteral("loadfile"), absoluteLocalPath(path)});
}

QCoro::Task<void> Player::loadUrlAsync(const QString &url)
{
    return commandAsync({QStringLiteral("loadfile"), url});
}

void Player::drainEvents()
{
    // A handler may delete the player outright (not only dispose it): stop touching it then.
    const QPointer<Player> alive(this);
    {
        std::lock_guard lock(_bridge->mutex);
        _bridge->drainQueued = false;
    }
    for (int n = 0; n < kEventsPerDrain; ++n) {
        if (_disposed || !_handle)
            return;
        const mpv_event *raw = mpv_wait_event(_handle, 0);
        if (!raw || raw->event_id == MPV_EVENT_NONE)
            return;
        Event event;
        event.id = raw->event_id;
        event.reply = raw->reply_userdata;
        event.error = raw->error;
        switch (raw->event_id) {
        case MPV_EVENT_PROPERTY_CHANGE:
        case MPV_EVENT_GET_PROPERTY_REPLY: {
            const auto *prop = static_cast<const mpv_event_property *>(raw->data);
            if (raw->event_id == MPV_EVENT_PROPERTY_CHANGE) {
                if (const PropertySpec *spec = specOf(raw->reply_userdata)) {
                    event.property = spec->id;
                    event.value = prop && prop->format != MPV_FORMAT_NONE ? mpv::toVariant(prop->format, prop->data)
                                                                          : valueWhenNone(spec->id);
                }
            } else if (prop) {
                event.value = mpv::toVariant(prop->format, prop->data);
            }
            break;
        }
        case MPV_EVENT_COMMAND_REPLY: {
            // The command's result (a screenshot's pixels, for one) is copied out here: libmpv
            // frees it with the event.
            const auto *command = static_cast<const mpv_event_command *>(raw->data);
            if (command && raw->error >= 0)
                event.value = mpv::toVariant(command->result);
            break;
        }
        case MPV_EVENT_LOG_MESSAGE: {
            const auto *msg = static_cast<const mpv_event_log_message *>(raw->data);
            event.log.prefix = QString::fromUtf8(msg->prefix);
            event.log.level = QString::fromUtf8(msg->level);
            event.log.text = QString::fromUtf8(msg->text);
            if (event.log.text.endsWith(QLatin1Char('\n')))
                event.log.text.chop(1);
            break;
        }
        case MPV_EVENT_END_FILE: {
            const auto *end = static_cast<const mpv_event_end_file *>(raw->data);
            event.end.reason = end->reason;
            event.end.failed = end->reason == MPV_END_FILE_REASON_ERROR;
            event.end.error = event.end.failed ? end->error : 0;
            break;
        }
        default:
            break;
        }
        dispatch(event);
        if (!alive)
            return;
    }
    // More may be waiting: continue in a fresh turn of the event loop.
    if (!_disposed) {
        std::lock_guard lock(_bridge->mutex);
        if (!_bridge->drainQueued && _bridge->owner) {
            _bridge->drainQueued = true;
            QMetaObject::invokeMethod(
                this, [this] { drainEvents(); }, Qt::QueuedConnection);
        }
    }
}

void Player::dispatch(const Event &event)
{
    switch (event.id) {
    case MPV_EVENT_SET_PROPERTY_REPLY:
    case MPV_EVENT_GET_PROPERTY_REPLY:
    case MPV_EVENT_COMMAND_REPLY: {
        auto it = _pending.find(event.reply);
        if (it == _pending.end())
            return;
        Completer<QVariant> reply = it->second;
        _pending.erase(it);
        const char *what = event.id == MPV_EVENT_COMMAND_REPLY ? "command"
            : event.id == MPV_EVENT_SET_PROPERTY_REPLY         ? "set"
                                                               : "get";
        if (event.error < 0)
            reply.completeError(PlayerError(QString::fromUtf8(what), event.error));
        else
            reply.complete(event.value);
        return;
    }
    case MPV_EVENT_PROPERTY_CHANGE:
        if (!event.property)
            return;
        _last[*event.property] = event.value;
        if (*event.property == PlayerProperty::timePos)
            deliverPosition(event.value);
        else
            Q_EMIT propertyChanged(*event.property, event.value);
        return;
    case MPV_EVENT_LOG_MESSAGE:
        Q_EMIT logMessage(event.log);
        return;
    case MPV_EVENT_START_FILE:
        Q_EMIT fileStarted();
        return;
    case MPV_EVENT_FILE_LOADED:
        Q_EMIT fileLoaded();
        return;
    case MPV_EVENT_END_FILE:
        Q_EMIT fileEnded(event.end);
        return;
    case MPV_EVENT_PLAYBACK_RESTART:
        Q_EMIT playbackRestarted();
        return;
    case MPV_EVENT_IDLE:
        Q_EMIT idled();
        return;
    case MPV_EVENT_SHUTDOWN:
        Q_EMIT shutdownRequested();
        return;
    default:
        return;
    }
}

void Player::failPending(std::exception_ptr error)
{
    auto pending = std::exchange(_pending, {});
    for (auto &[id, reply] : pending)
        reply.completeError(error);
}

CompleterFuture<void> Player::startDisposal()
{
    if (_disposal)
        return _disposal->future();
    _disposed = true;
    Completer<void> done;
    _disposal = done;
    {
        // From here on no wakeup reaches this object; a drain already posted finds _disposed.
        std::lock_guard lock(_bridge->mutex);
        _bridge->owner = nullptr;
    }
    if (_renderHook)
        _renderHook->releaseRenderContext();
    failPending(std::make_exception_ptr(PlayerDisposed(QStringLiteral("dispose"))));
    mpv_handle *handle = std::exchange(_handle, nullptr);
    if (!handle) {
        done.complete();
        return done.future();
    }
    // mpv_terminate_destroy waits for the core's threads, which may sit in I/O: never on the UI
    // thread. The bridge stays alive until the core can no longer call its callback. The program
    // ends only after this (within a bound of its own): the core is then whole or gone, never half
    // torn down when the leak check looks, and this thread's code is still loaded.
    startWorkBeforeExit([handle, bridge = _bridge, done]() mutable {
        mpv_terminate_destroy(handle);
        if (QCoreApplication *app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app, [done]() mutable { done.complete(); }, Qt::QueuedConnection);
    });
    return done.future();
}

QCoro::Task<void> Player::dispose()
{
    const bool first = !_disposal;
    CompleterFuture<void> done = startDisposal();
    if (first)
        Q_EMIT disposeStarted();
    co_await done;
}

} // namespace vx
