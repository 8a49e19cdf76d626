// The HTTP layer: one request in, a streamed reply out; layers wrap layers down to the platform.
// Thread contract: a client, its requests and their body streams live on one thread with a Qt
// event loop (the UI thread for service calls). Several requests may be in flight at once.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vx {

// Header fields in the order they were added; names compare case-insensitively.
class HttpHeaders {
public:
    using Entry = std::pair<QByteArray, QByteArray>;

    HttpHeaders() = default;
    HttpHeaders(std::initializer_list<Entry> entries);

    // The first value of `name`, when present.
    std::optional<QByteArray> value(QByteArrayView name) const;
    bool contains(QByteArrayView name) const;
    // Replaces every field of that name: the first keeps its place, the others are dropped.
    void set(const QByteArray &name, const QByteArray &value);
    void add(const QByteArray &name, const QByteArray &value);
    void remove(QByteArrayView name);

    const QList<Entry> &entries() const { return _entries; }
    qsizetype size() const { return _entries.size(); }
    bool isEmpty() const { return _entries.isEmpty(); }

    friend bool operator==(const HttpHeaders &, const HttpHeaders &) = default;

private:
    QList<Entry> _entries;
};

// Which redirects a request may follow. Nothing follows a redirect to another origin: a
// bearer token must never travel to a host it was not meant for.
enum class RedirectRule {
    SameOrigin, // follow up to 5 redirects within the request's origin; one elsewhere is the answer
    Manual, // follow none: a 3xx reply is the answer
};

// Trips once; whoever holds the request's reply aborts it then. Shared between the code that
// decides (a deadline) and the layer that owns the connection.
class AbortSignal {
public:
    bool isAborted() const { return _aborted; }
    void abort();
    // The callback runs at most once, on abort (at once when already aborted). Keep the id to
    // unsubscribe before the callback's captures go away.
    int subscribe(std::function<void()> callback);
    void unsubscribe(int id);

private:
    bool _aborted = false;
    int _nextId = 1;
    std::vector<std::pair<int, std::function<void()>>> _callbacks;
};

struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;
    HttpHeaders headers;
    QByteArray body;
    RedirectRule redirects = RedirectRule::SameOrigin;
    std::shared_ptr<AbortSignal> abort; // optional
    // An IP address to connect to instead of resolving the address's host again, for a caller
    // that decided from that very address whether it may go there. The host still names the
    // server to it (Host field, TLS name). Empty: the host is resolved as usual.
    QString connectAddress;
    // Called once the request has gone out on a connection (connected, and for https through the
    // handshake), before its head can come; possibly more than once. A client that cannot tell
    // calls nothing: its caller takes the head as the sign.
    std::function<void()> sent;
    // Called when the client sent the request again on its own because the server closed, with
    // no answer, the connection the request had opened for itself and gone out on: the server
    // failed it once already. A request first sent on a kept-alive connection that the server
    // was closing meanwhile (the race every client of a server closing idle connections meets)
    // is no such failure and calls nothing, and neither does a redirect followed. A client that
    // cannot tell calls nothing.
    std::function<void()> dropped;
    // False for a connection that may well never answer (one of several addresses raced): the
    // connection the request opens is let go once no request uses it, a connect still under way
    // included, instead of being kept for the next request.
    bool keepConnection = true;
};

// The body of a reply, read chunk by chunk. Dropping the stream before its end aborts the
// transfer.
class HttpBodyStream {
public:
    virtual ~HttpBodyStream() = default;
    // The next chunk (never empty), or nothing at the end of the body. Throws HttpIoError,
    // HttpTransportError or HttpAborted.
    virtual QCoro::Task<std::optional<QByteArray>> next() = 0;
    // Appends the next bytes of the body to `into`, at least one and at most `most` (> 0), or
    // returns false at the end of the body. For a reader that gathers a body in one buffer: a
    // stream that can write straight into it overrides this, and no chunk of its own is made on
    // the way. A stream is read either with this or with next(), never both. Throws as next().
    virtual QCoro::Task<bool> readInto(QByteArray &into, int64_t most);

private:
    // Of the last chunk next() gave readInto, what `into` could not take yet.
    QByteArray _unread;
    qsizetype _unreadFrom = 0;
};

// A body already in memory, served as one chunk: for layers that had to read a body whole.
class BufferedBodyStream final : public HttpBodyStream {
public:
    explicit BufferedBodyStream(QByteArray bytes) : _bytes(std::move(bytes)) {}
    QCoro::Task<std::optional<QByteArray>> next() override;

private:
    QByteArray _bytes;
    bool _served = false;
};

struct HttpReply {
    int status = 0;
    QByteArray reasonPhrase;
    HttpHeaders headers;
    std::optional<int64_t> contentLength;
    HttpRequest request;
    bool isRedirect = false;
    bool persistentConnection = true;
    std::unique_ptr<HttpBodyStream> body;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // The reply as soon as its head has arrived; its body streams after.
    virtual QCoro::Task<HttpReply> send(HttpRequest request) = 0;
    // Refuses new requests; requests in flight run to their end.
    virtual void close() = 0;
};

// A layer of the chain: holds the next inner client; closing a layer closes the inner one.
class HttpClientLayer : public HttpClient {
public:
    explicit HttpClientLayer(std::shared_ptr<HttpClient> inner) : _inner(std::move(inner)) {}
    void close() override { _inner->close(); }
    const std::shared_ptr<HttpClient> &inner() const { return _inner; }

protected:
    std::shared_ptr<HttpClient> _inner;
};

// An input/output failure as the platform client raised it, before the chain's network-error
// layer turned it into the transport error. `typeName` names the kind of failure.
class HttpIoError : public std::runtime_error {
public:
    HttpIoError(QString typeName, QString text)
        : std::runtime_error((typeName + QStringLiteral(": ") + text).toStdString())
        , typeName(std::move(typeName))
        , text(std::move(text))
    {}
    QString typeName;
    QString text;
};

// The chain's one error for a request or a reply body that failed in transit.
class HttpTransportError : public std::runtime_error {
public:
    HttpTransportError(QString message, QUrl url)
        : std::runtime_error(message.toStdString()), message(std::move(message)), url(std::move(url))
    {}
    QString message;
    QUrl url;
};

// The request's AbortSignal tripped before the reply or its body was complete.
class HttpAborted : public std::runtime_error {
public:
    HttpAborted() : std::runtime_error("request aborted") {}
};

} // namespace vx
