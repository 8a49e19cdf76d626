/*
 * Turns remote media targets into loopback URLs and answers the requests made to them. A URL
 * carries a per-gateway secret, a source id, an encoded target and a kind; the request handler
 * takes these apart again, finds the source and passes the target to the responder for that kind,
 * while failures come back to the handler to become an HTTP answer or a dropped connection. The
 * listener must be started before URLs can be built. A listening check probes it and, when it is
 * dead, binds a new one, on the old port if possible. URLs issued earlier stay usable because the
 * secret does not change, and only their port may need moving.
 */
#include "gateway/media_gateway.h"

#include "base/spawn.h"
#include "protocol/gateway_url.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QTimer>

#include <QCoro/QCoroNetworkReply>

#include <algorithm>
#include <stdexcept>

namespace vx {

namespace {

// 12 bytes encode to exactly 16 Base64 characters, so the secret needs no padding in the URL path.
constexpr int kSecretBytes = 12;

// A programming error: it closes the connection and reaches the client error reporter.
bool isProgramError(const std::exception &error)
{
    // The cast also matches subclasses such as std::out_of_range and std::invalid_argument. A
    // std::runtime_error does not match and is answered as a 502 by the request handler.
    return dynamic_cast<const std::logic_error *>(&error) != nullptr;
}

// The listener's limits. A media response's next block is written once the socket holds no more
// than the high water: with 1 MiB queued the socket keeps sending while this thread gathers the
// blocks arriving from upstream, where 256 KiB ran dry between wake-ups.
net::HttpLimits listenerLimits()
{
    net::HttpLimits limits = net::getOnlyListenerLimits();
    limits.writeHighWater = 1024 * 1024;
    return limits;
}

// Whether a gateway listens at `port`: its health check answers within the probe time.
QCoro::Task<bool> answersHealthCheck(quint16 port, QString secret, std::chrono::milliseconds probe)
{
    // Loopback never goes through a proxy, whatever the application's proxy rule says.
    auto manager = std::make_unique<QNetworkAccessManager>();
    manager->setProxy(QNetworkProxy::NoProxy);
    // The path has the two segments that handle() recognises as a health check. A gateway with
    // another secret on this port answers 404, so it is not mistaken for this one.
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/%2/alive").arg(port).arg(secret)));
    // The transfer timeout measures time without progress, so an answer that trickles in could
    // outlast it. The deadline timer below bounds the probe as a whole.
    request.setTransferTimeout(int(probe.count()));
    QNetworkReply *reply = manager->get(request);
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, reply, &QNetworkReply::abort);
    deadline.start(probe);
    co_await qCoro(reply).waitForFinished();
    // Without an HTTP answer, as after a refused connection or an aborted probe, the attribute is
    // unset and this is 0, which counts as not listening.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->abort();
    reply->deleteLater();
    co_return status == 204;
}

} // namespace

// Objects come only from here, because shared_from_this and weak_from_this need a shared_ptr owner
// and the constructor is private. The two context callbacks are set once the memory exists, and
// hold it weakly so that a context living on in a fetch does not keep the memory alive too.
std::shared_ptr<MediaGateway> MediaGateway::create(GatewayEvents events, Clock &clock)
{
    std::shared_ptr<MediaGateway> gateway(new MediaGateway(std::move(events), clock));
    // The context outlives the gateway in fetches still landing.
    gateway->_context->heldMore = [weak = std::weak_ptr<GatewayMemory>(gateway->_memory)] {
        if (const auto memory = weak.lock())
            memory->holdWithinSoon();
    };
    gateway->_context->heldNow = [weak = std::weak_ptr<GatewayMemory>(gateway->_memory)] {
        if (const auto memory = weak.lock())
            memory->holdWithin();
    };
    return gateway;
}

