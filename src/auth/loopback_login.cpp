/*
 * Runs one browser sign-in at a time as a coroutine over short-lived local HTTP servers.
 * authenticate() cancels any earlier attempt, listens on the loopback addresses, then starts a
 * timeout and the browser opener side by side and waits for the attempt's result. A matching
 * callback completes that result with an address; timeout, cancel(), an opener failure or
 * destruction completes it with an error, and whichever comes first wins. The object may be
 * deleted during a wait, so the coroutines check a QPointer before they touch members again. The
 * end of the file keeps one listener for the whole process.
 */
#include "src/auth/loopback_login.h"

#include "base/completer.h"
#include "base/spawn.h"
#include "net/http_server.h"
#include "src/auth/browser_opener.h"

#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QTimer>
#include <QUrlQuery>

#include <vector>

namespace vx {

// A hex escape takes in any hex digit right after it, so text that starts with 0-9 or a-f must not
// directly follow one in the same literal.
QByteArray loginSuccessPage()
{
    return QByteArrayLiteral(
        "<!DOCTYPE html>\n"
        "<html lang=\"zh\">\n"
        "<head>\n"
        "<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>Veltrano</title>\n"
        "<style>\n"
        "html, body { height: 100%; margin: 0; }\n"
        "body { min-height: 100vh; display: flex; flex-direction: column; align-items: center;"
        " justify-content: center; text-align: center; background: #10161d; color: #f3efe6;"
        " font-family: system-ui, -apple-system, \"Segoe UI\", sans-serif; }\n"
        "</style>\n"
        "</head>\n"
        "<body>\n"
        "<h2>\xE5\xB7\xB2\xE8\xBF\x9E\xE6\x8E\xA5 Veltrano</h2>\n"
        "<p>\xE5\x8F\xAF\xE4\xBB\xA5\xE5\x85\xB3\xE9\x97\xAD\xE8\xBF\x99\xE4\xB8\xAA\xE9\xA1\xB5\xE9\x9D\xA2"
        "\xEF\xBC\x8C\xE5\x9B\x9E\xE5\x88\xB0 App\xE3\x80\x82</p>\n"
        "<p>Connected to Veltrano. You can close this page and return to the app.</p>\n"
        "</body>\n"
        "</html>\n");
}

net::HttpLimits signInListenerLimits()
{
    return net::getOnlyListenerLimits();
}

namespace {

// The listen on ::1 may fail only because this machine has no IPv6 loopback; then browsers
// cannot reach that address either. Held by another program, it would take the callback a
// browser sends to "localhost" resolved as ::1: the port is in use.
bool ipv6LoopbackMissing(QAbstractSocket::SocketError error)
{
    return error == QAbstractSocket::SocketAddressNotAvailableError
        || error == QAbstractSocket::UnsupportedSocketOperationError;
}

} // namespace

// State shared by authenticate(), the request handlers, the timeout and the browser opener. It
// lives apart from the listener so that a suspended coroutine can still use it after the listener
// is deleted.
struct LoopbackLogin::Attempt {
    Completer<QString> result;
    std::vector<std::unique_ptr<net::HttpServer>> servers;
    QElapsedTimer stopwatch;
    LoopbackStage stage = LoopbackStage::bind;
    std::optional<int64_t> browserMs;
    int hits = 0;
    // The state the callback must carry: the one of the start address. Empty: any callback.
    QString expectedState;
    bool ended() const { return result.isCompleted(); }
};

// The clock is borrowed: it must outlive this object and any timeout still sleeping on it.
LoopbackLogin::LoopbackLogin(LoopbackLoginConfig config, QObject *parent)
    : QObject(parent), _config(std::move(config)), _clock(_config.clock ? _config.clock : &systemClock())
{}

LoopbackLogin::~LoopbackLogin()
{
    // Completing the result wakes an authenticate() that would otherwise wait for ever.
    if (_current)
        fail(_current, QString::fromLatin1(loopback_reason::kCancelled));
}

void LoopbackLogin::step(const QString &name, const MetricProps &props)
{
    if (!_onStep)
        return;
    // A throwing hook is reported and swallowed here, so it cannot break off the sign-in or a
    // request being answered.
    try {
        _onStep(name, props);
    } catch (...) {
        reportSpawnError(std::current_exception());
    }
}

void LoopbackLogin::fail(const std::shared_ptr<Attempt> &attempt, const QString &reason)
{
    // Timeout, cancel and opener failure may all arrive for one attempt. The first ends it and the
    // rest do nothing, so the error keeps the stage, time and hits of that first moment.
    if (attempt->ended())
        return;
    attempt->result.completeError(LoopbackLoginCancelled(reason, attempt->stage, attempt->browserMs, attempt->hits));
}

QCoro::Task<void> LoopbackLogin::cancel()
{
    // Detached before the first suspension, so another cancel() during the close finds no attempt
    // and returns at once.
    auto attempt = std::exchange(_current, nullptr);
    if (!attempt)
        co_return;
    fail(attempt, QString::fromLatin1(loopback_reason::kCancelled));
    co_await close(attempt);
}

QCoro::Task<void> LoopbackLogin::close(std::shared_ptr<Attempt> attempt)
{
    // The browser's last answer (the success page) is on its way out of the socket; give it a
    // moment to leave before the servers drop their connections.
    QElapsedTimer waited;
    waited.start();
    auto open = [&attempt] {
        for (const auto &server : attempt->servers) {
            if (server->connectionCount() > 0)
                return true;
        }
        return false;
    };
    // Looks again every 20 ms and gives up after about 500 ms, so a connection the browser keeps
    // open cannot hold up the close for long.
    while (open() && waited.elapsed() < 500) {
        QTimer pause;
        pause.setSingleShot(true);
        pause.start(20);
        co_await pause;
    }
    for (auto &server : attempt->servers)
        server->close();
    // After a cancel(), both it and the woken authenticate() close the same attempt; the later one
    // finds the list empty.
    attempt->servers.clear();
}

QCoro::Task<void> LoopbackLogin::askBrowser(std::shared_ptr<Attempt> attempt, QUrl url)
{
    QPointer<LoopbackLogin> self(this);
    attempt->stage = LoopbackStage::browser;
    attempt->stopwatch.start();
    bool opened = false;
    bool error = false;
    try {
        // The local copy keeps the callable and its captures alive while its task is suspended,
        // even if this object goes away.
        const OpenBrowser opener = _config.openBrowser ? _config.openBrowser : xdgOpenBrowser();
        auto asking = opener(url);
        opened = co_await std::move(asking);
    } catch (...) {
        error = true;
    }
    // Set for a failed opening too, so the cancellation error below carries it.
    attempt->browserMs = attempt->stopwatch.elapsed();
    if (!self)
        co_return;
    if (error)
        step(QStringLiteral("browser"), {{QStringLiteral("opened"), false}, {QStringLiteral("error"), true}});
    else
        step(QStringLiteral("browser"),
             {{QStringLiteral("opened"), opened}, {QStringLiteral("ms"), qint64(*attempt->browserMs)}});
    if (opened && !error) {
        // A callback or timeout can come before the opener answers; the stage of an ended attempt
        // stays as it was.
        if (!attempt->ended())
            attempt->stage = LoopbackStage::waiting;
    } else {
        // An opener that throws and one that answers false end the attempt with the same reason;
        // the step above tells them apart.
        fail(attempt, QString::fromLatin1(loopback_reason::kBrowser));
    }
}

namespace {

QCoro::Task<void> expireAttempt(Clock &clock, int64_t ms, std::weak_ptr<LoopbackLogin::Attempt> weak,
                                std::function<void(const std::shared_ptr<LoopbackLogin::Attempt> &)> expire)
{
    // The sleep runs its full time even when the sign-in ends early. Holding the attempt weakly
    // lets it be freed meanwhile, and if it is still there but ended, fail() ignores the call.
    co_await clock.sleep(ms);
    if (auto attempt = weak.lock())
        expire(attempt);
}

} // namespace

QCoro::Task<QString> LoopbackLogin::authenticate(QString startAddress)
{
    QPointer<LoopbackLogin> self(this);
    // Waits until the earlier attempt's servers are closed, as they hold the same port.
    co_await cancel();
    if (!self)
        throw LoopbackLoginCancelled(QString::fromLatin1(loopback_reason::kCancelled), LoopbackStage::bind, {}, 0);

    auto attempt = std::make_shared<Attempt>();
    _current = attempt;
    const QUrl start(startAddress);
    // Decoded in the same way as the callback's state below, so a different percent-encoding such
    // as "a%2Fb" for "a/b" still matches.
    attempt->expectedState = QUrlQuery(start).queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);

