#include "base/qt_http_client.h"

#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <coroutine>

namespace vx {

struct QtHttpClient::Shared {
    std::unique_ptr<QNetworkAccessManager> manager = std::make_unique<QNetworkAccessManager>();
    // Made on first need: the manager that never uses a proxy, for the direct fallback.
    std::unique_ptr<QNetworkAccessManager> directManager;
    QTimer idleTimer;
    std::chrono::milliseconds idle{0};
    int inFlight = 0;
    bool closed = false;

    Shared()
    {
        idleTimer.setSingleShot(true);
        QObject::connect(&idleTimer, &QTimer::timeout, manager.get(), [this] {
            if (inFlight == 0)
                clearConnections();
        });
    }

    ~Shared()
    {
        // Replies are the manager's children; any still alive die with it, after their
        // handles (which hold this object) are gone.
        QNetworkAccessManager *raw = manager.release();
        raw->deleteLater();
        if (directManager)
            directManager.release()->deleteLater();
    }

    QNetworkAccessManager &direct()
    {
        if (!directManager) {
            directManager = std::make_unique<QNetworkAccessManager>();
            directManager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        }
        return *directManager;
    }

    void clearConnections()
    {
        manager->clearConnectionCache();
        if (directManager)
            directManager->clearConnectionCache();
    }

    void requestStarted()
    {
        ++inFlight;
        idleTimer.stop();
    }

    void requestEnded()
    {
        if (--inFlight > 0)
            return;
        if (closed)
            clearConnections();
        else if (idle.count() > 0)
            idleTimer.start(idle);
    }
};

namespace {

// Replies held in memory ahead of the reader; beyond this Qt stops reading the socket. It is also
// the most Qt's transport thread takes in one read, into a buffer of its own each time: pieces of
// this size are reused by the allocator where larger ones were mapped and faulted in afresh, which
// cost more than the bytes' copy (a fifth of the page faults of 1 MiB, and a faster transfer).
constexpr qint64 kReadBufferBytes = 256 * 1024;
constexpr qint64 kChunkBytes = 256 * 1024;
constexpr int kMaxRedirects = 5;

bool hasStatus(QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

int statusOf(QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// Qt fails a reply itself when the transfer fails and when the answer's status is 400 or more;
// that failure may be on its way from Qt's transport thread while the reply is not finished yet.
bool failedByQt(QNetworkReply *reply)
{
    return reply->error() != QNetworkReply::NoError || (hasStatus(reply) && statusOf(reply) >= 400);
}

// One reply from the moment it is sent until the body stream (or the failed send) drops it.
struct ReplyHandle {
    std::shared_ptr<QtHttpClient::Shared> shared;
    QPointer<QNetworkReply> reply;
    std::shared_ptr<AbortSignal> abort;
    int abortSubscription = 0;
    bool abortedByUs = false;

    // Ends a reply that has not finished. A reply Qt fails (or will fail) must not be aborted:
    // aborting fails it too, and a second failure of one reply is refused by Qt with its
    // "must only be called once" warning. Such a reply is let go instead: its destruction,
    // one turn of the event loop later, stops the transfer, and a reader still waiting on it
    // wakes to find it gone.
    void stop()
    {
        QNetworkReply *live = reply;
        if (!live || live->isFinished())
            return;
        if (!failedByQt(live)) {
            live->abort();
            return;
        }
        reply = nullptr;
        live->deleteLater();
    }

    ~ReplyHandle()
    {
        if (abort && abortSubscription)
            abort->unsubscribe(abortSubscription);
        stop();
        if (reply)
            reply->deleteLater();
        shared->requestEnded();
    }
};

// Resumes the awaiting coroutine at the next sign of progress of the reply: data, its head,
// its end, or its destruction.
class ReplyProgress {
public:
    explicit ReplyProgress(QNetworkReply *reply) : _reply(reply) {}

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> handle)
    {
        auto connections = std::make_shared<std::vector<QMetaObject::Connection>>();
        auto fire = [connections, handle]() {
            if (connections->empty())
                return;
            for (const auto &connection : *connections)
                QObject::disconnect(connection);
            connections->clear();
            handle.resume();
        };
        connections->push_back(QObject::connect(_reply, &QNetworkReply::readyRead, fire));
        connections->push_back(QObject::connect(_reply, &QNetworkReply::metaDataChanged, fire));
        connections->push_back(QObject::connect(_reply, &QNetworkReply::finished, fire));
        connections->push_back(QObject::connect(_reply, &QObject::destroyed, fire));
    }

    void await_resume() const noexcept {}

private:
    QNetworkReply *_reply;
};

// Qt reports 4xx and 5xx answers as errors too; those are replies, not transport failures.
bool isTransportFailure(QNetworkReply *reply)
{
    const auto error = reply->error();
    if (error == QNetworkReply::NoError)
        return false;
    if (!hasStatus(reply))
        return true;
    const int code = int(error);
    const bool statusError = (code >= 201 && code <= 299) || (code >= 401 && code <= 499)
        || error == QNetworkReply::ProtocolInvalidOperationError;
    return !statusError;
}

HttpIoError ioErrorOf(QNetworkReply *reply)
{
    if (!reply)
        return HttpIoError(QStringLiteral("ReplyDestroyed"), QStringLiteral("the reply was destroyed"));
    const char *key = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error());
    return HttpIoError(key ? QString::fromLatin1(key) : QStringLiteral("NetworkError"), reply->errorString());
}

[[noreturn]] void throwFailure(const ReplyHandle &handle)
{
    if (handle.abortedByUs)
        throw HttpAborted();
    throw ioErrorOf(handle.reply);
}

bool headReady(QNetworkReply *reply)
{
    return reply->bytesAvailable() > 0 || hasStatus(reply);
}

class QtBodyStream final : public HttpBodyStream {
public:
    // `expectedBytes`: the announced length of an unencoded body, checked at its end.
    QtBodyStream(std::shared_ptr<ReplyHandle> handle, std::optional<int64_t> expectedBytes)
        : _handle(std::move(handle)), _expectedBytes(expectedBytes)
    {}

