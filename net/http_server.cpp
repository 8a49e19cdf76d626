#include "net/http_server.h"

#include "net/connection_cap.h"

#include <QCoro/QCoroSignal>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QScopedValueRollback>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <deque>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace vx::net {

namespace http = boost::beast::http;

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

// Only plain chunked framing is read. Anything else that names a transfer coding would leave
// the body's end to guesswork, and a body we misjudge becomes a smuggled second request:
// the answer is an error, and the connection closes with it. Returns 0 when the framing is sound.
int framingError(const http::request<http::string_body> &message)
{
    std::vector<QByteArray> codings;
    bool hasLength = false;
    bool hasCodings = false;
    for (const auto &field : message) {
        if (field.name() == http::field::content_length)
            hasLength = true;
        if (field.name() != http::field::transfer_encoding)
            continue;
        hasCodings = true;
        const QByteArray value(field.value().data(), qsizetype(field.value().size()));
        for (const QByteArray &part : value.split(',')) {
            const QByteArray coding = part.trimmed().toLower();
            if (!coding.isEmpty())
                codings.push_back(coding);
        }
    }
    if (!hasCodings)
        return 0;
    if (hasLength || message.version() < 11 || codings.empty() || codings.back() != "chunked")
        return 400;
    if (std::count(codings.begin(), codings.end(), QByteArray("chunked")) > 1)
        return 400;
    // Chunked over some other coding: well framed, but a body we would not decode.
    return codings.size() == 1 ? 0 : 501;
}

// How soon a listener waiting at the cap for a newcomer's grace to pass looks again.
constexpr int kNewcomerRetryMs = 5;
// The kernel's queue of connections not yet taken (Qt's own default is 50).
constexpr int kListenBacklog = 512;

quint64 nextQuietStamp()
{
    static quint64 stamp = 0;
    return ++stamp;
}

} // namespace

