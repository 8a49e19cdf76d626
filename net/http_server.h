// A small HTTP/1.1 server on the UI event loop: keep-alive, Content-Length responses,
// streamed bodies with backpressure. Request heads are parsed by Beast's proven parser.
// Thread contract: everything runs on the thread that owns the server.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QTcpSocket;

namespace vx::net {

using HeaderList = std::vector<std::pair<QByteArray, QByteArray>>;

struct HttpRequest {
    QByteArray method;
    QByteArray target; // as sent: path and query
    QByteArray path; // still percent-encoded
    QByteArray query; // without the '?'
    int versionMinor = 1;
    HeaderList headers;
    QByteArray body;
    bool keepAlive = true;

    // First value of a header, matched case-insensitively; empty when absent.
    QByteArray header(const QByteArray &name) const;
};

struct HttpLimits {
    int maxHeadBytes = 16 * 1024;
    int maxHeaderCount = 100;
    qint64 maxBodyBytes = 64 * 1024 * 1024;
    // The most of an answer, whole or streamed, queued on a socket beyond what the kernel has
    // taken; the rest waits until the peer reads on, without a time limit, and no further
    // request is read meanwhile.
    qint64 writeHighWater = 256 * 1024;
    // A request head must arrive whole within this time from its first byte; a body may
    // pause no longer than the idle time between reads.
    int headTimeoutMs = 10'000;
    // A kept-alive connection with no request in progress is closed after this long.
    int idleTimeoutMs = 30'000;
    // Connections held at once that have sent something. Past it one that is idle, or whose peer
    // is not taking its answer, gives way (net/connection_cap.h says which) to a connection that
    // has just spoken, or else that one is refused.
    int maxConnections = 128;
    // Connections held at once that have sent nothing yet (at least one). They wait apart from
    // the cap, each for its idle time-out at most, and the listener never stops taking
    // connections for them: past this many, the one that has waited longest is closed. A client
    // whose request follows its connect by a scheduler's pause keeps its place unless this many
    // connections come after it before its request does.
    int maxUnheardConnections = 128;
    // At the cap, a connection still sending its head may give way too: for a listener whose one
    // real client must get through however many connections another local program holds open.
    bool evictUnstartedAtCap = false;
    // Requests that announce a body (a Content-Length above zero, or chunked) are answered 413
    // and the connection closed before any body byte is read: for a listener that only ever
    // takes GETs and must not be made to hold uploads.
    bool refuseBodies = false;
    // How often a connection whose answer waits on its peer asks the kernel what the peer read.
    int readingLookMs = 1000;
    // First pause before accepting again after the system refused a descriptor.
    int acceptBackoffMs = 100;
};

// A loopback listener that only takes GET and HEAD from programs of this machine, any of which
// may connect: no body is taken, a head must arrive whole and soon, at the connection cap an idle
// or stalled connection gives way to the newcomer, and connections that send nothing are few.
HttpLimits getOnlyListenerLimits();

class HttpConnection;

// A connection keeping an answer that nothing else keeps, as a bound on memory sees it: what it
// keeps, and what the program at the other end gave back for it by reading.
struct HeldAnswer {
    // Lower asked for the answer it keeps earlier: among peers that gave back alike, the one that
    // has kept its answer longest goes first. Not when bytes last moved: our kernel takes bytes
    // for a peer that reads nothing whenever the loop gets to it, which orders such peers by
    // chance.
    quint64 askedStamp = 0;
    // Bytes of the answers it keeps that nothing else keeps, not even another connection: what
    // closing it gives back. A buffer two peers share counts for neither.
    qint64 held = 0;
    // Bytes the program at the other end has read of the answer this connection sends now (not of
    // earlier answers on the same connection), as the kernel tells; none when it cannot tell.
    std::optional<qint64> peerRead;
    // Bytes of that answer the peer's kernel acknowledged beyond the most any receive buffer of
    // this system holds: what the peer's program must have read, all that is known of it when the
    // kernel cannot tell. A peer that stalled with its buffer full gets nothing for it.
    qint64 kernelTook = 0;
    // The kernel tells that the program at the other end has been reading at each of the last
    // looks, a second apart, at no less than a slow playback's pace: it takes bytes now, not once
    // and not in a trickle.
    bool readingNow = false;
    // Bytes it read between the last two looks.
    qint64 recentRead = 0;
};

// The most one connection keeps in buffers of its own, its answers aside: what its socket queues
// (the write mark), reads ahead, and a request head not yet parsed.
qint64 connectionBufferBound(const HttpLimits &limits);

// How the connection a request came on stands.
struct RequestStanding {
    bool open = false;
    // The request's answer was handed over whole: the kernel took all of it for the peer.
    bool answerTaken = false;
};

// One request and its one response. A handler may answer at once or later; the exchange
// stays valid after the connection closed (writes then fail and `alive()` is false).
class HttpExchange {
public:
    explicit HttpExchange(HttpConnection *connection, HttpRequest request);
    // An exchange given up without a complete response closes its connection, so a
    // client never waits on an answer that cannot come.
    ~HttpExchange();
    HttpExchange(const HttpExchange &) = delete;
    HttpExchange &operator=(const HttpExchange &) = delete;

