// What the server's tests share: a server on loopback, and clients of raw sockets that read
// and write as a test says.
#pragma once

#include "net/http_server.h"
#include "tests/support/run_task.h"

#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace vx::test {

struct Server {
    std::vector<net::HttpRequest> seen;
    net::HttpServer server;

    explicit Server(net::HttpLimits limits = {}, net::HttpHandler handler = {})
        : server(handler ? handler : net::HttpHandler([this](std::shared_ptr<net::HttpExchange> exchange) {
                     seen.push_back(exchange->request());
                     exchange->respond(200, {{"Content-Type", "text/plain"}}, "hello " + exchange->request().path);
                 }),
                 limits)
    {
        EXPECT_TRUE(server.listen());
    }
};

// Reads until the peer closes or `done` says the bytes are enough.
inline QByteArray readUntil(QTcpSocket &socket, const std::function<bool(const QByteArray &)> &done)
{
    QByteArray received;
    waitUntil([&] {
        received += socket.readAll();
        return done(received) || socket.state() == QAbstractSocket::UnconnectedState;
    });
    received += socket.readAll();
    return received;
}

inline int countOf(const QByteArray &haystack, const QByteArray &needle)
{
    int count = 0;
    for (qsizetype at = haystack.indexOf(needle); at >= 0; at = haystack.indexOf(needle, at + 1))
        ++count;
    return count;
}

// A whole 200 answer of `body`, as the server frames it on a kept-alive connection.
inline QByteArray wholeAnswer(const QByteArray &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

inline bool connectTo(QTcpSocket &socket, quint16 port)
{
    socket.connectToHost(QHostAddress::LocalHost, port);
    return waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; });
}


// Bytes that tell a misplaced or missing stretch from the right one.
inline QByteArray patterned(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char('a' + (i * 7 + i / 1021) % 26);
    return bytes;
}

// A blocking loopback connection of the test's own, outside the event loop: it is in the
// listener's queue, with whatever it wrote, before the server takes it.
class RawPeer {
public:
    // `receiveBuffer`, when set, is the size its kernel gets for what it has not read.
    explicit RawPeer(quint16 port, int receiveBuffer = 0) : _fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        if (receiveBuffer > 0)
            ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        _connected = _fd >= 0 && ::connect(_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~RawPeer()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    RawPeer(const RawPeer &) = delete;
    RawPeer &operator=(const RawPeer &) = delete;

    bool connected() const { return _connected; }
    bool send(const QByteArray &bytes) { return ::send(_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size(); }
    // What the server sent so far, without waiting; no more than `most` bytes in all.
    QByteArray received(qsizetype most = std::numeric_limits<qsizetype>::max())
    {
        char buffer[64 * 1024];
        for (ssize_t n; _received.size() < most
             && (n = ::recv(_fd, buffer, size_t(std::min<qsizetype>(sizeof buffer, most - _received.size())),
                            MSG_DONTWAIT))
                 > 0;)
            _received.append(buffer, n);
        return _received;
    }
    // The client's own port.
    quint16 port() const
    {
        sockaddr_in self{};
        socklen_t length = sizeof self;
        return ::getsockname(_fd, reinterpret_cast<sockaddr *>(&self), &length) == 0 ? ntohs(self.sin_port) : 0;
    }
    // The server closed the connection (a FIN or a reset), without waiting.
    bool closedByServer()
    {
        char byte;
        const ssize_t n = ::recv(_fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

private:
    int _fd;
    bool _connected = false;
    QByteArray _received;
};

} // namespace vx::test
