/*
 * Records each incoming request, picks a reply from the matching route and plays it out on the
 * connection. handle() does the first two steps: a queued reply is used before the route's
 * handler, and 404 stands when neither exists. A coroutine then applies the reply's delays, chunks
 * and drops, so a slow reply does not hold up handle(). Routes and recorded requests are kept
 * apart from the server object, so routes can be set before start() and both outlast stop().
 */
#include "tests/support/fake_service.h"

#include <algorithm>

#include <QCoro/QCoroTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>

#include "base/clock.h"

namespace vx::test {

// Names are compared without regard to case and the first match wins. An absent header and one
// with an empty value look the same to the caller.
QByteArray RecordedRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

FakeReply FakeReply::json(int status, QByteArray body)
{
    FakeReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = std::move(body);
    return reply;
}

FakeReply rangedReply(const QByteArray &content, const RecordedRequest &request)
{
    const qint64 size = content.size();
    FakeReply whole;
    whole.headers = {{"Content-Type", "application/octet-stream"}, {"Accept-Ranges", "bytes"}};
    whole.body = content;
    const QByteArray range = request.header("range").trimmed();
    if (!range.startsWith("bytes=") || range.contains(','))
        return whole;
    const QByteArray spec = range.mid(6);
    const qsizetype dash = spec.indexOf('-');
    if (dash < 0)
        return whole;
    bool firstOk = true;
    bool lastOk = true;
    qint64 first = 0;
    qint64 last = size - 1;
    if (dash == 0) { // a suffix: the last n bytes
        const qint64 n = spec.mid(1).toLongLong(&lastOk);
        if (!lastOk)
            return whole;
        // A suffix longer than the content starts at 0, so all of it goes out, still as a 206.
        first = std::max<qint64>(0, size - n);
    } else {
        first = spec.left(dash).toLongLong(&firstOk);
        // With nothing after the dash, last keeps its initial value, the final byte.
        if (dash + 1 < spec.size())
            last = std::min(size - 1, spec.mid(dash + 1).toLongLong(&lastOk));
    }
    if (!firstOk || !lastOk)
        return whole;
    // Empty content ends up here for each range that parses, since first can never be below a size
    // of 0.
    if (first >= size || first > last) {
        FakeReply refused;
        refused.status = 416;
        refused.headers = {{"Content-Range", "bytes */" + QByteArray::number(size)}};
        return refused;
    }
    FakeReply part;
    part.status = 206;
    part.headers = {{"Content-Type", "application/octet-stream"},
                    {"Content-Range", "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/'
                                          + QByteArray::number(size)}};
    // Both ends are inclusive, hence the extra 1.
    part.body = content.mid(first, last - first + 1);
    return part;
}

FakeReply FakeReply::text(int status, QByteArray body)
{
    FakeReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "text/plain"}};
    reply.body = std::move(body);
    return reply;
}

namespace {

// Parameters are taken by value because the coroutine can outlive the call that started it.
QCoro::Task<void> streamReply(std::shared_ptr<net::HttpExchange> exchange, FakeReply reply)
{
    if (reply.delayMs > 0)
        co_await systemClock().sleep(reply.delayMs);
    // The client may have disconnected during the delay.
    if (!exchange->alive())
        co_return;
    if (reply.drop) {
        exchange->drop();
        co_return;
    }
    if (reply.dropAfterBytes < 0 && reply.chunkSize <= 0) {
        exchange->respond(reply.status, reply.headers, reply.body);
        co_return;
    }
    // The full body size is announced even if the reply will be cut short, so the client can tell
    // that bytes are missing.
    exchange->beginStream(reply.status, reply.headers, reply.body.size());
    const qsizetype limit
        = reply.dropAfterBytes >= 0 ? qMin<qsizetype>(reply.dropAfterBytes, reply.body.size()) : reply.body.size();
    // A body of 10 with chunkSize 4 and dropAfterBytes 7 is written as 4 and then 3 bytes before
    // the drop. Without a chunk size one step covers the limit; with a limit of 0 the loop never
    // runs and only the head is sent.
    const qsizetype step = reply.chunkSize > 0 ? reply.chunkSize : limit;
    for (qsizetype offset = 0; offset < limit; offset += step) {
        if (offset > 0 && reply.chunkDelayMs > 0)
            co_await systemClock().sleep(reply.chunkDelayMs);
        // A failed write ends the reply here, with neither finish() nor drop().
        if (!co_await exchange->write(reply.body.mid(offset, qMin(step, limit - offset))))
            co_return;
    }
    if (reply.dropAfterBytes >= 0) {
        // Let the partial body reach the client before the reset.
        co_await systemClock().sleep(20);
        exchange->drop();
        co_return;
    }
    exchange->finish();
}

} // namespace

