#include "net/http_server.h"

#include "net/http_connection.h"

#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <unordered_map>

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

// The kernel's queue of connections not yet taken (Qt's own default is 50; the system may hold
// it lower). A full queue drops a newcomer's SYN, and its client tries again only a second later:
// it holds a burst of thousands while the listener takes them, a few microseconds each.
constexpr int kListenBacklog = 4096;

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
    // A browser opens a few connections ahead of its request; more than this sending nothing is
    // another program, and each costs a descriptor the process shares with its upstream fetches.
    limits.maxUnheardConnections = 64;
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
    // The connections are taken in a turn of the loop of their own. Meanwhile the listener stops
    // once its few pending connections wait, so a program that connects again as fast as it is
    // closed cannot keep the loop in the accept, away from the requests of those already taken.
    if (_takePending)
        return;
    _takePending = true;
    QMetaObject::invokeMethod(this, &HttpServer::takePending, Qt::QueuedConnection);
}

void HttpServer::takePending()
{
    _takePending = false;
    // Every connection is taken, whatever the cap: one that has sent nothing waits among the
    // unheard, so a queue of silent connections never stands in front of a client's request.
    while (_server.hasPendingConnections()) {
        QTcpSocket *socket = _server.nextPendingConnection();
        _acceptBackoffMs = 0;
        auto *connection = new HttpConnection(socket, _handler, _keptElsewhere, _limits, this);
        connect(connection, &HttpConnection::firstHeard, this, [this, connection] { admit(connection); });
        // Its request may have come while it waited in the listener's queue.
        if (connection->hasUnreadBytes())
            connection->hear();
        else
            makeRoomAmongUnheard();
    }
    // Taking a pending connection lets the listener accept again, even within a back-off.
    if (_acceptPaused)
        _server.pauseAccepting();
}

void HttpServer::admit(HttpConnection *speaker)
{
    std::vector<HttpConnection *> held;
    std::vector<CapCandidate> candidates;
    for (auto *connection : findChildren<HttpConnection *>(Qt::FindDirectChildrenOnly)) {
        if (connection == speaker || connection->closed() || !connection->heard())
            continue;
        held.push_back(connection);
        candidates.push_back(connection->capCandidate());
    }
    if (int(held.size()) < _limits.maxConnections)
        return;
    if (const std::optional<size_t> victim = capVictim(candidates, _limits)) {
        held[*victim]->abort();
        return;
    }
    // Every connection is at work: the newcomer is refused rather than queued unbounded.
    speaker->abort();
}

void HttpServer::makeRoomAmongUnheard()
{
    std::vector<HttpConnection *> unheard;
    std::vector<CapCandidate> candidates;
    for (auto *connection : findChildren<HttpConnection *>(Qt::FindDirectChildrenOnly)) {
        if (connection->closed() || connection->heard())
            continue;
        unheard.push_back(connection);
        candidates.push_back(connection->capCandidate());
    }
    for (const size_t leaving : unheardGivingWay(candidates, _limits)) {
        // Bytes that arrived since the loop last looked make it a speaker, not a silent one.
        if (unheard[leaving]->hasUnreadBytes())
            unheard[leaving]->hear();
        else
            unheard[leaving]->abort();
    }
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
        if (_server.isListening())
            _server.resumeAccepting();
    });
}

namespace {

// The buffers of the parts that nothing else keeps, each once: where they start, and their size.
std::vector<std::pair<const char *, qint64>> buffersAlone(const std::deque<AnswerPart> &parts,
                                                          const HttpServer::KeptElsewhere &keptElsewhere)
{
    std::vector<std::pair<const char *, qint64>> alone;
    for (const AnswerPart &part : parts) {
        const char *start = part.buffer.constData();
        if (std::any_of(alone.begin(), alone.end(), [&](const auto &buffer) { return buffer.first == start; })
            || (keptElsewhere && keptElsewhere(part.buffer)))
            continue;
        alone.emplace_back(start, part.buffer.size());
    }
    return alone;
}

} // namespace

qint64 HttpServer::heldBeyond() const
{
    // A few connections with an answer buffer or two each: a list is search enough.
    std::vector<const char *> counted;
    qint64 held = 0;
    for (const auto *connection : findChildren<HttpConnection *>(Qt::FindDirectChildrenOnly)) {
        held += connection->bufferedBytes();
        for (const auto &[start, size] : buffersAlone(connection->answerParts(), _keptElsewhere)) {
            if (std::find(counted.begin(), counted.end(), start) != counted.end())
                continue;
            counted.push_back(start);
            held += size;
        }
    }
    return held;
}

int HttpServer::holdWithin(qint64 bytes, const MemoryVictim &choose)
{
    for (int closed = 0;; ++closed) {
        if (heldBeyond() <= bytes)
            return closed;
        std::vector<HttpConnection *> keeping;
        std::vector<std::vector<std::pair<const char *, qint64>>> buffers;
        // How many connections keep each buffer: closing one of two peers that share a buffer
        // gives none of it back, so it counts for neither.
        std::unordered_map<const char *, int> keepers;
        for (auto *connection : findChildren<HttpConnection *>(Qt::FindDirectChildrenOnly)) {
            if (connection->closed())
                continue;
            auto alone = buffersAlone(connection->answerParts(), _keptElsewhere);
            if (alone.empty())
                continue;
            for (const auto &buffer : alone)
                ++keepers[buffer.first];
            keeping.push_back(connection);
            buffers.push_back(std::move(alone));
        }
        std::vector<HeldAnswer> answers;
        for (size_t i = 0; i < keeping.size(); ++i) {
            answers.push_back(keeping[i]->heldAnswer());
            for (const auto &[start, size] : buffers[i])
                answers.back().held += keepers[start] == 1 ? size : 0;
        }
        const std::optional<size_t> victim = keeping.empty() ? std::nullopt : choose(answers);
        if (!victim || *victim >= keeping.size())
            return closed;
        keeping[*victim]->abort();
    }
}

} // namespace vx::net