    QCoro::Task<std::optional<QByteArray>> next() override
    {
        auto handle = _handle;
        if (!co_await bytesArrived())
            co_return std::nullopt;
        QByteArray chunk = handle->reply->read(std::min(handle->reply->bytesAvailable(), kChunkBytes));
        _receivedBytes += chunk.size();
        co_return chunk;
    }

    // Straight from the reply's buffer into the reader's: every byte Qt holds that fits, in one
    // copy, however little or much arrived since the last call.
    QCoro::Task<bool> readInto(QByteArray &into, int64_t most) override
    {
        auto handle = _handle;
        if (!co_await bytesArrived())
            co_return false;
        QNetworkReply *reply = handle->reply;
        const qsizetype had = into.size();
        const qint64 wanted = std::min<qint64>(reply->bytesAvailable(), most);
        into.resize(had + qsizetype(wanted));
        const qint64 got = reply->read(into.data() + had, wanted);
        into.resize(had + qsizetype(std::max<qint64>(got, 0)));
        if (got <= 0)
            throwFailure(*handle);
        _receivedBytes += got;
        co_return true;
    }

private:
    // True once the reply holds unread bytes; false at the end of a body that came whole.
    QCoro::Task<bool> bytesArrived()
    {
        auto handle = _handle;
        while (true) {
            QNetworkReply *reply = handle->reply;
            if (!reply)
                throwFailure(*handle);
            if (reply->bytesAvailable() > 0)
                co_return true;
            if (reply->isFinished()) {
                if (handle->abortedByUs || isTransportFailure(reply))
                    throwFailure(*handle);
                // Qt can end a reply on a reused keep-alive connection without an error when the
                // server closed it mid-body; a short body must not pass as a whole one.
                if (_expectedBytes && _receivedBytes < *_expectedBytes) {
                    throw HttpIoError(QStringLiteral("RemoteHostClosedError"),
                                      QStringLiteral("Connection closed after %1 of %2 body bytes")
                                          .arg(_receivedBytes)
                                          .arg(*_expectedBytes));
                }
                co_return false;
            }
            co_await ReplyProgress(reply);
        }
    }

