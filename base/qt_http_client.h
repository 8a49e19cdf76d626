// The platform HTTP client: the bottom layer of every chain, over QNetworkAccessManager.
// Thread contract: made, used and closed on one thread with a Qt event loop; its manager lives
// on that thread until the client and every body stream it handed out are gone.
#pragma once

#include "base/http_client.h"

#include <chrono>
#include <memory>

class QNetworkAccessManager;

namespace vx {

class QtHttpClient final : public HttpClient {
public:
    QtHttpClient();
    ~QtHttpClient() override;

    // Fails with HttpIoError when no HTTP reply arrives (refused, reset, name not found, TLS
    // failure, more than 5 redirects), with HttpAborted when the request's AbortSignal tripped,
    // and with HttpTransportError once the client is closed. A reply of any status, 4xx, 5xx
    // and an unfollowed 3xx included, is a reply. A request that the application proxy rule
    // sends through a proxy which cannot be reached (refused, unknown host) goes again once
    // without a proxy: nothing of it was sent.
    QCoro::Task<HttpReply> send(HttpRequest request) override;
    void close() override;

    // Drops pooled connections once no request has run for this long (0, the default, keeps
    // them until the server closes them). Takes effect from the next idle period.
    void setIdleTimeout(std::chrono::milliseconds idle);
    std::chrono::milliseconds idleTimeout() const;

    // Requests whose reply or body is still open.
    int inFlight() const;

    struct Shared;

private:
    std::shared_ptr<Shared> _shared;
};

} // namespace vx