    const HttpRequest &request() const { return _request; }
    bool alive() const;

    // A whole response with Content-Length. The body is kept, not copied, until the peer has
    // taken it; no more than the write mark of it is queued on the socket at a time.
    void respond(int status, const HeaderList &headers, const QByteArray &body);
    // The same with `length` bytes of `bytes` from `from` as the body: a part of a buffer kept
    // elsewhere costs no copy of its own.
    void respondFrom(int status, const HeaderList &headers, const QByteArray &bytes, qsizetype from,
                     qsizetype length);
    // Starts a streamed response of `contentLength` bytes; then `write` blocks, then `finish`.
    void beginStream(int status, const HeaderList &headers, qint64 contentLength);
    // Waits until the peer has read enough before returning; false once the client is gone. The
    // body is `length` bytes of `block` from `from` (all of it by default), kept, not copied: a
    // part of a buffer kept elsewhere costs nothing of its own.
    QCoro::Task<bool> write(QByteArray block, qsizetype from = 0, qsizetype length = -1);
    void finish();
    // Closes the connection without a response (or in the middle of one).
    void drop();
    // The response ends the connection ("Connection: close"); call before the head is sent.
    void closeAfterResponse() { _request.keepAlive = false; }
    // The client's port, 0 once the connection is gone.
    quint16 peerPort() const;
    // A look at how this request's connection stands, asked later: it outlives the exchange and
    // the connection (once gone, closed).
    std::function<RequestStanding()> standingLook() const;

private:
    QPointer<HttpConnection> _connection;
    // Set by the connection once it handed this exchange's answer over whole.
    std::shared_ptr<const bool> _answerTaken;
    HttpRequest _request;
    bool _responded = false;
    bool _finished = false;
};

using HttpHandler = std::function<void(std::shared_ptr<HttpExchange>)>;

class HttpServer : public QObject {
    Q_OBJECT
public:
    explicit HttpServer(HttpHandler handler, HttpLimits limits = {}, QObject *parent = nullptr);
    ~HttpServer() override;

    bool listen(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    void close();
    quint16 port() const;
    QHostAddress address() const;
    int connectionCount() const;
    // Bytes its connections keep in memory: answers not yet taken by their peers (the bytes given
    // to respond or write, which whoever gave them may share) and requests read but not yet
    // parsed. At most about one answer, the write mark and a read chunk per connection.
    qint64 heldBytes() const;
    // Of those, the bytes copied into the sockets' buffers: about the write mark per connection
    // at most, however large the answers.
    qint64 queuedBytes() const;
    // Whether something other than the connections keeps a buffer alive (a cache, say): bytes it
    // keeps are not held for a peer alone. Asked when a body is handed to a connection, and when
    // the memory the connections hold is counted.
    using KeptElsewhere = std::function<bool(const QByteArray &)>;
    void setKeptElsewhere(KeptElsewhere elsewhere) { _keptElsewhere = std::move(elsewhere); }
    // Bytes the connections keep that nothing else does: each buffer of an answer once, however
    // many connections share it, plus the sockets' buffers and requests not yet parsed.
    qint64 heldBeyond() const;
    // Picks which of the connections keeping an answer alone gives way first, or none.
    using MemoryVictim = std::function<std::optional<size_t>(const std::vector<HeldAnswer> &)>;
    // Holds what heldBeyond() counts to `bytes`: while it is past them, closes the connection
    // `choose` picks among those keeping a buffer of an answer that nothing else keeps (closing one
    // whose answer is kept elsewhere would give back no more than its socket's buffers). When none
    // is left, or none is picked, the count stays past `bytes`. Returns how many it closed.
    int holdWithin(qint64 bytes, const MemoryVictim &choose);
    // Why the last listen failed.
    QAbstractSocket::SocketError serverError() const { return _server.serverError(); }
    QString errorString() const { return _server.errorString(); }

Q_SIGNALS:
    // The system refused to hand over a connection (accepting resumes after a back-off).
    void acceptFailed(const QString &error);
    // close() stopped the listener.
    void closed();

private:
    void onNewConnection();
    void takePending();
    void onAcceptError();
    // A connection has sent its first bytes: it takes a place at the cap, where the connection
    // that gives way is closed, or it is closed itself when every place is at work.
    void admit(HttpConnection *speaker);
    // Keeps the unheard within their bound, closing those that have waited longest.
    void makeRoomAmongUnheard();

    QTcpServer _server;
    HttpHandler _handler;
    HttpLimits _limits;
    int _acceptBackoffMs = 0;
    bool _acceptPaused = false;
    bool _takePending = false;
    KeptElsewhere _keptElsewhere;
};

QByteArray reasonPhrase(int status);

} // namespace vx::net
