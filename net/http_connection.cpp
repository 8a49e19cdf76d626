#include "net/http_connection.h"

#include "net/peer_reading.h"

#include "base/completer.h"

#include <QMetaObject>
#include <QScopedValueRollback>
#include <QTcpSocket>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#ifdef Q_OS_UNIX
#include <sys/ioctl.h>
#endif

namespace vx::net {

namespace http = boost::beast::http;

struct HttpConnection::Parser : http::request_parser<http::string_body> {};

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

#ifdef Q_OS_UNIX
// What an ioctl that counts a socket's bytes in the kernel (FIONREAD, TIOCOUTQ) tells; 0 when it
// cannot tell.
int kernelCount(qintptr descriptor, unsigned long request)
{
    int count = 0;
    return descriptor >= 0 && ::ioctl(int(descriptor), request, &count) == 0 ? count : 0;
}
#endif

quint64 nextQuietStamp()
{
    static quint64 stamp = 0;
    return ++stamp;
}

} // namespace

HttpConnection::HttpConnection(QTcpSocket *socket, const HttpHandler &handler,
                               const HttpServer::KeptElsewhere &keptElsewhere, const HttpLimits &limits, QObject *parent)
    : QObject(parent), _socket(socket), _handler(handler), _keptElsewhere(keptElsewhere), _limits(limits)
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
    _readingLooks.setInterval(std::max(_limits.readingLookMs, 1));
    connect(&_readingLooks, &QTimer::timeout, this, [this] {
        if (sending() && connected())
            lookAtPeer();
        else
            _readingLooks.stop();
    });
    enterIdle();
    // A connection that waited in the listener's queue may have read its request, or lost its
    // peer, before anyone listened to its signals.
    if (_socket->state() != QAbstractSocket::ConnectedState)
        QMetaObject::invokeMethod(this, &HttpConnection::onDisconnected, Qt::QueuedConnection);
    else if (_socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &HttpConnection::onReadyRead, Qt::QueuedConnection);
}

CapCandidate HttpConnection::capCandidate() const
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

bool HttpConnection::kernelStillSending() const
{
#ifdef Q_OS_UNIX
    return kernelCount(_socket->socketDescriptor(), TIOCOUTQ) > 0;
#else
    return false;
#endif
}

bool HttpConnection::hasUnreadBytes() const
{
    if (_socket->bytesAvailable() > 0)
        return true;
#ifdef Q_OS_UNIX
    // Qt learns of the peer's bytes only on the loop's next look at the socket; the kernel knows
    // already, and a connection that spoke is not to be closed as a silent one meanwhile.
    return kernelCount(_socket->socketDescriptor(), FIONREAD) > 0;
#else
    return false;
#endif
}

void HttpConnection::hear()
{
    if (_heard || _closed)
        return;
    _heard = true;
    Q_EMIT firstHeard();
}

HeldAnswer HttpConnection::heldAnswer() const
{
    HeldAnswer answer;
    answer.askedStamp = _askedStamp;
    // The kernel counts over the connection's life; what the peer gave back for the answer it
    // keeps now is what it read of that answer. Earlier answers it read whole on a kept-alive
    // connection buy it nothing once it stops on this one.
    if (const std::optional<qint64> read = bytesReadByLoopbackPeer(_socket->socketDescriptor()))
        answer.peerRead = std::max<qint64>(*read - _answerFrom, 0);
    // What the peer's kernel acknowledged (what ours took from us, when it cannot say) may sit
    // unread in the peer's receive buffer: only what no receive buffer of this system could hold
    // is reading the kernel confirms. A stalled peer with a large buffer so counts as one that
    // never read.
    const qint64 acked = bytesAckedByPeer(_socket->socketDescriptor()).value_or(_kernelTook) - _answerFrom;
    answer.kernelTook = std::max<qint64>(acked - largestReceiveBuffer(), 0);
    // One read (a head, a byte) is no reading, even one that straddles a look, and neither is a
    // trickle: only a peer that read on at playback pace at three looks in a row is reading now.
    answer.readingNow = answer.peerRead && _readingRuns >= 3;
    answer.recentRead = answer.readingNow ? _recentRead : 0;
    return answer;
}

