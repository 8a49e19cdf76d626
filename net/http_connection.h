// One connection of the HTTP server (net/http_server.h): reads its requests, hands each to the
// server's handler, and writes the answer back as the peer takes it.
// Thread contract: the thread that owns the server.
#pragma once

#include "net/connection_cap.h"
#include "net/http_server.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>


namespace vx::net {

// A span of a buffer an answer sends from. The whole buffer stays alive while the span waits, so
// what it keeps in memory is the buffer's size, however short the span.
struct AnswerPart {
    QByteArray buffer;
    qsizetype from = 0;
    qsizetype length = 0;
};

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
    // `keptElsewhere` (the server's) tells whether a body handed over is kept by something else.
    HttpConnection(QTcpSocket *socket, const HttpHandler &handler, const HttpServer::KeptElsewhere &keptElsewhere,
                   const HttpLimits &limits, QObject *parent);
    ~HttpConnection() override;

    bool closed() const { return _closed; }
    // The peer has sent something (until then the connection is not counted at the cap).
    bool heard() const { return _heard; }
    // Bytes from the peer wait to be read, here or still in the kernel.
    bool hasUnreadBytes() const;
    // Takes the connection as one that has spoken: the first time, `firstHeard` tells the server.
    void hear();
    // How this connection stands when the listener is at its cap.
    CapCandidate capCandidate() const;
    // Bytes this connection keeps in memory: the rest of an answer the peer has not taken (shared
    // with whoever else holds the same bytes, but kept alive here), what sits in the socket's
    // buffer, and requests read from the socket but not parsed.
    qint64 heldBytes() const;
    // Bytes copied into the socket's buffer and not yet taken by the kernel: never much past the
    // write mark, however large the answer.
    qint64 queuedBytes() const { return _socket->bytesToWrite(); }

    bool connected() const { return !_closed && _socket->state() == QAbstractSocket::ConnectedState; }
    QTcpSocket *socket() const { return _socket; }
    // Part of an answer is still to be handed to the socket.
    bool sending() const { return !_outgoing.empty(); }
    // Set once the answer to the request being answered now (or last) was handed over whole.
    std::shared_ptr<const bool> answerTakenFlag() const { return _answerTaken; }

    // Bytes written ahead of everything else queued, whatever the write mark: a short error
    // answer before a close.
    void writeRaw(const QByteArray &bytes);

    // Queues bytes of the answer; the socket gets them as the peer takes what it holds. A head
    // and the body behind it are given together, so a small answer goes out in one write. The
    // body is `length` bytes of `bytes` from `from` (all of it by default), kept, not copied.
    void send(const QByteArray &head, const QByteArray &bytes = {}, qsizetype from = 0, qsizetype length = -1);
    // How this connection stands when the memory its answers keep is past a bound (`held` aside,
    // which the server counts): the kernel is asked afresh what the peer has read.
    HeldAnswer heldAnswer() const;

    // The response to the current request is complete: read the next one once the peer has
    // taken the answer, or close.
    void responseDone(bool keepAlive);
    void closeGracefully();
    void abort();

Q_SIGNALS:
    // Something changed that a waiting streamed write cares about (the peer took bytes, or left).
    void progress();
    // The peer's first bytes: the server finds the connection its place at the cap, or closes it.
    void firstHeard();

private:
    // Drain: answered, but the peer has yet to take the answer.
    enum class Phase { Idle, Head, Body, Busy, Drain };

    // The most read from the socket at a time, and the most Qt's socket holds for us unread;
    // the rest of what a peer sends stays in the kernel until we want it.
    static constexpr qint64 kReadChunkBytes = 64 * 1024;
    friend qint64 connectionBufferBound(const HttpLimits &limits);
    // Requests read and answered in one turn of the event loop: a peer that pipelines many does
    // not hold the loop from every other connection.
    static constexpr int kRequestsPerTurn = 8;
    // The least a peer must read between two looks, per second, to count as reading: half the
    // lowest bitrate a stream is played at (audio-only renditions go down to about 32 kbit/s). A
    // peer trickling a byte or a few hundred a second would keep its answer for hours.
    static constexpr qint64 kMinReadingBytesPerSecond = 2 * 1024;