// One socket. Reads and parses requests one at a time. While a request is being answered, and
// after it until the peer has taken its answer, nothing more is read: a pipelined request waits in
// the socket's small read buffer and the kernel, so a peer that sends without reading can make us
// hold no more than one answer and a few buffers.
// An answer, whole or streamed, goes to the socket a piece at a time as the kernel takes it, never
// more than the write mark queued. A peer that stops reading may be a paused player: it is waited
// for without a timer, and gets the rest whenever it reads on; the listener's connection cap
// bounds how many such peers are held.
// One timer bounds every other wait on the peer: a head that never completes, a body that stalls,
// an idle keep-alive connection, and a close the peer never acknowledges.
class HttpConnection : public QObject {
    Q_OBJECT
public:
    HttpConnection(QTcpSocket *socket, const HttpHandler &handler, const HttpLimits &limits, QObject *parent)
        : QObject(parent), _socket(socket), _handler(handler), _limits(limits)
    {
        _socket->setParent(this);
        _socket->setReadBufferSize(kReadChunkBytes);
        connect(_socket, &QTcpSocket::readyRead, this, &HttpConnection::onReadyRead);
        connect(_socket, &QTcpSocket::bytesWritten, this, &HttpConnection::onBytesWritten);
        connect(_socket, &QTcpSocket::disconnected, this, &HttpConnection::onDisconnected);
        connect(_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
            if (error != QAbstractSocket::RemoteHostClosedError)
                onDisconnected();
        });
        _timer.setSingleShot(true);
        connect(&_timer, &QTimer::timeout, this, &HttpConnection::onTimeout);
        QTimer::singleShot(_limits.newcomerGraceMs, this, [this] { _heard = true; });
        enterIdle();
        // A connection that waited in the listener's queue may have read its request, or lost its
        // peer, before anyone listened to its signals.
        if (_socket->state() != QAbstractSocket::ConnectedState)
            QMetaObject::invokeMethod(this, &HttpConnection::onDisconnected, Qt::QueuedConnection);
        else if (_socket->bytesAvailable() > 0)
            QMetaObject::invokeMethod(this, &HttpConnection::onReadyRead, Qt::QueuedConnection);
    }

    bool closed() const { return _closed; }
    // How this connection stands when the listener is at its cap.
    CapCandidate capCandidate() const
    {
        CapCandidate candidate;
        candidate.quietMs = _quiet.elapsed();
        candidate.quietStamp = _quietStamp;
        candidate.heard = _heard;
        candidate.standing = ConnectionStanding::AtWork;
        if (_closed)
            return candidate;
        switch (_phase) {
        case Phase::Idle:
        case Phase::Head:
            candidate.standing = _answered ? ConnectionStanding::KeptAlive : ConnectionStanding::Newcomer;
            candidate.midHead = _phase == Phase::Head || unparsed() > 0 || _socket->bytesAvailable() > 0;
            break;
        case Phase::Busy:
            if (sending())
                candidate.standing = ConnectionStanding::StreamWaiting;
            break;
        case Phase::Drain:
            candidate.standing = ConnectionStanding::AnswerWaiting;
            break;
        case Phase::Body:
            break;
        }
        return candidate;
    }
    // Bytes this connection keeps in memory: the rest of an answer the peer has not taken (shared
    // with whoever else holds the same bytes, but kept alive here), what sits in the socket's
    // buffer, and requests read from the socket but not parsed.
    qint64 heldBytes() const
    {
        return outgoingBytes() + _socket->bytesToWrite() + _socket->bytesAvailable() + _pending.size();
    }
    // Bytes copied into the socket's buffer and not yet taken by the kernel: never much past the
    // write mark, however large the answer.
    qint64 queuedBytes() const { return _socket->bytesToWrite(); }

    bool connected() const { return !_closed && _socket->state() == QAbstractSocket::ConnectedState; }
    QTcpSocket *socket() const { return _socket; }
    // Part of an answer is still to be handed to the socket.
    bool sending() const { return !_outgoing.empty(); }

    // Bytes written ahead of everything else queued, whatever the write mark: a short error
    // answer before a close.
    void writeRaw(const QByteArray &bytes)
    {
        if (connected())
            _socket->write(bytes);
    }

    // Queues bytes of the answer; the socket gets them as the peer takes what it holds. A head
    // and the body behind it are given together, so a small answer goes out in one write.
    void send(const QByteArray &bytes, const QByteArray &more = {})
    {
        if (!connected())
            return;
        for (const QByteArray *part : {&bytes, &more}) {
            if (part->isEmpty())
                continue;
            _outgoing.push_back(*part);
            _outgoingBytes += part->size();
        }
        pump();
    }

    // The response to the current request is complete: read the next one once the peer has
    // taken the answer, or close.
    void responseDone(bool keepAlive)
    {
        if (_closed)
            return;
        _busy = false;
        _answered = true;
        _closeWhenTaken = !keepAlive;
        // What the kernel takes now is not left for the next turn of the loop: a small answer is
        // then done at once, and never counts as an answer its peer is not taking.
        _socket->flush();
        if (_closed)
            return;
        if (answerWaits()) {
            enterDrain();
            return;
        }
        answerTaken();
    }

    void closeGracefully()
    {
        if (_closed)
            return;
        _closed = true;
        dropOutgoing();
        _socket->disconnectFromHost();
        Q_EMIT progress();
        if (_socket->state() == QAbstractSocket::UnconnectedState) {
            deleteLater();
            return;
        }
        // A peer that neither reads the rest nor closes does not keep the descriptor.
        _timer.start(_limits.idleTimeoutMs);
    }

    void abort()
    {
        if (_closed && _socket->state() == QAbstractSocket::UnconnectedState)
            return;
        _closed = true;
        dropOutgoing();
        _socket->abort();
        Q_EMIT progress();
        deleteLater();
    }

Q_SIGNALS:
    // Something changed that a waiting streamed write cares about (the peer took bytes, or left).
    void progress();

