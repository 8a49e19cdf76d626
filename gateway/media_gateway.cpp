#include "gateway/media_gateway.h"

#include "base/spawn.h"
#include "protocol/gateway_url.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>
#include <QUrlQuery>

#include <QCoro/QCoroNetworkReply>

#include <limits>
#include <stdexcept>

namespace vx {

namespace {

constexpr int kSecretBytes = 12;

QString queryValue(const QByteArray &query, const QString &name)
{
    return QUrlQuery(QString::fromUtf8(query)).queryItemValue(name, QUrl::FullyDecoded);
}

// A programming error: it closes the connection and reaches the client error reporter.
bool isProgramError(const std::exception &error)
{
    return dynamic_cast<const std::logic_error *>(&error) != nullptr;
}

} // namespace

std::shared_ptr<MediaGateway> MediaGateway::create(GatewayEvents events, Clock &clock)
{
    return std::shared_ptr<MediaGateway>(new MediaGateway(std::move(events), clock));
}

MediaGateway::MediaGateway(GatewayEvents events, Clock &clock) : _events(std::move(events)), _clock(clock)
{}

MediaGateway::~MediaGateway()
{
    if (_server) {
        _server->disconnect(this);
        _server->close();
    }
}

void MediaGateway::emitEvent(const QString &name, const MetricProps &props) const
{
    if (!_events)
        return;
    try {
        _events(name, props);
    } catch (...) {
        // An event sink never stops serving.
        reportSpawnError(std::current_exception());
    }
}

QString MediaGateway::secret()
{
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
    std::weak_ptr<MediaGateway> weak = weak_from_this();
    auto listening = std::make_unique<net::HttpServer>(
        [weak](std::shared_ptr<net::HttpExchange> exchange) {
            if (auto self = weak.lock())
                spawn(self->_handle(std::move(exchange)));
        },
        net::getOnlyListenerLimits());
    if (!listening->listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("media gateway: cannot listen: " + listening->errorString().toStdString());
    attach(std::move(listening));
    co_return;
}

void MediaGateway::attach(std::unique_ptr<net::HttpServer> server)
{
    if (_server) {
        _server->disconnect(this);
        _server.release()->deleteLater();
    }
    _server = std::move(server);
    _port = _server->port();
    net::HttpServer *current = _server.get();
    connect(current, &net::HttpServer::acceptFailed, this, [this, current](const QString &error) {
        if (current != _server.get())
            return;
        _listenerDead = true;
        emitEvent(QStringLiteral("gateway_listener_error"), {{QStringLiteral("error"), firstLine(error)}});
    });
    connect(current, &net::HttpServer::closed, this, [this, current] {
        if (current == _server.get())
            _listenerDead = true;
    });
}

QCoro::Task<bool> MediaGateway::ensureListening(std::chrono::milliseconds probe)
{
    if (_listening) {
        const auto shared = *_listening;
        co_return co_await CompleterFuture<bool>(shared);
    }
    Completer<bool> done;
    _listening = done.future();
    spawn(runListeningCheck(shared_from_this(), probe, done));
    const auto future = done.future();
    co_return co_await CompleterFuture<bool>(future);
}

QCoro::Task<void> MediaGateway::runListeningCheck(std::shared_ptr<MediaGateway> self, std::chrono::milliseconds probe,
                                                  Completer<bool> done)
{
    try {
        const auto check = self->_ensureListening(probe);
        const bool rebound = co_await check;
        self->_listening.reset();
        done.complete(rebound);
    } catch (...) {
        self->_listening.reset();
        done.completeError(std::current_exception());
    }
}

QCoro::Task<bool> MediaGateway::_ensureListening(std::chrono::milliseconds probe)
{
    auto self = shared_from_this();
    if (!_server || !_port)
        co_return false;
    const quint16 oldPort = *_port;
    if (!_listenerDead) {
        const auto answered = _answers(oldPort, probe);
        if (co_await answered)
            co_return false;
    }
    // Closing is synchronous here; events of the old server are no longer heard.
    _server->disconnect(this);
    _server->close();
    std::weak_ptr<MediaGateway> weak = weak_from_this();
    auto fresh = std::make_unique<net::HttpServer>(
        [weak](std::shared_ptr<net::HttpExchange> exchange) {
            if (auto gateway = weak.lock())
                spawn(gateway->_handle(std::move(exchange)));
        },
        net::getOnlyListenerLimits());
    bool samePort = true;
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
    _rebindAt = _clock.nowMs();
    emitEvent(QStringLiteral("gateway_rebind"), {{QStringLiteral("samePort"), samePort}});
    co_return true;
}

QCoro::Task<bool> MediaGateway::_answers(quint16 port, std::chrono::milliseconds probe)
{
    // Loopback never goes through a proxy, whatever the application's proxy rule says.
    auto manager = std::make_unique<QNetworkAccessManager>();
    manager->setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/%2/alive").arg(port).arg(secret())));
    request.setTransferTimeout(int(probe.count()));
    QNetworkReply *reply = manager->get(request);
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, reply, &QNetworkReply::abort);
    deadline.start(probe);
    co_await qCoro(reply).waitForFinished();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->abort();
    reply->deleteLater();
    co_return status == 204;
}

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
    auto source = std::make_shared<GatewaySource>(std::move(options), _clock);
    _sources.insert(source->id, source);
    return source;
}

