/*
 * Prepares requests for the service and turns one HTTP exchange into a JSON object or an
 * exception. The constructor fixes the headers and the default time-out, and _uri builds addresses
 * from the base. _send and _sendWithStatus both go through sendOnce, which runs the request under
 * its deadline and sorts the outcome. A completed reply that is no success becomes an exception
 * through replyException, while a failure without a reply gets status 0.
 */
#include "protocol/vx_api_client.h"

#include "base/http_send.h"
#include "protocol/client_headers.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace vx {

namespace {

// Rounds up, so a positive time-out never shrinks to zero: 1500 microseconds give 2 ms and 1
// microsecond gives 1 ms.
std::chrono::milliseconds toMillis(std::chrono::microseconds micros)
{
    return std::chrono::ceil<std::chrono::milliseconds>(micros);
}

} // namespace

// _timeout reads the member _policy, since the parameter has been moved from by then. This relies
// on _policy being declared before _timeout, because members are initialised in declaration order.
VxApiClient::VxApiClient(QUrl base, HttpHeaders extraHeaders, std::shared_ptr<HttpClient> http, RuntimePolicy policy,
                         QString token, bool ownsHttpClient)
    : _base(std::move(base))
    , _extraHeaders(std::move(extraHeaders))
    , _http(std::move(http))
    , _policy(std::move(policy))
    , _token(std::move(token))
    , _ownsHttpClient(ownsHttpClient)
    , _timeout(toMillis(_policy.duration(policy::request::timeoutMs)))
{
    // The media identity is the service's to derive; no caller may pin it through a header.
    if (_extraHeaders.contains(wire::kHeaderMediaIdentity))
        throw std::invalid_argument("identity_header_override");
    _fixedHeaders.set("Authorization", "Bearer " + _token.toUtf8());
    for (const auto &[name, value] : _extraHeaders.entries())
        _fixedHeaders.set(name, value);
}

VxApiClient VxApiClient::withPolicy(RuntimePolicy policy) const
{
    // Running the constructor again rebuilds the headers and reads the time-out from the new
    // policy.
    return VxApiClient(_base, _extraHeaders, _http, std::move(policy), _token, false);
}

void VxApiClient::close()
{
    if (_ownsHttpClient && _http)
        _http->close();
}

QByteArray formEncode(const QString &text)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    for (const char byte : text.toUtf8()) {
        // char may be signed, and a negative value would index outside hex below. The byte 0xC3
        // becomes 195, whose halves 12 and 3 give "%C3".
        const auto c = static_cast<unsigned char>(byte);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '_' || c == '~') {
            out.append(char(c));
        } else if (c == ' ') {
            out.append('+');
        } else {
            out.append('%');
            out.append(hex[c >> 4]);
            out.append(hex[c & 0xF]);
        }
    }
    return out;
}

QUrl VxApiClient::_uri(const QString &path, const std::optional<QueryParams> &query) const
{
    QUrl url = _base;
    // Taken in encoded form and set back in tolerant mode, so escapes already in the base or in
    // `path` are not encoded a second time. A base path "/api/" with "/v1/jobs/" gives
    // "/api/v1/jobs/".
    QString basePath = _base.path(QUrl::FullyEncoded);
    if (basePath.endsWith(QLatin1Char('/')))
        basePath.chop(1);
    url.setPath(basePath + path, QUrl::TolerantMode);
    url.setFragment(QString());
    if (query) {
        QByteArray encoded;
        for (const auto &[key, value] : *query) {
            if (!encoded.isEmpty())
                encoded.append('&');
            // Separators inside keys and values are escaped here, so the joined text splits in one
            // way: ("q", "a&b") and ("n", "1") give "q=a%26b&n=1".
            encoded.append(formEncode(key)).append('=').append(formEncode(value));
        }
        url.setQuery(QString::fromLatin1(encoded), QUrl::StrictMode);
    } else {
        // A null string removes the query, so one in the base address is not carried over.
        url.setQuery(QString());
    }
    return url;
}

VxApiException replyException(int status, const HttpHeaders &headers, const Json *body)
{
    std::optional<QString> code;
    if (body)
        code = jsonString(*body, "error");
    // A non-string "error" is no usable code: the reply counts as one without a code.
    VxApiException error(status, code.value_or(httpCode(status)));
    // A 429 with another code leaves retryAfter unset, even when the header is present.
    if (status == 429 && error.code == QLatin1String("rate_limited")) {
        if (const auto value = headers.value("retry-after"))
            error.retryAfter = parseRetryAfterSeconds(value->trimmed());
    }
    error.maintenance = MaintenanceInfo::parse(status, body);
    return error;
}

namespace {

QCoro::Task<std::pair<int, Json>> sendOnce(std::shared_ptr<HttpClient> http, HttpRequest request,
                                           std::chrono::milliseconds timeout)
{
    SendOptions options;
    options.deadline = timeout;
    std::optional<HttpResponse> response;
    std::optional<VxApiException> failure;
    try {
        response.emplace(co_await sendRequest(std::move(http), std::move(request), options));
    } catch (const HttpDeadlineExceeded &) {
        failure.emplace(0, QString::fromLatin1(client_code::kRequestTimeout));
    } catch (const HttpTransportError &error) {
        failure.emplace(0, QString::fromLatin1(client_code::kNetworkError));
        failure->detail = error.message;
    } catch (const HttpBodyTooLarge &error) {
        // Too large to read counts as unreadable: a reply without a body.
        throw replyException(error.status, error.headers, nullptr);
    }
    if (failure)
        throw *failure;

    std::optional<Json> body = tryParseJson(response->body);
    // Tested before the status, so a JSON array raises ServiceProtocolError even on a 500. A body
    // that is not JSON goes on as no body, and a 200 then ends as an exception with the code
    // httpCode(200).
    if (body && !body->is_object())
        throw ServiceProtocolError("service reply is JSON but not an object");
    const int status = response->status;
    if (status >= 200 && status <= 299 && body) {
        // The type is tested before get<bool>, which throws on a mismatch. {"ok": 1} is no
        // success, and a 200 with {"ok": false, "error": "x"} becomes an exception with status 200
        // and code "x".
        const auto ok = body->find("ok");
        if (ok != body->end() && ok->is_boolean() && ok->get<bool>())
            co_return std::pair<int, Json>(status, std::move(*body));
    }
    throw replyException(status, response->headers, body ? &*body : nullptr);
}

} // namespace

QCoro::Task<Json> VxApiClient::_send(HttpRequest request, std::optional<std::chrono::milliseconds> timeout) const
{
    // The members are read to build this call, and nothing of the client is touched after the
    // wait.
    auto reply = co_await sendOnce(_http, std::move(request), timeout.value_or(_timeout));
    co_return std::move(reply.second);
}

QCoro::Task<std::pair<int, Json>> VxApiClient::_sendWithStatus(HttpRequest request,
                                                               std::optional<std::chrono::milliseconds> timeout) const
{
    return sendOnce(_http, std::move(request), timeout.value_or(_timeout));
}

} // namespace vx
