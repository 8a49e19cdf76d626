#include "net/http_server.h"

#include "net/http_connection.h"

#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace vx::net {

QByteArray HttpRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 413:
        return "Content Too Large";
    case 416:
        return "Range Not Satisfiable";
    case 426:
        return "Upgrade Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "Status";
    }
}

namespace {

// How soon a listener waiting at the cap for a newcomer's grace to pass looks again.
constexpr int kNewcomerRetryMs = 5;
// The kernel's queue of connections not yet taken (Qt's own default is 50).
constexpr int kListenBacklog = 512;

} // namespace

HttpLimits getOnlyListenerLimits()
{
    HttpLimits limits;
    limits.maxHeadBytes = 64 * 1024;
    limits.maxBodyBytes = 0;
    limits.refuseBodies = true;
    limits.headTimeoutMs = 5'000;
    limits.idleTimeoutMs = 15'000;
    limits.maxConnections = 32;
    limits.evictUnstartedAtCap = true;
    return limits;
}

HttpServer::HttpServer(HttpHandler handler, HttpLimits limits, QObject *parent)
    : QObject(parent), _server(this), _handler(std::move(handler)), _limits(limits)
{
    connect(&_server, &QTcpServer::newConnection, this, &HttpServer::onNewConnection);
    connect(&_server, &QTcpServer::acceptError, this, &HttpServer::onAcceptError);
}

HttpServer::~HttpServer() = default;

bool HttpServer::listen(const QHostAddress &address, quint16 port)
{
    // Connections wait in the kernel's queue while the cap makes room; a full queue drops a
    // newcomer's SYN, and its client tries again only a second later.
    _server.setListenBacklogSize(kListenBacklog);
    return _server.listen(address, port);
}

void HttpServer::close()
{
    const bool wasListening = _server.isListening();
    _server.close();
    for (auto *connection : findChildren<HttpConnection *>(Qt::FindDirectChildrenOnly))
        connection->abort();
    if (wasListening)
        Q_EMIT closed();
}

quint16 HttpServer::port() const
{
    return _server.serverPort();
}

QHostAddress HttpServer::address() const
{
    return _server.serverAddress();
}

int HttpServer::connectionCount() const
{
    return int(findChildren<HttpConnection *>(Qt::FindDirectChildrenOnly).size());
}

qint64 HttpServer::heldBytes() const
{
    qint64 held = 0;
    for (const auto *connection : findChildren<HttpConnection *>(Qt::FindDirectChildrenOnly))
        held += connection->heldBytes();
    return held;
}

qint64 HttpServer::queuedBytes() const
{
    qint64 queued = 0;
    for (const auto *connection : findChildren<HttpConnection *>(Qt::FindDirectChildrenOnly))
        queued += connection->queuedBytes();
    return queued;
}

void HttpServer::onNewConnection()
{
    while (_server.hasPendingConnections()) {
        const auto connections = findChildren<HttpConnection *>(Qt::FindDirectChildrenOnly);
        const auto open = std::count_if(connections.begin(), connections.end(),
                                        [](const HttpConnection *connection) { return !connection->closed(); });
        if (open >= _limits.maxConnections) {
            const CapOutcome outcome = evictAtCap();
            if (outcome == CapOutcome::Wait) {
                // Connections just accepted are within their grace: the rest wait in the backlog
                // until one has sent its request or let its grace pass.
                waitForNewcomers();
                return;
            }
            if (outcome == CapOutcome::Full) {
                // Every connection is at work: the newcomer is refused rather than queued unbounded.
                QTcpSocket *socket = _server.nextPendingConnection();
                socket->abort();
                delete socket;
                continue;
            }
        }
        QTcpSocket *socket = _server.nextPendingConnection();
        _acceptBackoffMs = 0;
        new HttpConnection(socket, _handler, _limits, this);
    }
}

void HttpServer::waitForNewcomers()
{
    _server.pauseAccepting();
    if (_newcomerWait)
        return;
    _newcomerWait = true;
    QTimer::singleShot(kNewcomerRetryMs, this, [this] {
        _newcomerWait = false;
        if (_server.isListening() && !_acceptPaused)
            _server.resumeAccepting();
        onNewConnection();
    });
}

HttpServer::CapOutcome HttpServer::evictAtCap()
{
    std::vector<HttpConnection *> connections;
    std::vector<CapCandidate> candidates;
    for (auto *connection : findChildren<HttpConnection *>(Qt::FindDirectChildrenOnly)) {
        connections.push_back(connection);
        candidates.push_back(connection->capCandidate());
    }
    const std::optional<size_t> victim = capVictim(candidates, _limits);
    if (!victim)
        return capAwaitsNewcomers(candidates) ? CapOutcome::Wait : CapOutcome::Full;
    connections[*victim]->abort();
    return CapOutcome::Evicted;
}

void HttpServer::onAcceptError()
{
    // Out of descriptors (or another refusal by the system): the listening socket stays
    // readable, so accepting again at once would only spin; waiting a little lets the idle
    // and head time-outs give descriptors back.
    _server.pauseAccepting();
    Q_EMIT acceptFailed(_server.errorString());
    if (_acceptPaused)
        return;
    _acceptPaused = true;
    _acceptBackoffMs = _acceptBackoffMs == 0 ? _limits.acceptBackoffMs : std::min(_acceptBackoffMs * 2, 2000);
    QTimer::singleShot(_acceptBackoffMs, this, [this] {
        _acceptPaused = false;
        if (_server.isListening() && !_newcomerWait)
            _server.resumeAccepting();
    });
}

qint64 HttpServer::heldBeyond(const KeptElsewhere &elsewhere) const
{
    // A few connections with an answer buffer or two each: a list is search enough.
    std::vector<const char *> counted;
    qint64 held = 0;
    for (const auto *connection : findChildren<HttpConnection *>(Qt::FindDirectChildrenOnly)) {
        held += connection->bufferedBytes();
        for (const QByteArray &buffer : connection->answerBuffers()) {
            if (std::find(counted.begin(), counted.end(), buffer.constData()) != counted.end() || elsewhere(buffer))
                continue;
            counted.push_back(buffer.constData());
            held += buffer.size();
        }
    }
    return held;
}

int HttpServer::holdWithin(qint64 bytes, const KeptElsewhere &elsewhere)
{
    for (int closed = 0;; ++closed) {
        if (heldBeyond(elsewhere) <= bytes)
            return closed;
        HttpConnection *quietest = nullptr;
        quint64 quietStamp = 0;
        for (auto *connection : findChildren<HttpConnection *>(Qt::FindDirectChildrenOnly)) {
            if (connection->closed())
                continue;
            const auto &buffers = connection->answerBuffers();
            if (std::all_of(buffers.begin(), buffers.end(), elsewhere))
                continue;
            const quint64 stamp = connection->capCandidate().quietStamp;
            if (!quietest || stamp < quietStamp) {
                quietest = connection;
                quietStamp = stamp;
            }
        }
        if (!quietest)
            return closed;
        quietest->abort();
    }
}

} // namespace vx::net