    std::shared_ptr<ReplyHandle> _handle;
    std::optional<int64_t> _expectedBytes;
    int64_t _receivedBytes = 0;
};

// The body length the head promises, when the bytes we read are the bytes on the wire.
std::optional<int64_t> expectedBodyBytes(const HttpReply &head)
{
    if (!head.contentLength || head.request.method == "HEAD" || head.status == 204 || head.status == 304
        || head.status < 200)
        return std::nullopt;
    const QByteArray encoding = head.headers.value("content-encoding").value_or(QByteArray()).trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "identity")
        return std::nullopt;
    return head.contentLength;
}

QNetworkRequest toQt(const HttpRequest &request)
{
    QNetworkRequest qt(request.url);
    if (!request.connectAddress.isEmpty()) {
        QUrl pinned = request.url;
        pinned.setHost(request.connectAddress);
        qt.setUrl(pinned);
        QByteArray host = request.url.host(QUrl::FullyEncoded).toUtf8();
        if (request.url.port() != -1)
            host += ':' + QByteArray::number(request.url.port());
        qt.setRawHeader("Host", host);
        // The certificate must be the named host's, and that name goes out as the TLS server name.
        qt.setPeerVerifyName(request.url.host(QUrl::FullyEncoded));
        // HTTP/2 names the server from the connected address, not from the Host field.
        qt.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    }
    // Qt pairs a connect with a request only once it is connected: aborting the request leaves the
    // connect running (for up to two minutes to an address that drops it) until its connection
    // leaves the cache, which this makes happen as soon as no request uses it.
    if (!request.keepConnection)
        qt.setAttribute(QNetworkRequest::ConnectionCacheExpiryTimeoutSecondsAttribute, 0);
    // Repeated fields travel as one comma-joined field, which is what HTTP makes of them.
    QList<QByteArray> seen;
    for (const auto &[name, value] : request.headers.entries()) {
        const QByteArray lower = name.toLower();
        if (seen.contains(lower)) {
            qt.setRawHeader(name, qt.rawHeader(name) + ", " + value);
        } else {
            seen.append(lower);
            qt.setRawHeader(name, value);
        }
    }
    qt.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // The service speaks bearer tokens; no cookie or cache state may ride along.
    qt.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    qt.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    qt.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    qt.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    return qt;
}

HttpReply replyHead(QNetworkReply *reply, const HttpRequest &request)
{
    HttpReply head;
    head.status = statusOf(reply);
    head.reasonPhrase = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
    for (const auto &[name, value] : reply->rawHeaderPairs())
        head.headers.add(name, value);
    if (auto length = head.headers.value("content-length")) {
        bool ok = false;
        const qlonglong parsed = length->trimmed().toLongLong(&ok);
        if (ok && parsed >= 0)
            head.contentLength = parsed;
    }
    head.request = request;
    head.isRedirect = head.status >= 300 && head.status < 400 && head.headers.contains("location");
    const auto connection = head.headers.value("connection").value_or(QByteArray()).toLower();
    head.persistentConnection = !connection.contains("close");
    return head;
}

} // namespace

QtHttpClient::QtHttpClient() : _shared(std::make_shared<Shared>())
{}

QtHttpClient::~QtHttpClient() = default;