void HttpConnection::lookAtPeer()
{
    const std::optional<qint64> read = bytesReadByLoopbackPeer(_socket->socketDescriptor());
    qint64 sinceMs = 0;
    if (_lastLook.isValid())
        sinceMs = _lastLook.restart();
    else
        _lastLook.start();
    const qint64 gained = read && _peerRead ? *read - *_peerRead : 0;
    if (gained > 0 && gained * 1000 >= kMinReadingBytesPerSecond * sinceMs) {
        _recentRead = gained;
        ++_readingRuns;
    } else {
        _recentRead = 0;
        _readingRuns = 0;
    }
    _peerRead = read;
}

qint64 connectionBufferBound(const HttpLimits &limits)
{
    // The socket's write buffer stays under the mark; Qt reads ahead one chunk, and `_pending`
    // holds at most a chunk more behind a head not yet whole.
    return std::max<qint64>(limits.writeHighWater, 1) + 2 * HttpConnection::kReadChunkBytes + limits.maxHeadBytes;
}

qint64 HttpConnection::heldBytes() const
{
    return outgoingBytes() + _socket->bytesToWrite() + _socket->bytesAvailable() + _pending.size();
}

void HttpConnection::writeRaw(const QByteArray &bytes)
{
    if (connected())
        _written += _socket->write(bytes);
}

void HttpConnection::send(const QByteArray &head, const QByteArray &bytes, qsizetype from, qsizetype length)
{
    if (!connected())
        return;
    from = std::clamp<qsizetype>(from, 0, bytes.size());
    length = length < 0 ? bytes.size() - from : std::min(length, bytes.size() - from);
    if (!head.isEmpty()) {
        // A new answer: the earlier ones were handed to the socket whole before its request was read.
        _answerFrom = _written;
        _outgoing.push_back({head, 0, head.size()});
    }
    if (length > 0)
        _outgoing.push_back({bytes, from, length});
    _outgoingBytes += head.size() + length;
    pump();
}

void HttpConnection::responseDone(bool keepAlive)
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

void HttpConnection::closeGracefully()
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

void HttpConnection::abort()
{
    if (_closed && _socket->state() == QAbstractSocket::UnconnectedState)
        return;
    _closed = true;
    dropOutgoing();
    _socket->abort();
    Q_EMIT progress();
    deleteLater();
}

void HttpConnection::touch()
{
    _quietStamp = nextQuietStamp();
    _quiet.start();
}

void HttpConnection::pump()
{
    if (!connected() || _outgoing.empty())
        return;
    const qint64 room = writeMark() - _socket->bytesToWrite();
    if (room <= 0 || room < std::min(outgoingBytes(), writeMark() / 2))
        return;
    QByteArray piece;
    const AnswerPart &only = _outgoing.front();
    if (_outgoing.size() == 1 && _outgoingAt == 0 && only.from == 0 && only.length == only.buffer.size()
        && only.length <= room) {
        // All that is left fits: shared, not copied.
        piece = only.buffer;
        _outgoing.pop_front();
        _outgoingBytes = 0;
    } else {
        piece.reserve(qsizetype(std::min(room, outgoingBytes())));
        while (!_outgoing.empty() && piece.size() < room) {
            const AnswerPart &part = _outgoing.front();
            const auto take = qsizetype(std::min<qint64>(room - piece.size(), part.length - _outgoingAt));
            piece.append(part.buffer.constData() + part.from + _outgoingAt, take);
            _outgoingAt += take;
            if (_outgoingAt == part.length) {
                _outgoingBytes -= part.length;
                _outgoingAt = 0;
                _outgoing.pop_front();
            }
        }
    }
    _written += _socket->write(piece);
    if (sending() && !_readingLooks.isActive()) {
        // The answer waits on the peer: from now on, whether its program reads is looked at.
        _readingRuns = 0;
        _peerRead.reset();
        _lastLook.invalidate();
        lookAtPeer();
        _readingLooks.start();
    }
}

void HttpConnection::dropOutgoing()
{
    _outgoing.clear();
    _outgoingBytes = 0;
    _outgoingAt = 0;
}