private:
    // Drain: answered, but the peer has yet to take the answer.
    enum class Phase { Idle, Head, Body, Busy, Drain };

    // The most read from the socket at a time, and the most Qt's socket holds for us unread;
    // the rest of what a peer sends stays in the kernel until we want it.
    static constexpr qint64 kReadChunkBytes = 64 * 1024;
    // Requests read and answered in one turn of the event loop: a peer that pipelines many does
    // not hold the loop from every other connection.
    static constexpr int kRequestsPerTurn = 8;

    qint64 writeMark() const { return std::max<qint64>(_limits.writeHighWater, 1); }
    qint64 outgoingBytes() const { return _outgoingBytes - _outgoingAt; }

    // The peer took bytes, sent a request, or the connection came to rest: what the cap counts
    // a connection's quiet from.
    void touch()
    {
        _quietStamp = nextQuietStamp();
        _quiet.start();
    }

    // Tops the socket's buffer up to the write mark from the queued answer. A piece is written
    // whole (a small answer's head and body in one write, so Nagle does not hold its tail for the
    // peer's acknowledgement), and only once there is room for a fair part of the mark, so a
    // peer that takes a little at a time does not turn the answer into slivers.
    void pump()
    {
        if (!connected() || _outgoing.empty())
            return;
        const qint64 room = writeMark() - _socket->bytesToWrite();
        if (room <= 0 || room < std::min(outgoingBytes(), writeMark() / 2))
            return;
        QByteArray piece;
        if (_outgoing.size() == 1 && _outgoingAt == 0 && _outgoing.front().size() <= room) {
            // All that is left fits: shared, not copied.
            piece = _outgoing.front();
            _outgoing.pop_front();
            _outgoingBytes = 0;
        } else {
            piece.reserve(qsizetype(std::min(room, outgoingBytes())));
            while (!_outgoing.empty() && piece.size() < room) {
                const QByteArray &part = _outgoing.front();
                const auto take = qsizetype(std::min<qint64>(room - piece.size(), part.size() - _outgoingAt));
                piece.append(part.constData() + _outgoingAt, take);
                _outgoingAt += take;
                if (_outgoingAt == part.size()) {
                    _outgoingBytes -= part.size();
                    _outgoingAt = 0;
                    _outgoing.pop_front();
                }
            }
        }
        _socket->write(piece);
    }

    void dropOutgoing()
    {
        _outgoing.clear();
        _outgoingBytes = 0;
        _outgoingAt = 0;
    }

    // The answer still waits on the peer: part of it not yet handed to the socket, or, before a
    // close, not yet taken by the kernel (which sends the rest on its own after the close).
    bool answerWaits() const { return sending() || _socket->bytesToWrite() > (_closeWhenTaken ? 0 : writeMark()); }

    void answerTaken()
    {
        if (_closeWhenTaken) {
            closeGracefully();
            return;
        }
        enterIdle();
        // Answered inside the reading turn, the turn goes on; otherwise the next request is read
        // in a turn of its own (queued: a handler must not recurse into the parser).
        if (!_inTurn)
            QMetaObject::invokeMethod(this, &HttpConnection::processInput, Qt::QueuedConnection);
    }

    void enterIdle()
    {
        _phase = Phase::Idle;
        touch();
        _timer.start(_limits.idleTimeoutMs);
    }

    void enterDrain()
    {
        _phase = Phase::Drain;
        // No timer: a peer that stops reading its answer may be a paused player.
        _timer.stop();
    }

    void onBytesWritten()
    {
        if (_closed)
            return;
        touch();
        pump();
        if (_phase == Phase::Drain && !answerWaits())
            answerTaken();
        Q_EMIT progress();
    }

    qsizetype unparsed() const { return _pending.size() - _parsedTo; }

    // Moves up to one chunk more of the peer's bytes into `_pending`; false when there were none.
    bool readMore()
    {
        if (_parsedTo > 0) {
            _pending.remove(0, _parsedTo);
            _parsedTo = 0;
        }
        const QByteArray bytes = _socket->read(kReadChunkBytes);
        if (bytes.isEmpty())
            return false;
        _pending += bytes;
        return true;
    }

    void clearPending()
    {
        _pending.clear();
        _parsedTo = 0;
    }

    void onTimeout()
    {
        if (_closed) {
            abort();
            return;
        }
        switch (_phase) {
        case Phase::Idle:
            closeGracefully();
            break;
        case Phase::Head:
        case Phase::Body:
            _parser.reset();
            fail(408);
            break;
        case Phase::Drain:
        case Phase::Busy:
            break;
        }
    }

    void onReadyRead()
    {
        _heard = true;
        if (_closed) {
            // Closing: whatever still arrives is of no use.
            _socket->readAll();
            clearPending();
            return;
        }
        // A body may take long in all, but not stall.
        if (_phase == Phase::Body)
            _timer.start(_limits.idleTimeoutMs);
        // While a request is answered or its answer drains, what the peer sends next is left
        // where it is: in the socket's bounded buffer, then in the kernel, which stops the peer.
        processInput();
    }

    void onDisconnected()
    {
        _closed = true;
        dropOutgoing();
        Q_EMIT progress();
        deleteLater();
    }

    void fail(int status)
    {
        const QByteArray body = reasonPhrase(status) + '\n';
        writeRaw("HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status)
                 + "\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(body.size())
                 + "\r\nConnection: close\r\n\r\n" + body);
        clearPending();
        closeGracefully();
    }

    void processInput()
    {
        const QScopedValueRollback inTurn(_inTurn, true);
        int dispatched = 0;
        while (!_busy && !_closed && _phase != Phase::Drain) {
            if (dispatched == kRequestsPerTurn) {
                // The rest of a pipeline waits for the next turn of the loop, after every other
                // connection has had its own.
                QMetaObject::invokeMethod(this, &HttpConnection::processInput, Qt::QueuedConnection);
                return;
            }
            if (unparsed() == 0 && !readMore())
                return;
            if (!_parser) {
                _parser.emplace();
                _parser->header_limit(std::uint32_t(_limits.maxHeadBytes));
                _parser->body_limit(std::uint64_t(_limits.maxBodyBytes));
                // Stop after the head, so its framing is judged before any body byte is read.
                _parser->eager(false);
                _headChecked = false;
                _phase = Phase::Head;
                _timer.start(_limits.headTimeoutMs);
            }
            boost::beast::error_code ec;
            const std::size_t used
                = _parser->put(boost::asio::buffer(_pending.constData() + _parsedTo, size_t(unparsed())), ec);
            _parsedTo += qsizetype(used);
            if (ec && ec != http::error::need_more) {
                _parser.reset();
                if (ec == http::error::header_limit)
                    fail(431);
                else if (ec == http::error::body_limit)
                    fail(413);
                else
                    fail(400);
                return;
            }
            if (!_headChecked && _parser->is_header_done()) {
                _headChecked = true;
                if (const int status = framingError(_parser->get())) {
                    _parser.reset();
                    fail(status);
                    return;
                }
                if (_limits.refuseBodies && (_parser->chunked() || _parser->content_length().value_or(0) > 0)) {
                    _parser.reset();
                    fail(413);
                    return;
                }
                _parser->eager(true);
                _phase = Phase::Body;
                _timer.start(_limits.idleTimeoutMs);
            }
            if (ec == http::error::need_more) {
                // The parser takes a head only whole: it waits for more bytes behind the ones it has.
                if (used == 0 && !readMore())
                    return;
                continue;
            }
            if (!_parser->is_done())
                continue;
            ++dispatched;
            dispatch();
        }
    }

    void dispatch()
    {
        auto message = _parser->release();
        _parser.reset();
        HttpRequest request;
        request.method = QByteArray(message.method_string().data(), qsizetype(message.method_string().size()));
        request.target = QByteArray(message.target().data(), qsizetype(message.target().size()));
        const qsizetype question = request.target.indexOf('?');
        request.path = question < 0 ? request.target : request.target.left(question);
        request.query = question < 0 ? QByteArray() : request.target.mid(question + 1);
        request.versionMinor = message.version() % 10;
        request.keepAlive = message.keep_alive();
        int count = 0;
        for (const auto &field : message) {
            if (++count > _limits.maxHeaderCount) {
                fail(431);
                return;
            }
            request.headers.emplace_back(QByteArray(field.name_string().data(), qsizetype(field.name_string().size())),
                                         QByteArray(field.value().data(), qsizetype(field.value().size())));
        }
        request.body = QByteArray(message.body().data(), qsizetype(message.body().size()));
        if (!request.target.startsWith('/') && request.method != "OPTIONS") {
            fail(400);
            return;
        }
        _busy = true;
        _phase = Phase::Busy;
        _timer.stop();
        touch();
        _handler(std::make_shared<HttpExchange>(this, std::move(request)));
    }

    QTcpSocket *_socket;
    const HttpHandler &_handler;
    HttpLimits _limits;
    // Read from the socket; the bytes before `_parsedTo` went to the parser already.
    QByteArray _pending;
    qsizetype _parsedTo = 0;
    std::optional<http::request_parser<http::string_body>> _parser;
    // The answer's bytes not yet handed to the socket; `_outgoingAt` of the first went already.
    std::deque<QByteArray> _outgoing;
    qint64 _outgoingBytes = 0;
    qsizetype _outgoingAt = 0;
    QTimer _timer;
    Phase _phase = Phase::Idle;
    QElapsedTimer _quiet;
    quint64 _quietStamp = 0;
    bool _headChecked = false;
    bool _busy = false;
    bool _answered = false;
    bool _heard = false;
    // Inside processInput.
    bool _inTurn = false;
    bool _closeWhenTaken = false;
    bool _closed = false;
};