// The initialisers depend on the member order in the class: the context comes first, then the
// cache built on it, then the memory that takes both. The memory's room for answers is worked out
// from the same limits the listener gets, so the two stay in step.
MediaGateway::MediaGateway(GatewayEvents events, Clock &clock)
    : _context(std::make_shared<GatewayContext>(std::move(events), clock))
    , _cache(std::make_shared<GatewayCache>(_context))
    , _memory(std::make_shared<GatewayMemory>(_context, _cache, heldAnswerRoom(listenerLimits())))
    , _sources(clock)
{
    const auto fetcher = std::make_shared<UpstreamFetcher>(_context);
    _responders.ranged = std::make_shared<RangedResponder>(_context, _cache, fetcher);
    _responders.whole = std::make_shared<WholeResponder>(_context, _cache, fetcher);
    // A playlist is answered inside a request, which holds the gateway.
    _responders.playlist = std::make_shared<PlaylistResponder>(
        _context, _cache, fetcher,
        [this](const std::shared_ptr<GatewaySource> &source, const QUrl &target, const QString &kind,
               const QString &query) { return localUrl(source, target, kind, query); });
}

MediaGateway::~MediaGateway()
{
    // Disconnected before closing, so the closed signal does not reach a gateway that is being
    // destroyed.
    if (_server) {
        _server->disconnect(this);
        _server->close();
    }
}

QString MediaGateway::secret()
{
    // Made on first use and then kept for the gateway's life. A rebind must not change it, or the
    // URLs already handed out would stop matching.
    if (_secret.isEmpty()) {
        QByteArray bytes(kSecretBytes, Qt::Uninitialized);
        for (char &b : bytes)
            b = char(QRandomGenerator::system()->bounded(256));
        _secret = QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    }
    return _secret;
}