void HttpConnection::answerTaken()
{
    *_answerTaken = true;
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

void HttpConnection::enterIdle()
{
    _phase = Phase::Idle;
    touch();
    _timer.start(_limits.idleTimeoutMs);
}

void HttpConnection::enterDrain()
{
    _phase = Phase::Drain;
    // No timer: a peer that stops reading its answer may be a paused player.
    _timer.stop();
}

void HttpConnection::onBytesWritten(qint64 bytes)
{
    if (_closed)
        return;
    _kernelTook += bytes;
    touch();
    pump();
    if (_phase == Phase::Drain && !answerWaits())
        answerTaken();
    Q_EMIT progress();
}

bool HttpConnection::readMore()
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

void HttpConnection::clearPending()
{
    _pending.clear();
    _parsedTo = 0;
}

void HttpConnection::onTimeout()
{
    if (_closed) {
        abort();
        return;
    }
    switch (_phase) {
    case Phase::Idle:
        // The kernel still holds part of the last answer for a peer that has not taken it: a
        // paused player, waited for like any other, not an idle connection.
        if (kernelStillSending()) {
            _timer.start(_limits.idleTimeoutMs);
            break;
        }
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

void HttpConnection::onReadyRead()
{
    hear();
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

void HttpConnection::onDisconnected()
{
    _closed = true;
    dropOutgoing();
    Q_EMIT progress();
    deleteLater();
}

void HttpConnection::fail(int status)
{
    const QByteArray body = reasonPhrase(status) + '\n';
    writeRaw("HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status)
             + "\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(body.size())
             + "\r\nConnection: close\r\n\r\n" + body);
    clearPending();
    closeGracefully();
}

void HttpConnection::processInput()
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
            _parser = std::make_unique<Parser>();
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

void HttpConnection::dispatch()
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
    _askedStamp = _quietStamp;
    _answerTaken = std::make_shared<bool>(false);
    _handler(std::make_shared<HttpExchange>(this, std::move(request)));
}

HttpConnection::~HttpConnection() = default;

HttpExchange::HttpExchange(HttpConnection *connection, HttpRequest request)
    : _connection(connection)
    , _answerTaken(connection ? connection->answerTakenFlag() : std::make_shared<const bool>(false))
    , _request(std::move(request))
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

std::function<RequestStanding()> HttpExchange::standingLook() const
{
    return [connection = _connection, taken = _answerTaken] {
        return RequestStanding{connection && connection->connected(), *taken};
    };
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
    respondFrom(status, headers, body, 0, body.size());
}

void HttpExchange::respondFrom(int status, const HeaderList &headers, const QByteArray &bytes, qsizetype from,
                               qsizetype length)
{
    if (_responded || !_connection)
        return;
    _responded = true;
    _finished = true;
    const bool keepAlive = _request.keepAlive;
    from = std::clamp<qsizetype>(from, 0, bytes.size());
    length = std::clamp<qsizetype>(length, 0, bytes.size() - from);
    // The body is kept as it was given, not copied: the socket gets it a piece at a time.
    _connection->send(responseHead(status, headers, length, !keepAlive),
                      _request.method == "HEAD" ? QByteArray() : bytes, from, length);
    _connection->responseDone(keepAlive);
}

void HttpExchange::beginStream(int status, const HeaderList &headers, qint64 contentLength)
{
    if (_responded || !_connection)
        return;
    _responded = true;
    _connection->send(responseHead(status, headers, contentLength, !_request.keepAlive));
}

QCoro::Task<bool> HttpExchange::write(QByteArray block, qsizetype from, qsizetype length)
{
    QPointer<HttpConnection> connection = _connection;
    if (!connection || !connection->connected())
        co_return false;
    connection->send({}, block, from, length);
    while (connection && connection->connected() && connection->sending()) {
        // One wake per wait. A signal awaited through a queued connection is delivered once for
        // each time it was emitted, and a closing connection says it changed twice (the abort,
        // then the socket's own disconnect): the second delivery would resume this frame after
        // the write had ended and freed it.
        Completer<void> woke;
        const auto onProgress = QObject::connect(connection.data(), &HttpConnection::progress, connection.data(),
                                                 [woke]() mutable { woke.complete(); });
        const auto onGone
            = QObject::connect(connection.data(), &QObject::destroyed, [woke]() mutable { woke.complete(); });
        CompleterFuture<void> waited = woke.future();
        co_await waited;
        QObject::disconnect(onProgress);
        QObject::disconnect(onGone);
    }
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

} // namespace vx::net