namespace {

// Qt sends a request again by itself when its connection closes before any answer, and tells
// only that it sent it once more. A request that opened its own connection says so before it is
// first sent; one sent again after that was dropped by the server. One first sent on a kept-alive
// connection met the server closing it: its second sending is the ordinary retry, a third is not.
void watchResends(QNetworkReply *reply, const std::function<void()> &dropped)
{
    struct Sendings {
        bool ownConnection = false;
        int count = 0;
    };
    const auto sendings = std::make_shared<Sendings>();
    QObject::connect(reply, &QNetworkReply::socketStartedConnecting, reply, [sendings] {
        if (sendings->count == 0)
            sendings->ownConnection = true;
    });
    QObject::connect(reply, &QNetworkReply::requestSent, reply, [sendings, dropped] {
        if (++sendings->count >= 2 && (sendings->ownConnection || sendings->count >= 3))
            dropped();
    });
    // A redirect followed is a request of its own.
    QObject::connect(reply, &QNetworkReply::redirected, reply, [sendings] { *sendings = {}; });
}

// `direct`: bypass every proxy (the fallback after a proxy refused the connection).
std::shared_ptr<ReplyHandle> startReply(const std::shared_ptr<QtHttpClient::Shared> &shared, const HttpRequest &request,
                                        bool direct = false)
{
    QNetworkAccessManager &manager = direct ? shared->direct() : *shared->manager;
    // Qt's transport thread learns the read-buffer limit only through a signal that exists from
    // the moment the request is handed to it. Before that the limit is lost, and a body that
    // arrives without a pause (a fast chunked stream) is then read in one loop that never
    // yields: no limit, no abort, until memory runs out. A request without a body is handed
    // over at once, so the limit set right after applies. A request with a body is handed over
    // from the event loop; the limit is set again from there, queued behind that hand-over.
    const bool bodiless = request.body.isEmpty() && (request.method == "GET" || request.method == "HEAD");
    QNetworkReply *reply = bodiless ? manager.sendCustomRequest(toQt(request), request.method)
                                    : manager.sendCustomRequest(toQt(request), request.method, request.body);
    reply->setReadBufferSize(kReadBufferBytes);
    if (request.sent)
        QObject::connect(reply, &QNetworkReply::requestSent, reply, request.sent);
    if (request.dropped)
        watchResends(reply, request.dropped);
    if (!bodiless) {
        QMetaObject::invokeMethod(
            reply, [reply] { reply->setReadBufferSize(kReadBufferBytes); }, Qt::QueuedConnection);
    }
    shared->requestStarted();
    auto handle = std::make_shared<ReplyHandle>();
    handle->shared = shared;
    handle->reply = reply;
    handle->abort = request.abort;
    if (request.abort) {
        std::weak_ptr<ReplyHandle> weak = handle;
        handle->abortSubscription = request.abort->subscribe([weak] {
            if (auto live = weak.lock()) {
                live->abortedByUs = true;
                live->stop();
            }
        });
    }
    return handle;
}

QCoro::Task<void> awaitHead(std::shared_ptr<ReplyHandle> handle)
{
    while (true) {
        QNetworkReply *current = handle->reply;
        if (!current)
            throwFailure(*handle);
        if (current->isFinished() || headReady(current))
            break;
        co_await ReplyProgress(current);
    }
    QNetworkReply *current = handle->reply;
    if (handle->abortedByUs || (current->isFinished() && current->bytesAvailable() == 0 && isTransportFailure(current)))
        throwFailure(*handle);
    if (!hasStatus(current))
        throwFailure(*handle);
}

// The kind of proxy the application's proxy rule sends this address through first; NoProxy
// when it goes directly.
QNetworkProxy::ProxyType firstProxyType(const QUrl &url)
{
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    if (proxies.isEmpty() || proxies.first().type() == QNetworkProxy::DefaultProxy)
        return QNetworkProxy::NoProxy;
    return proxies.first().type();
}

// The request failed before any byte of it reached a proxy: the proxy refused the connection
// or its name did not resolve. Through an HTTP proxy Qt connects to the proxy alone, so a
// plain refusal or an unknown host is the proxy's too.
bool proxyNeverReached(const std::shared_ptr<ReplyHandle> &handle, QNetworkProxy::ProxyType proxy)
{
    if (handle->abortedByUs || !handle->reply)
        return false;
    // Qt reports a SOCKS proxy that refused the connection as an unknown error ("Connection to
    // proxy refused"); no byte of the request goes out before the SOCKS handshake is done.
    if (proxy == QNetworkProxy::Socks5Proxy && handle->reply->error() == QNetworkReply::UnknownNetworkError)
        return true;
    switch (handle->reply->error()) {
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
        return true;
    default:
        return false;
    }
}

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
        && a.port(a.scheme() == QLatin1String("https") ? 443 : 80)
        == b.port(b.scheme() == QLatin1String("https") ? 443 : 80);
}