QCoro::Task<void> MediaGateway::start()
{
    _listenerDead = false;
    // The server is owned by the gateway, so a strong reference in its request callback would form
    // a cycle and neither would be freed. Once a request is accepted, handle() takes its own
    // strong reference.
    std::weak_ptr<MediaGateway> weak = weak_from_this();
    auto listening = std::make_unique<net::HttpServer>(
        [weak](std::shared_ptr<net::HttpExchange> exchange) {
            if (auto self = weak.lock())
                spawn(self->handle(std::move(exchange)));
        },
        listenerLimits());
    // Port 0 lets the system choose a free port, which attach() then reads back.
    if (!listening->listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("media gateway: cannot listen: " + listening->errorString().toStdString());
    attach(std::move(listening));
    co_return;
}

// Makes a server that already listens the current one: its port becomes the port of new URLs, and
// the memory is pointed at it. Used by both the first start and a rebind.
void MediaGateway::attach(std::unique_ptr<net::HttpServer> server)
{
    if (_server) {
        // The old server is cut off first, then deleted from the event loop rather than inside
        // this call.
        _server->disconnect(this);
        _server.release()->deleteLater();
    }
    _server = std::move(server);
    _port = _server->port();
    _memory->attach(_server.get());
    net::HttpServer *current = _server.get();
    connect(current, &net::HttpServer::acceptFailed, this, [this, current](const QString &error) {
        // Only the current server may mark the listener dead; a late signal from a replaced one
        // must not condemn its successor.
        if (current != _server.get())
            return;
        // This only records the death. The next listening check sees the flag, skips the probe and
        // rebinds.
        _listenerDead = true;
        _context->emitEvent(QStringLiteral("gateway_listener_error"), {{QStringLiteral("error"), firstLine(error)}});
    });
    connect(current, &net::HttpServer::closed, this, [this, current] {
        if (current == _server.get())
            _listenerDead = true;
    });
}

QCoro::Task<bool> MediaGateway::ensureListening(std::chrono::milliseconds probe)
{
    if (_listening) {
        // Copied out because the member is reset when the check ends, while this caller may still
        // be waiting on it.
        const auto shared = *_listening;
        co_return co_await CompleterFuture<bool>(shared);
    }
    Completer<bool> done;
    // Set before the check is spawned, so a call arriving while it runs joins it instead of
    // starting a second rebind.
    _listening = done.future();
    spawn(runListeningCheck(shared_from_this(), probe, done));
    // Taken from the completer, not from the member: a check that ends without suspending has
    // already reset the member by now.
    const auto future = done.future();
    co_return co_await CompleterFuture<bool>(future);
}

QCoro::Task<void> MediaGateway::runListeningCheck(std::shared_ptr<MediaGateway> self, std::chrono::milliseconds probe,
                                                  Completer<bool> done)
{
    try {
        const auto check = self->checkListening(probe);
        const bool rebound = co_await check;
        // Reset before completing, so that a waiter who asks again on receiving the result starts
        // a new check rather than joining the finished one. The failure path keeps the same order.
        self->_listening.reset();
        done.complete(rebound);
    } catch (...) {
        self->_listening.reset();
        done.completeError(std::current_exception());
    }
}

QCoro::Task<bool> MediaGateway::checkListening(std::chrono::milliseconds probe)
{
    auto self = shared_from_this();
    // A gateway that was never started has no port to restore, so there is nothing to rebind.
    if (!_server || !_port)
        co_return false;
    const quint16 oldPort = *_port;
    // A listener known to be dead is not probed, which saves waiting up to the whole probe time.
    if (!_listenerDead) {
        const auto answered = answersHealthCheck(oldPort, secret(), probe);
        if (co_await answered)
            co_return false;
    }
    // Closing is synchronous here; events of the old server are no longer heard.
    _server->disconnect(this);
    // The old listener must let go of the port before the new one tries to bind it.
    _server->close();
    std::weak_ptr<MediaGateway> weak = weak_from_this();
    auto fresh = std::make_unique<net::HttpServer>(
        [weak](std::shared_ptr<net::HttpExchange> exchange) {
            if (auto gateway = weak.lock())
                spawn(gateway->handle(std::move(exchange)));
        },
        listenerLimits());
    bool samePort = true;
    // The old port is tried first because issued URLs name it. If it is taken or not permitted,
    // any free port will do and callers need relocate(); other errors end the check. After a
    // failure the old port is still remembered, so a later check tries it again.
    if (!fresh->listen(QHostAddress::LocalHost, oldPort)) {
        const auto error = fresh->serverError();
        if (error != QAbstractSocket::AddressInUseError && error != QAbstractSocket::SocketAccessError
            && error != QAbstractSocket::UnsupportedSocketOperationError)
            throw std::runtime_error("media gateway: cannot rebind: " + fresh->errorString().toStdString());
        samePort = false;
        if (!fresh->listen(QHostAddress::LocalHost, 0))
            throw std::runtime_error("media gateway: cannot rebind: " + fresh->errorString().toStdString());
    }
    attach(std::move(fresh));
    _listenerDead = false;
    _rebindAt = _context->clock.nowMs();
    _context->emitEvent(QStringLiteral("gateway_rebind"), {{QStringLiteral("samePort"), samePort}});
    co_return true;
}

// Moves an issued URL to the current port: after a rebind from 50001 to 50002, only the 50001 in
// it changes. A URL with another host or another first path segment is returned as it came, so
// remote URLs can be passed in too.
QUrl MediaGateway::relocate(const QUrl &url) const
{
    if (!_port || url.host() != QLatin1String("127.0.0.1"))
        return url;
    const QStringList segments = urlPathSegments(url);
    if (segments.isEmpty() || _secret.isEmpty() || segments.first() != _secret || url.port() == *_port)
        return url;
    QUrl moved = url;
    moved.setPort(*_port);
    return moved;
}

std::shared_ptr<GatewaySource> MediaGateway::addSource(GatewaySourceOptions options)
{
    return _sources.add(std::move(options));
}

QUrl MediaGateway::localUrl(const std::shared_ptr<GatewaySource> &source, const QUrl &target, const QString &kind,
                            const QString &query)
{
    if (!_port)
        throw std::logic_error("media gateway: a URL needs a listening gateway");
    const QString token = encodeTargetToken(target.toString(QUrl::FullyEncoded), [this, source](qsizetype length) {
        // The event is sent once per source, however many long targets follow.
        if (source->longTargetReported)
            return;
        source->longTargetReported = true;
        _context->emitEvent(QStringLiteral("gateway_long_target"), {{QStringLiteral("length"), qint64(length)}});
    });
    // The four texts go in through one arg() call, which replaces them in a single pass. Chained
    // calls would take the %2F of an encoded id for a place marker. Encoding the id and kind also
    // keeps a slash in them from adding a segment, since handle() expects exactly four.
    QUrl url(QStringLiteral("http://127.0.0.1:%1/%2/%3/%4/%5")
                 .arg(*_port)
                 .arg(secret(), QString::fromUtf8(QUrl::toPercentEncoding(source->id)), token,
                      QString::fromUtf8(QUrl::toPercentEncoding(kind))));
    if (!query.isEmpty())
        url.setQuery(query);
    return url;
}

QCoro::Task<void> MediaGateway::handle(Exchange exchange)
{
    // Keeps the gateway alive across the suspension below, even if its owner lets go meanwhile.
    auto self = shared_from_this();
    const net::HttpRequest &request = exchange->request();
    const QStringList segments = urlPathSegments(QUrl::fromEncoded(request.path.isEmpty() ? "/" : request.path));
    // Health checks return before the counters, so probes do not show up as served requests.
    if (segments.size() == 2 && segments.at(0) == secret() && segments.at(1) == QLatin1String("alive")) {
        ++_healthAnswered;
        exchange->respond(204, {}, {});
        co_return;
    }
    ++_context->stats.servedRequests;
    std::shared_ptr<GatewaySource> source;
    if (segments.size() == 4 && segments.at(0) == secret())
        source = _sources.find(segments.at(1));
    // A wrong secret, a wrong shape, an unknown source and an unsupported method all get the same
    // 404.
    if (!source || (request.method != "GET" && request.method != "HEAD")) {
        exchange->respond(404, {{"Content-Type", "text/plain"}}, "Not Found\n");
        co_return;
    }
    ++source->diagnostics.requests;
    // Extraction requests are left out, so this time reflects playback only.
    if (!isExtractRequest(request))
        source->diagnostics.lastPlayerRequestAt = _context->clock.nowMs();

    std::exception_ptr failure;
    try {
        const auto served = dispatch(exchange, source, segments.at(2), segments.at(3));
        co_await served;
    } catch (const UpstreamAbandoned &) {
        // Let go because its client left: nothing failed, and nobody is left to answer.
        exchange->drop();
    } catch (const UpstreamException &error) {
        ++source->diagnostics.gatewayErrors;
        _context->emitEvent(QStringLiteral("gateway_upstream_error"),
                            {{QStringLiteral("error"), firstLine(error.message)},
                             {QStringLiteral("status"), error.status ? QVariant(*error.status) : QVariant()}});
        // The upstream's own status is passed on, so a 403 stays a 403; an error without one
        // becomes 502.
        exchange->respond(error.status.value_or(502), {{"Content-Type", "text/plain"}},
                          net::reasonPhrase(error.status.value_or(502)) + '\n');
    } catch (const std::exception &error) {
        if (isProgramError(error)) {
            failure = std::current_exception();
        } else {
            ++source->diagnostics.gatewayErrors;
            _context->emitEvent(QStringLiteral("gateway_error"),
                                {{QStringLiteral("error"), firstLine(QString::fromUtf8(error.what()))}});
            exchange->respond(502, {{"Content-Type", "text/plain"}}, "Bad Gateway\n");
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Program errors and unknown exceptions get no HTTP answer: the connection is dropped, then
    // the exception leaves through the spawned task.
    if (failure) {
        exchange->drop();
        std::rethrow_exception(failure);
    }
    // A handler that answered nothing leaves no client waiting.
    exchange->finish();
}

QCoro::Task<void> MediaGateway::dispatch(Exchange exchange, std::shared_ptr<GatewaySource> source, QString token,
                                         QString kind)
{
    const auto target = decodeTargetToken(token);
    // A token that cannot be decoded is a runtime error, so handle() answers it with 502.
    if (!target)
        throw std::runtime_error("FormatException: unknown target");
    // The playlist test looks at the ending, so any name before .m3u8 will do, while "media" must
    // match exactly. Every other kind is served whole, up to the limit for that kind.
    if (kind.endsWith(QLatin1String(".m3u8"))) {
        const auto served = _responders.playlist->serve(exchange, source, *target);
        co_await served;
    } else if (kind == QLatin1String("media")) {
        const auto served = _responders.ranged->serve(exchange, source, *target);
        co_await served;
    } else {
        const auto served = _responders.whole->serve(exchange, source, *target, wholeLimit(kind));
        co_await served;
    }
}

namespace {

// The check is taken by value, so the coroutine owns its copy and the GatewayResumeCheck may go
// away while it runs.
QCoro::Task<void> checkIgnoringOutcome(GatewayResumeCheck::Check check)
{
    try {
        const auto checked = check(kDefaultProbe);
        co_await checked;
    } catch (...) {
        // A failed check is a gateway that is down; the next open or revive finds out.
    }
}

QCoro::Task<GatewayRevival> revive(std::weak_ptr<MediaGateway> weak, QString text)
{
    // Held strongly from here on, since the gateway is used again after the wait.
    auto gateway = weak.lock();
    if (!gateway)
        co_return GatewayRevival{QStringLiteral("gateway_not_listening"), GatewayCheck::down, text};
    const QUrl url(text, QUrl::StrictMode);
    const bool parsed = url.isValid() && !text.isEmpty();
    bool rebound = false;
    try {
        const auto checked = gateway->ensureListening();
        rebound = co_await checked;
    } catch (...) {
        co_return GatewayRevival{QStringLiteral("gateway_not_listening"), GatewayCheck::down, text};
    }
    // A rebind explains the failure by itself, so the counters are not consulted. The caller gets
    // the URL at the current port, or its text unchanged if that did not parse.
    if (rebound) {
        co_return GatewayRevival{QStringLiteral("gateway_not_listening"), GatewayCheck::rebound,
                                 parsed ? gateway->relocate(url).toString(QUrl::FullyEncoded) : text};
    }
    GatewayRevival revival{std::nullopt, GatewayCheck::listening, text};
    if (!parsed)
        co_return revival;
    if (gateway->sources().stoppedStatus(url)) {
        revival.cause = QStringLiteral("gateway_source_stopped");
        co_return revival;
    }
    const auto counts = gateway->sources().openCounts(url);
    if (!counts)
        co_return revival;
    // The first match wins. With no refusals or failures, 3 good upstream answers and 1 gateway
    // error, the cause is unusable upstream data; if no case matches, the cause stays empty.
    if (counts->upstreamRefused >= 1)
        revival.cause = QStringLiteral("gateway_upstream_refused");
    else if (counts->upstreamFailed >= 1)
        revival.cause = QStringLiteral("gateway_upstream_failed");
    else if (counts->upstreamOk >= 1 && counts->gatewayErrors >= 1)
        revival.cause = QStringLiteral("gateway_upstream_unusable");
    co_return revival;
}

} // namespace

void GatewayResumeCheck::resumed()
{
    if (_check)
        spawn(checkIgnoringOutcome(_check));
}

GatewayReviveHook gatewayRevive(std::shared_ptr<MediaGateway> gateway)
{
    // The hook does not keep the gateway alive; called after the gateway is gone, it reports it as
    // down and returns the text unchanged.
    std::weak_ptr<MediaGateway> weak = gateway;
    return [weak](QString text) { return revive(weak, std::move(text)); };
}

} // namespace vx
