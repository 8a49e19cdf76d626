// The translation-service client: addresses, headers and one request with its deadline, turned
// into a JSON result or a typed VxApiException. Endpoint helpers build on _uri, _requestHeaders
// and _send.
// Thread contract: UI thread. A client is immutable after construction; a request in flight
// holds what it needs, so the client object may be dropped while it runs.
#pragma once

#include "base/http_client.h"
#include "base/json.h"
#include "protocol/request_errors.h"
#include "protocol/runtime_policy.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace vx {

// Query parameters in the order they are written.
using QueryParams = QList<std::pair<QString, QString>>;

class VxApiClient {
public:
    // Fails with std::invalid_argument("identity_header_override") when an extra header is
    // named "X-VX-Media-Identity" in any letter case.
    VxApiClient(QUrl base, HttpHeaders extraHeaders, std::shared_ptr<HttpClient> http, RuntimePolicy policy,
                QString token, bool ownsHttpClient = true);

    // The same client under another policy (and so that policy's time-out); it shares the HTTP
    // client but never closes it.
    VxApiClient withPolicy(RuntimePolicy policy) const;
    // Closes the HTTP client when this client owns it.
    void close();

    const QUrl &baseUrl() const { return _base; }
    const RuntimePolicy &policy() const { return _policy; }
    const QString &token() const { return _token; }
    bool ownsHttpClient() const { return _ownsHttpClient; }
    const std::shared_ptr<HttpClient> &httpClient() const { return _http; }
    // request.timeoutMs of the policy, read when the client was built.
    std::chrono::milliseconds timeout() const { return _timeout; }

    // The base address with one trailing "/" taken off its path and `path` appended; `query`
    // becomes the form-encoded query, entries in order.
    QUrl _uri(const QString &path, const std::optional<QueryParams> &query = std::nullopt) const;
    // "Authorization: Bearer <token>", then every extra header (one of the same name replaces it).
    const HttpHeaders &_headers() const { return _fixedHeaders; }
    HttpHeaders _requestHeaders() const { return _fixedHeaders; }

    // Sends `request` through the chain with a whole-request deadline (`timeout`, default the
    // client's) and gives the reply's JSON object when the status is 2xx and "ok" is true.
    // Fails with VxApiException ("request_timeout", "network_error", the service's "error" code
    // or "http_<status>", with Retry-After and any maintenance notice), with
    // ServiceProtocolError when the body is JSON but not an object, or with what the chain
    // raised otherwise.
    QCoro::Task<Json> _send(HttpRequest request, std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
    // The same, with the HTTP status of the successful reply (a submit tells 200 from 202).
    QCoro::Task<std::pair<int, Json>>
    _sendWithStatus(HttpRequest request, std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

private:
    QUrl _base;
    HttpHeaders _extraHeaders;
    HttpHeaders _fixedHeaders;
    std::shared_ptr<HttpClient> _http;
    RuntimePolicy _policy;
    QString _token;
    bool _ownsHttpClient;
    std::chrono::milliseconds _timeout;
};

// Form encoding of one query component: unreserved characters stay, a blank becomes "+",
// everything else is %XX of its UTF-8 bytes.
QByteArray formEncode(const QString &text);

// The VxApiException a completed reply stands for (used by _send for every reply that is not
// a success). `body` is the decoded JSON object or null.
VxApiException replyException(int status, const HttpHeaders &headers, const Json *body);

} // namespace vx