    const quint16 port = _config.port;
    const QByteArray path = _config.path;
    const QByteArray page = _config.successPage;
    // The attempt owns the servers and they hold the handler, so a shared pointer in the handler
    // would form a cycle and leak all three.
    std::weak_ptr<Attempt> weak = attempt;
    auto handler = [this, self, weak, port, path, page](bool ipv6) {
        return [this, self, weak, port, path, page, ipv6](std::shared_ptr<net::HttpExchange> exchange) {
            auto attempt = weak.lock();
            if (!self || !attempt) {
                exchange->respond(404, {}, {});
                return;
            }
            const net::HttpRequest &request = exchange->request();
            // Counts every request that reaches a live attempt, including those answered 404 or
            // 400.
            attempt->hits += 1;
            step(QStringLiteral("request"),
                 {{QStringLiteral("path"), QString::fromLatin1(request.path)}, {QStringLiteral("ipv6"), ipv6}});
            // Once the attempt has ended, a reload of the callback page gets 404, so the result is
            // completed once.
            if (request.path != path || attempt->ended()) {
                exchange->respond(404, {}, {});
                return;
            }
            // Any page in the browser, or any local program, can call this address; only the
            // browser that went through this attempt's sign-in knows its state.
            if (!attempt->expectedState.isEmpty()) {
                const QUrlQuery query(QString::fromLatin1(request.query));
                if (query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded) != attempt->expectedState) {
                    exchange->respond(400, {{"Content-Type", "text/plain; charset=utf-8"}},
                                      QByteArrayLiteral("This is not the sign-in this app is waiting for.\n"));
                    return;
                }
            }
            // Answered before the result completes, because completion lets authenticate() go on
            // to close the servers.
            exchange->respond(200, {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}}, page);
            QString address = loginRedirect(port, path);
            // An empty query alone cannot tell "/auth" from "/auth?"; the raw target can, and the
            // second keeps its question mark.
            if (!request.query.isEmpty() || request.target.contains('?'))
                address += QLatin1Char('?') + QString::fromLatin1(request.query);
            attempt->result.complete(address);
        };
    };

    std::exception_ptr failure;
    bool portInUse = false;
    {
        auto v4 = std::make_unique<net::HttpServer>(handler(false), _config.limits);
        // IPv4 is required, and any failure to listen on it counts as the port being in use.
        if (!v4->listen(QHostAddress(QHostAddress::LocalHost), port)) {
            portInUse = true;
        } else {
            attempt->servers.push_back(std::move(v4));
            auto v6 = std::make_unique<net::HttpServer>(handler(true), _config.limits);
            if (v6->listen(QHostAddress(QHostAddress::LocalHostIPv6), port)) {
                attempt->servers.push_back(std::move(v6));
            } else if (!ipv6LoopbackMissing(v6->serverError())) {
                portInUse = true;
                // The IPv4 server is given up as well, so a failed attempt leaves nothing
                // listening.
                for (auto &server : attempt->servers)
                    server->close();
                attempt->servers.clear();
            }
        }
    }

    if (!portInUse && !attempt->ended()) {
        step(QStringLiteral("listening"), {{QStringLiteral("ipv6"), attempt->servers.size() == 2}});
        // Both tasks run beside this coroutine, so a callback is accepted while the opener is
        // still busy, and the time limit includes the opener's time.
        spawn(expireAttempt(*_clock, _config.timeout.count(), weak,
                            [this, self](const std::shared_ptr<Attempt> &expired) {
                                if (self)
                                    fail(expired, QString::fromLatin1(loopback_reason::kTimeout));
                            }));
        spawn(askBrowser(attempt, start));
    }

    QString address;
    if (portInUse) {
        failure = std::make_exception_ptr(LoginPortInUse());
        // Nobody waits for this attempt's result; it ends as well.
        attempt->result.completeError(failure);
    } else {
        try {
            address = co_await attempt->result.future();
        } catch (...) {
            failure = std::current_exception();
        }
    }

    // With the listener gone, no member may be touched; even a callback that did arrive is given
    // up as cancelled.
    if (!self)
        std::rethrow_exception(failure ? failure
                                       : std::make_exception_ptr(
                                           LoopbackLoginCancelled(QString::fromLatin1(loopback_reason::kCancelled),
                                                                  attempt->stage, attempt->browserMs, attempt->hits)));
    // cancel() or a newer authenticate() may have changed _current already; clearing it unchecked
    // would detach their attempt.
    if (_current == attempt)
        _current = nullptr;
    // Closed before the caller gets its answer, on success and failure alike, so the port is free
    // by then.
    co_await close(attempt);
    if (self)
        step(QStringLiteral("closed"), {{QStringLiteral("hits"), attempt->hits}});
    if (failure)
        std::rethrow_exception(failure);
    co_return address;
}

} // namespace vx

namespace vx {

namespace {

OpenBrowser &installedOpener()
{
    static OpenBrowser opener;
    return opener;
}

} // namespace

void setDesktopBrowserOpener(OpenBrowser opener)
{
    installedOpener() = std::move(opener);
}

LoopbackLogin &desktopLogin()
{
    // Kept for the life of the process, like the sign-in it serves.
    static LoopbackLogin *login = [] {
        LoopbackLoginConfig config;
        // Read at each sign-in, so an opener installed after the first use still counts.
        config.openBrowser = [](QUrl url) -> QCoro::Task<bool> {
            const OpenBrowser opener = installedOpener() ? installedOpener() : xdgOpenBrowser();
            return opener(std::move(url));
        };
        return new LoopbackLogin(std::move(config));
    }();
    return *login;
}

} // namespace vx