QUrl MediaGateway::_localUrl(const std::shared_ptr<GatewaySource> &source, const QUrl &target, const QString &kind,
                             const QString &query)
{
    if (!_port)
        throw std::logic_error("media gateway: a URL needs a listening gateway");
    const QString token = encodeTargetToken(target.toString(QUrl::FullyEncoded), [this, source](qsizetype length) {
        if (source->longTargetReported)
            return;
        source->longTargetReported = true;
        emitEvent(QStringLiteral("gateway_long_target"), {{QStringLiteral("length"), qint64(length)}});
    });
    QUrl url(QStringLiteral("http://127.0.0.1:%1/%2/%3/%4/%5")
                 .arg(*_port)
                 .arg(secret(), QString::fromUtf8(QUrl::toPercentEncoding(source->id)), token,
                      QString::fromUtf8(QUrl::toPercentEncoding(kind))));
    if (!query.isEmpty())
        url.setQuery(query);
    return url;
}

std::shared_ptr<GatewaySource> MediaGateway::sourceOfUrl(const QUrl &url) const
{
    const QStringList segments = urlPathSegments(url);
    return segments.size() >= 4 ? _sources.value(segments.at(1)) : nullptr;
}

void MediaGateway::release(const QUrl &url)
{
    if (const auto source = sourceOfUrl(url))
        source->bump(QUrlQuery(url).queryItemValue(QStringLiteral("client"), QUrl::FullyDecoded));
}

void MediaGateway::updatePlayhead(const QUrl &url, double seconds, std::optional<double> duration)
{
    const auto source = sourceOfUrl(url);
    if (!source)
        return;
    source->playhead = seconds;
    if (duration && *duration > 0)
        source->duration = *duration;
}

void MediaGateway::confirmPlayback(const QUrl &url)
{
    if (const auto source = sourceOfUrl(url))
        source->playbackConfirmed = true;
}

std::optional<int> MediaGateway::refusedBeforePlayback(const QUrl &url) const
{
    const auto source = sourceOfUrl(url);
    if (!source || source->playbackConfirmed)
        return std::nullopt;
    return source->status;
}

std::optional<int> MediaGateway::stoppedStatus(const QUrl &url) const
{
    const auto source = sourceOfUrl(url);
    return source ? source->status : std::nullopt;
}

std::optional<OpenCounts> MediaGateway::openCounts(const QUrl &url) const
{
    const auto source = sourceOfUrl(url);
    if (!source)
        return std::nullopt;
    return source->diagnostics.counts();
}

std::optional<MetricProps> MediaGateway::openDiagnostics(const QUrl &url) const
{
    const auto source = sourceOfUrl(url);
    if (!source)
        return std::nullopt;
    const bool fallback = source->transport && source->transport->usingFallback();
    return source->diagnostics.toProps(fallback ? QStringLiteral("webview") : QStringLiteral("native"));
}