// Where a same-origin redirect leads, when this reply is one to follow.
std::optional<QUrl> sameOriginTarget(const HttpReply &head, const QUrl &from)
{
    static constexpr int kFollowed[] = {301, 302, 303, 307, 308};
    if (std::find(std::begin(kFollowed), std::end(kFollowed), head.status) == std::end(kFollowed))
        return std::nullopt;
    const auto location = head.headers.value("location");
    if (!location)
        return std::nullopt;
    const QUrl target = from.resolved(QUrl::fromEncoded(location->trimmed()));
    if (!target.isValid() || !sameOrigin(target, from))
        return std::nullopt;
    return target;
}

} // namespace

QCoro::Task<HttpReply> QtHttpClient::send(HttpRequest request)
{
    auto shared = _shared;
    if (shared->closed)
        throw HttpTransportError(QStringLiteral("Client is already closed."), request.url);
    if (request.abort && request.abort->isAborted())
        throw HttpAborted();
    const QString scheme = request.url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        throw HttpIoError(QStringLiteral("ProtocolUnknownError"),
                          QStringLiteral("unsupported address scheme \"%1\"").arg(scheme));

    // Qt never follows redirects itself (its own following can resend the first request when
    // the connection is reused); same-origin ones are followed here.
    HttpRequest hop = request;
    for (int redirects = 0;; ++redirects) {
        const QNetworkProxy::ProxyType proxy = firstProxyType(hop.url);
        const bool proxied = proxy != QNetworkProxy::NoProxy;
        auto handle = startReply(shared, hop);
        bool fallBack = false;
        try {
            co_await awaitHead(handle);
        } catch (const HttpIoError &) {
            if (!proxied || !proxyNeverReached(handle, proxy))
                throw;
            fallBack = true;
        }
        // The proxy rule says "PROXY h:p; DIRECT" and Qt does not try the second step itself:
        // a proxy that could not be reached has seen nothing of the request, so it goes again
        // once, directly.
        if (fallBack) {
            handle = startReply(shared, hop, true);
            co_await awaitHead(handle);
        }
        HttpReply head = replyHead(handle->reply, request);
        const auto target
            = request.redirects == RedirectRule::SameOrigin ? sameOriginTarget(head, hop.url) : std::nullopt;
        if (!target) {
            head.body = std::make_unique<QtBodyStream>(handle, expectedBodyBytes(head));
            co_return head;
        }
        if (redirects >= kMaxRedirects)
            throw HttpIoError(QStringLiteral("TooManyRedirectsError"), QStringLiteral("Redirect limit exceeded"));
        hop.url = *target;
        // 303, and 301/302 after a POST, continue as a GET without a body.
        if (head.status == 303 || ((head.status == 301 || head.status == 302) && hop.method == "POST")) {
            hop.method = "GET";
            hop.body.clear();
            hop.headers.remove("content-type");
            hop.headers.remove("content-length");
        }
    }
}

void QtHttpClient::close()
{
    _shared->closed = true;
    _shared->idleTimer.stop();
    if (_shared->inFlight == 0)
        _shared->clearConnections();
}

void QtHttpClient::setIdleTimeout(std::chrono::milliseconds idle)
{
    _shared->idle = idle;
    if (idle.count() <= 0)
        _shared->idleTimer.stop();
    else if (_shared->inFlight == 0 && !_shared->closed)
        _shared->idleTimer.start(idle);
}

std::chrono::milliseconds QtHttpClient::idleTimeout() const
{
    return _shared->idle;
}

int QtHttpClient::inFlight() const
{
    return _shared->inFlight;
}

} // namespace vx