    qint64 writeMark() const { return std::max<qint64>(_limits.writeHighWater, 1); }
    qint64 outgoingBytes() const { return _outgoingBytes - _outgoingAt; }

    // The peer took bytes, sent a request, or the connection came to rest: what the cap counts
    // a connection's quiet from.
    void touch();

    // Tops the socket's buffer up to the write mark from the queued answer. A piece is written
    // whole (a small answer's head and body in one write, so Nagle does not hold its tail for the
    // peer's acknowledgement), and only once there is room for a fair part of the mark, so a
    // peer that takes a little at a time does not turn the answer into slivers.
    void pump();
    void dropOutgoing();

    // The answer still waits on the peer: part of it not yet handed to the socket, or not yet
    // taken from the socket's buffer by the kernel. Only then is the connection idle, its timer
    // running, or the next pipelined request read: a peer paused with the tail of its answer in
    // our buffer is waited for, and a peer that never reads holds one answer and the write mark.
    bool answerWaits() const { return sending() || _socket->bytesToWrite() > 0; }
    // Bytes sent that the peer has not acknowledged wait in the kernel.
    bool kernelStillSending() const;

    void answerTaken();
    void enterIdle();
    void enterDrain();
    void onBytesWritten(qint64 bytes);
    // Asks the kernel what the peer has read so far, and whether it read more since the last
    // look: once a second while an answer waits on the peer.
    void lookAtPeer();

    qsizetype unparsed() const { return _pending.size() - _parsedTo; }

    // Moves up to one chunk more of the peer's bytes into `_pending`; false when there were none.
    bool readMore();
    void clearPending();
    void onTimeout();
    void onReadyRead();
    void onDisconnected();
    void fail(int status);
    void processInput();
    void dispatch();

    QTcpSocket *_socket;
    const HttpHandler &_handler;
    const HttpServer::KeptElsewhere &_keptElsewhere;
    HttpLimits _limits;
    // Read from the socket; the bytes before `_parsedTo` went to the parser already.
    QByteArray _pending;
    qsizetype _parsedTo = 0;
    // Beast's parser, kept out of this header so that one file of ours compiles it.
    struct Parser;
    std::unique_ptr<Parser> _parser;
    // The answer's bytes not yet handed to the socket; `_outgoingAt` of the first went already.
    std::deque<AnswerPart> _outgoing;
    qint64 _outgoingBytes = 0;
    qsizetype _outgoingAt = 0;
    QTimer _timer;
    Phase _phase = Phase::Idle;
    QElapsedTimer _quiet;
    quint64 _quietStamp = 0;
    // The stamp of the request being answered, or answered last.
    quint64 _askedStamp = 0;
    bool _headChecked = false;
    bool _busy = false;
    bool _answered = false;
    // While an answer waits on the peer: a look at what its program read, once a second.
    QTimer _readingLooks;
    // What the kernel told at the last look, none when it could not tell.
    std::optional<qint64> _peerRead;
    qint64 _recentRead = 0;
    QElapsedTimer _lastLook;
    // Looks in a row at which the peer had read more.
    int _readingRuns = 0;
    qint64 _kernelTook = 0;
    // Bytes handed to the socket over the connection's life, and how many of them went before the
    // answer being sent now: the kernel's counts are over the connection's life too.
    qint64 _written = 0;
    qint64 _answerFrom = 0;
    bool _heard = false;
    std::shared_ptr<bool> _answerTaken = std::make_shared<bool>(false);
    // Inside processInput.
    bool _inTurn = false;
    bool _closeWhenTaken = false;
    bool _closed = false;

public:
    // The parts of the answer not yet handed to the socket (the first may have gone in part, but
    // its buffer is kept whole until all of it has): what a bound on the memory answers keep reads.
    const std::deque<AnswerPart> &answerParts() const { return _outgoing; }
    // The rest of what this connection keeps: the socket's buffers and requests not yet parsed.
    qint64 bufferedBytes() const { return heldBytes() - outgoingBytes(); }
};

} // namespace vx::net