QString MediaGateway::wholeKey(const GatewaySource &source, const QUrl &target)
{
    return source.id + QStringLiteral("|w|") + target.toString(QUrl::FullyEncoded);
}

QString MediaGateway::blockKey(const GatewaySource &source, const QUrl &target, int64_t index)
{
    return source.id + QStringLiteral("|b") + QString::number(index) + QLatin1Char('|')
        + target.toString(QUrl::FullyEncoded);
}

QCoro::Task<void> MediaGateway::_handle(Exchange exchange)
{
    auto self = shared_from_this();
    const net::HttpRequest &request = exchange->request();
    const QStringList segments = urlPathSegments(QUrl::fromEncoded(request.path.isEmpty() ? "/" : request.path));
    if (segments.size() == 2 && segments.at(0) == secret() && segments.at(1) == QLatin1String("alive")) {
        ++_healthAnswered;
        exchange->respond(204, {}, {});
        co_return;
    }
    ++stats.servedRequests;
    std::shared_ptr<GatewaySource> source;
    if (segments.size() == 4 && segments.at(0) == secret())
        source = _sources.value(segments.at(1));
    if (!source || (request.method != "GET" && request.method != "HEAD")) {
        exchange->respond(404, {{"Content-Type", "text/plain"}}, "Not Found\n");
        co_return;
    }
    ++source->diagnostics.requests;
    if (queryValue(request.query, QStringLiteral("client")) != QLatin1String("extract"))
        source->diagnostics.lastPlayerRequestAt = _clock.nowMs();

    std::exception_ptr failure;
    try {
        const auto served = dispatch(exchange, source, segments.at(2), segments.at(3));
        co_await served;
    } catch (const UpstreamException &error) {
        ++source->diagnostics.gatewayErrors;
        emitEvent(QStringLiteral("gateway_upstream_error"),
                  {{QStringLiteral("error"), firstLine(error.message)},
                   {QStringLiteral("status"), error.status ? QVariant(*error.status) : QVariant()}});
        exchange->respond(error.status.value_or(502), {{"Content-Type", "text/plain"}},
                          net::reasonPhrase(error.status.value_or(502)) + '\n');
    } catch (const std::exception &error) {
        if (isProgramError(error)) {
            failure = std::current_exception();
        } else {
            ++source->diagnostics.gatewayErrors;
            emitEvent(QStringLiteral("gateway_error"),
                      {{QStringLiteral("error"), firstLine(QString::fromUtf8(error.what()))}});
            exchange->respond(502, {{"Content-Type", "text/plain"}}, "Bad Gateway\n");
        }
    } catch (...) {
        failure = std::current_exception();
    }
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
    if (!target)
        throw std::runtime_error("FormatException: unknown target");
    if (kind.endsWith(QLatin1String(".m3u8"))) {
        const auto served = _servePlaylist(exchange, source, *target);
        co_await served;
    } else if (kind == QLatin1String("media")) {
        const auto served = _serveRanged(exchange, source, *target);
        co_await served;
    } else {
        const auto served = _serveWhole(exchange, source, *target, wholeLimit(kind));
        co_await served;
    }
}

namespace {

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
    if (rebound) {
        co_return GatewayRevival{QStringLiteral("gateway_not_listening"), GatewayCheck::rebound,
                                 parsed ? gateway->relocate(url).toString(QUrl::FullyEncoded) : text};
    }
    GatewayRevival revival{std::nullopt, GatewayCheck::listening, text};
    if (!parsed)
        co_return revival;
    if (gateway->stoppedStatus(url)) {
        revival.cause = QStringLiteral("gateway_source_stopped");
        co_return revival;
    }
    const auto counts = gateway->openCounts(url);
    if (!counts)
        co_return revival;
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
    std::weak_ptr<MediaGateway> weak = gateway;
    return [weak](QString text) { return revive(weak, std::move(text)); };
}