HttpExchange::HttpExchange(HttpConnection *connection, HttpRequest request)
    : _connection(connection), _request(std::move(request))
{}

HttpExchange::~HttpExchange()
{
    if (!_finished && _connection)
        _connection->abort();
}

quint16 HttpExchange::peerPort() const
{
    return _connection ? _connection->socket()->peerPort() : 0;
}

bool HttpExchange::alive() const
{
    return _connection && _connection->connected();
}

static QByteArray responseHead(int status, const HeaderList &headers, qint64 contentLength, bool close)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    for (const auto &[name, value] : headers) {
        // The length is always ours: a handler cannot make the framing lie.
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0
            || name.compare("Connection", Qt::CaseInsensitive) == 0)
            continue;
        head += name + ": " + value + "\r\n";
    }
    head += "Content-Length: " + QByteArray::number(contentLength) + "\r\n";
    if (close)
        head += "Connection: close\r\n";
    return head + "\r\n";
}

void HttpExchange::respond(int status, const HeaderList &headers, const QByteArray &body)
{
    if (_responded || !_connection)
        return;
    _responded = true;
    _finished = true;
    const bool keepAlive = _request.keepAlive;
    // The body is kept as it was given, not copied: the socket gets it a piece at a time.
    _connection->send(responseHead(status, headers, body.size(), !keepAlive),
                      _request.method == "HEAD" ? QByteArray() : body);
    _connection->responseDone(keepAlive);
}

void HttpExchange::beginStream(int status, const HeaderList &headers, qint64 contentLength)
{
    if (_responded || !_connection)
        return;
    _responded = true;
    _connection->send(responseHead(status, headers, contentLength, !_request.keepAlive));
}

QCoro::Task<bool> HttpExchange::write(QByteArray block)
{
    QPointer<HttpConnection> connection = _connection;
    if (!connection || !connection->connected())
        co_return false;
    connection->send(block);
    while (connection && connection->connected() && connection->sending())
        co_await qCoro(connection.data(), &HttpConnection::progress);
    co_return connection && connection->connected();
}

void HttpExchange::finish()
{
    if (_finished || !_responded)
        return;
    _finished = true;
    if (_connection)
        _connection->responseDone(_request.keepAlive);
}

void HttpExchange::drop()
{
    _responded = true;
    _finished = true;
    if (_connection)
        _connection->abort();
}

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

} // namespace vx::net

#include "http_server.moc"
