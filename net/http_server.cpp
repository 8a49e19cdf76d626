#include "net/http_server.h"

#include <QCoro/QCoroSignal>
#include <QMetaObject>
#include <QTcpSocket>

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
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
    }
}

// One socket. Reads and parses requests one at a time; while a response is pending the
// bytes of a pipelined request wait in `_pending` and are parsed once it is finished.
class HttpConnection : public QObject {
    Q_OBJECT
public:
    HttpConnection(QTcpSocket *socket, const HttpHandler &handler, const HttpLimits &limits, QObject *parent)
        : QObject(parent)
        , _socket(socket)
        , _handler(handler)
        , _limits(limits)
    {
        _socket->setParent(this);
        connect(_socket, &QTcpSocket::readyRead, this, &HttpConnection::onReadyRead);
        connect(_socket, &QTcpSocket::bytesWritten, this, &HttpConnection::progress);
        connect(_socket, &QTcpSocket::disconnected, this, &HttpConnection::onDisconnected);
        connect(_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
            if (error != QAbstractSocket::RemoteHostClosedError)
                onDisconnected();
        });
    }

    bool connected() const { return !_closed && _socket->state() == QAbstractSocket::ConnectedState; }
    QTcpSocket *socket() const { return _socket; }
    const HttpLimits &limits() const { return _limits; }

    void writeRaw(const QByteArray &bytes)
    {
        if (connected())
            _socket->write(bytes);
    }

    // The response to the current request is complete: read the next one or close.
    void responseDone(bool keepAlive)
    {
        if (!keepAlive) {
            closeGracefully();
            return;
        }
        _busy = false;
        // Queued: a handler that answers synchronously must not recurse into the parser.
        QMetaObject::invokeMethod(this, &HttpConnection::processInput, Qt::QueuedConnection);
    }

    void closeGracefully()
    {
        if (_closed)
            return;
        _closed = true;
        _socket->disconnectFromHost();
        emit progress();
        if (_socket->state() == QAbstractSocket::UnconnectedState)
            deleteLater();
    }

    void abort()
    {
        if (_closed && _socket->state() == QAbstractSocket::UnconnectedState)
            return;
        _closed = true;
        _socket->abort();
        emit progress();
        deleteLater();
    }

signals:
    // Something changed that a waiting streamed write cares about (drained or gone).
    void progress();

private:
    void onReadyRead()
    {
        _pending += _socket->readAll();
        // While a response is pending the next request only waits here; a client that keeps
        // sending regardless cannot make us hold more than one request's worth.
        if (_busy && _pending.size() > _limits.maxHeadBytes + _limits.maxBodyBytes) {
            abort();
            return;
        }
        processInput();
    }

    void onDisconnected()
    {
        _closed = true;
        emit progress();
        deleteLater();
    }

    void fail(int status)
    {
        const QByteArray body = reasonPhrase(status) + '\n';
        writeRaw("HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status)
                 + "\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(body.size())
                 + "\r\nConnection: close\r\n\r\n" + body);
        _pending.clear();
        closeGracefully();
    }

    void processInput()
    {
        while (!_busy && !_closed && !_pending.isEmpty()) {
            if (!_parser) {
                _parser.emplace();
                _parser->header_limit(std::uint32_t(_limits.maxHeadBytes));
                _parser->body_limit(std::uint64_t(_limits.maxBodyBytes));
                _parser->eager(true);
            }
            boost::beast::error_code ec;
            const std::size_t used = _parser->put(boost::asio::buffer(_pending.constData(), size_t(_pending.size())), ec);
            _pending.remove(0, qsizetype(used));
            if (ec == http::error::need_more) {
                if (used == 0)
                    return;
                continue;
            }
            if (ec) {
                _parser.reset();
                if (ec == http::error::header_limit)
                    fail(431);
                else if (ec == http::error::body_limit)
                    fail(413);
                else
                    fail(400);
                return;
            }
            if (!_parser->is_done())
                continue;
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
        _handler(std::make_shared<HttpExchange>(this, std::move(request)));
    }

    QTcpSocket *_socket;
    const HttpHandler &_handler;
    HttpLimits _limits;
    QByteArray _pending;
    std::optional<http::request_parser<http::string_body>> _parser;
    bool _busy = false;
    bool _closed = false;
};

HttpExchange::HttpExchange(HttpConnection *connection, HttpRequest request)
    : _connection(connection)
    , _request(std::move(request))
{
}

HttpExchange::~HttpExchange()
{
    if (!_finished && _connection)
        _connection->abort();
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
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0 || name.compare("Connection", Qt::CaseInsensitive) == 0)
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
    const bool headOnly = _request.method == "HEAD";
    _connection->writeRaw(responseHead(status, headers, body.size(), !keepAlive) + (headOnly ? QByteArray() : body));
    _connection->responseDone(keepAlive);
}

void HttpExchange::beginStream(int status, const HeaderList &headers, qint64 contentLength)
{
    if (_responded || !_connection)
        return;
    _responded = true;
    _connection->writeRaw(responseHead(status, headers, contentLength, !_request.keepAlive));
}

QCoro::Task<bool> HttpExchange::write(QByteArray block)
{
    QPointer<HttpConnection> connection = _connection;
    if (!connection || !connection->connected())
        co_return false;
    connection->writeRaw(block);
    while (connection && connection->connected()
           && connection->socket()->bytesToWrite() > connection->limits().writeHighWater) {
        co_await qCoro(connection.data(), &HttpConnection::progress);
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

HttpServer::HttpServer(HttpHandler handler, HttpLimits limits, QObject *parent)
    : QObject(parent)
    , _handler(std::move(handler))
    , _limits(limits)
{
    connect(&_server, &QTcpServer::newConnection, this, &HttpServer::onNewConnection);
}

HttpServer::~HttpServer() = default;

bool HttpServer::listen(const QHostAddress &address, quint16 port)
{
    return _server.listen(address, port);
}

void HttpServer::close()
{
    _server.close();
    for (auto *connection : findChildren<HttpConnection *>(Qt::FindDirectChildrenOnly))
        connection->abort();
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

void HttpServer::onNewConnection()
{
    while (QTcpSocket *socket = _server.nextPendingConnection())
        new HttpConnection(socket, _handler, _limits, this);
}

} // namespace vx::net

#include "http_server.moc"