QString gatewayKindOf(const QUrl &target, bool inPlaylist, const std::optional<QString> &role)
{
    if (role)
        return *role;
    const QString path = target.path().toLower();
    if (path.endsWith(QLatin1String(".m3u8")))
        return QStringLiteral("index.m3u8");
    if (!inPlaylist)
        return QStringLiteral("media");
    const QString last = path.section(QLatin1Char('/'), -1);
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    static const QStringList known{QStringLiteral("ts"),  QStringLiteral("m4s"),   QStringLiteral("aac"),
                                   QStringLiteral("m4a"), QStringLiteral("mp4"),   QStringLiteral("mp3"),
                                   QStringLiteral("vtt"), QStringLiteral("webvtt")};
    const QString extension = dot < 0 ? QString() : last.mid(dot + 1);
    return QStringLiteral("seg.") + (known.contains(extension) ? extension : QStringLiteral("ts"));
}

int64_t wholeLimit(const QString &kind)
{
    if (kind.endsWith(QLatin1String(".m3u8")))
        return kHlsPlaylistLimit;
    if (kind == QLatin1String("key.bin"))
        return kWholeKeyLimit;
    return kWholeSegmentLimit;
}

std::optional<ServedSpan> answerRange(net::HttpExchange &exchange, int64_t size, net::HeaderList &headers)
{
    bool unsatisfiable = false;
    const auto range = parseRange(exchange.request().header("range"), size, &unsatisfiable);
    if (unsatisfiable) {
        // A range that selects no byte: say so instead of guessing what was meant.
        headers.emplace_back("Content-Range", "bytes */" + QByteArray::number(size));
        exchange.respond(416, headers, {});
        return std::nullopt;
    }
    if (!range)
        return ServedSpan{0, size, 200};
    headers.emplace_back("Content-Range", "bytes " + QByteArray::number(range->start) + '-'
                                              + QByteArray::number(range->end - 1) + '/' + QByteArray::number(size));
    return ServedSpan{range->start, range->end, 206};
}

std::optional<ParsedRange> parseRange(const QByteArray &header, int64_t size, bool *unsatisfiable)
{
    if (unsatisfiable)
        *unsatisfiable = false;
    if (!header.startsWith("bytes="))
        return std::nullopt;
    const QByteArray spec = header.mid(6);
    const qsizetype dash = spec.indexOf('-');
    if (dash < 0)
        return std::nullopt;
    const QByteArray first = spec.left(dash);
    const QByteArray second = spec.mid(dash + 1);
    const auto digits = [](const QByteArray &text) {
        return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(first) || !digits(second))
        return std::nullopt;
    // Digits only: an overlong number saturates rather than wrapping.
    const auto number = [](const QByteArray &text) {
        bool ok = false;
        const qint64 value = text.toLongLong(&ok);
        return ok ? value : std::numeric_limits<qint64>::max();
    };
    ParsedRange range;
    if (first.isEmpty() && second.isEmpty()) {
        if (unsatisfiable)
            *unsatisfiable = true;
        return std::nullopt;
    }
    if (!first.isEmpty()) {
        range.start = std::min<int64_t>(number(first), size);
        int64_t end = size;
        if (!second.isEmpty()) {
            const int64_t last = number(second);
            end = last >= size ? size : std::min<int64_t>(last + 1, size);
        }
        range.end = std::max(range.start, end);
    } else {
        range.start = std::max<int64_t>(size - number(second), 0);
        range.end = size;
    }
    if (range.start >= range.end) {
        if (unsatisfiable)
            *unsatisfiable = true;
        return std::nullopt;
    }
    return range;
}

std::optional<ParsedRange> boundedRange(const QByteArray &header)
{
    static const QRegularExpression pattern(QStringLiteral("^bytes=([0-9]+)-([0-9]+)$"));
    const auto match = pattern.match(QString::fromLatin1(header));
    if (!match.hasMatch())
        return std::nullopt;
    bool startOk = false;
    bool lastOk = false;
    const int64_t start = match.captured(1).toLongLong(&startOk);
    const int64_t last = match.captured(2).toLongLong(&lastOk);
    if (!startOk || !lastOk || start > last || last == std::numeric_limits<int64_t>::max())
        return std::nullopt;
    return ParsedRange{start, last + 1};
}

} // namespace vx
