// A scriptable stand-in for the translation service: a real HTTP/1.1 server on loopback
// that answers each route from a queue of canned replies or a handler, and records
// every request it receives.
#pragma once

#include "net/http_server.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace vx::test {

struct RecordedRequest {
    QByteArray method;
    QString path; // decoded
    QByteArray rawPath; // as sent, still percent-encoded
    QUrlQuery query;
    QByteArray rawQuery;
    net::HeaderList headers;
    QByteArray body;

    QByteArray header(const QByteArray &name) const;
};

struct FakeReply {
    int status = 200;
    net::HeaderList headers;
    QByteArray body;
    int delayMs = 0; // wait before answering (real time)
    bool drop = false; // close the connection instead of answering
    int dropAfterBytes = -1; // send the head and this many body bytes, then reset
    int chunkSize = 0; // stream the body in blocks of this size...
    int chunkDelayMs = 0; // ...with this pause between blocks

    static FakeReply json(int status, QByteArray body);
    static FakeReply text(int status, QByteArray body);
};

class FakeService {
public:
    using Handler = std::function<FakeReply(const RecordedRequest &)>;

    FakeService();
    ~FakeService();

    // Listens on `address` (127.0.0.1 unless a test needs a machine address that is not
    // loopback) at `port`, a free one when 0; false if the port could not be bound.
    bool start(const QHostAddress &address = QHostAddress(QHostAddress::LocalHost), quint16 port = 0);
    void stop();
    quint16 port() const;
    QUrl baseUrl() const;

    // Queues replies for a route; a path ending in '*' matches by prefix. Queued replies
    // are used before the route's handler; an unknown route answers 404.
    void enqueue(const QByteArray &method, const QString &path, FakeReply reply);
    void setHandler(const QByteArray &method, const QString &path, Handler handler);
    // The handler set for exactly this route (empty when none), so a wrapper can delegate to it.
    Handler handler(const QByteArray &method, const QString &path) const;
    // Answers every request on `path` with a JSON echo of what it received.
    void enableEcho(const QString &path = QStringLiteral("/echo"));

    std::vector<RecordedRequest> requests() const { return _requests; }
    std::vector<RecordedRequest> requestsTo(const QString &path) const;
    int requestCount() const { return int(_requests.size()); }
    void clearRequests() { _requests.clear(); }

private:
    struct Route {
        std::deque<FakeReply> queue;
        Handler handler;
    };

    void handle(std::shared_ptr<net::HttpExchange> exchange);
    Route *findRoute(const QByteArray &method, const QString &path);

    std::unique_ptr<net::HttpServer> _server;
    std::map<std::pair<QByteArray, QString>, Route> _routes;
    std::vector<RecordedRequest> _requests;
};

// `content` answered as a static file server would answer `request`: 206 with Content-Range
// for one satisfiable "bytes=a-b", "bytes=a-" or "bytes=-n" range, 416 for an unsatisfiable
// one, 200 with the whole content otherwise (no Range, or several ranges).
FakeReply rangedReply(const QByteArray &content, const RecordedRequest &request);

// Sends a reply (delays, chunking and drops included) on an exchange.
void sendFakeReply(std::shared_ptr<net::HttpExchange> exchange, FakeReply reply);

} // namespace vx::test