// May return while the reply is still being sent: the coroutine runs on from the event loop after
// its first wait.
void sendFakeReply(std::shared_ptr<net::HttpExchange> exchange, FakeReply reply)
{
    // The coroutine owns the exchange until it has answered; nothing awaits it.
    [[maybe_unused]] auto task = streamReply(std::move(exchange), std::move(reply));
}

FakeService::FakeService() = default;
FakeService::~FakeService() = default;

bool FakeService::start(const QHostAddress &address, quint16 port)
{
    _server = std::make_unique<net::HttpServer>(
        [this](std::shared_ptr<net::HttpExchange> exchange) { handle(std::move(exchange)); });
    return _server->listen(address, port);
}

// Does nothing if the service was never started. A later start() with port 0 may get a different
// port, so read baseUrl() again.
void FakeService::stop()
{
    if (_server)
        _server->close();
    _server.reset();
}

quint16 FakeService::port() const
{
    return _server ? _server->port() : 0;
}

// Before start() this gives loopback with port 0, which is no usable address.
QUrl FakeService::baseUrl() const
{
    const QHostAddress address = _server ? _server->address() : QHostAddress(QHostAddress::LocalHost);
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(address.toString());
    url.setPort(port());
    return url;
}

void FakeService::enqueue(const QByteArray &method, const QString &path, FakeReply reply)
{
    _routes[{method, path}].queue.push_back(std::move(reply));
}

// Replaces an earlier handler but leaves queued replies in place, and they still go first.
void FakeService::setHandler(const QByteArray &method, const QString &path, Handler handler)
{
    _routes[{method, path}].handler = std::move(handler);
}

// Looks up with find, because operator[] would create an empty route that then hides a matching
// wildcard.
FakeService::Handler FakeService::handler(const QByteArray &method, const QString &path) const
{
    const auto it = _routes.find({method, path});
    return it == _routes.end() ? Handler() : it->second.handler;
}

void FakeService::enableEcho(const QString &path)
{
    for (const QByteArray &method : {QByteArray("GET"), QByteArray("POST"), QByteArray("PUT"), QByteArray("DELETE")}) {
        setHandler(method, path, [](const RecordedRequest &request) {
            QJsonObject headers;
            // Names are lower-cased so tests can look them up in one form; of repeated headers the
            // last value remains.
            for (const auto &[name, value] : request.headers)
                headers.insert(QString::fromLatin1(name).toLower(), QString::fromUtf8(value));
            QJsonObject echo{{QStringLiteral("method"), QString::fromLatin1(request.method)},
                             {QStringLiteral("path"), request.path},
                             {QStringLiteral("query"), QString::fromUtf8(request.rawQuery)},
                             {QStringLiteral("headers"), headers},
                             {QStringLiteral("body"), QString::fromUtf8(request.body)}};
            return FakeReply::json(200, QJsonDocument(echo).toJson(QJsonDocument::Compact));
        });
    }
}

std::vector<RecordedRequest> FakeService::requestsTo(const QString &path) const
{
    std::vector<RecordedRequest> matching;
    for (const auto &request : _requests) {
        if (request.path == path)
            matching.push_back(request);
    }
    return matching;
}

FakeService::Route *FakeService::findRoute(const QByteArray &method, const QString &path)
{
    if (auto it = _routes.find({method, path}); it != _routes.end())
        return &it->second;
    Route *best = nullptr;
    // Starts below zero so that a bare "*", whose prefix has length 0, can still match.
    qsizetype bestLength = -1;
    for (auto &[key, route] : _routes) {
        if (key.first != method || !key.second.endsWith(QLatin1Char('*')))
            continue;
        const QString prefix = key.second.chopped(1);
        if (path.startsWith(prefix) && prefix.size() > bestLength) {
            best = &route;
            bestLength = prefix.size();
        }
    }
    return best;
}

void FakeService::handle(std::shared_ptr<net::HttpExchange> exchange)
{
    const net::HttpRequest &raw = exchange->request();
    RecordedRequest request;
    request.method = raw.method;
    // Routes are matched on the decoded path, so "/a%20b" finds a route registered as "/a b".
    request.path = QUrl::fromPercentEncoding(raw.path);
    request.rawPath = raw.path;
    request.rawQuery = raw.query;
    request.query = QUrlQuery(QString::fromUtf8(raw.query));
    request.headers = raw.headers;
    request.body = raw.body;
    // Recorded before the reply is chosen, so a handler that looks at the service's requests finds
    // the current one last.
    _requests.push_back(request);

    FakeReply reply = FakeReply::json(404, R"({"ok":false,"error":"not_found"})");
    if (Route *route = findRoute(request.method, request.path)) {
        if (!route->queue.empty()) {
            reply = std::move(route->queue.front());
            route->queue.pop_front();
        } else if (route->handler) {
            reply = route->handler(request);
        }
    }
    sendFakeReply(std::move(exchange), std::move(reply));
}

} // namespace vx::test
