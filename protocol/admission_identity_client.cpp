/*
 * Decides for each outgoing request whether it may carry the identity header, then hands it to the
 * inner client. The service's origin is worked out once at construction, and send() compares each
 * candidate request's origin with it in the same normalised form.
 */
#include "protocol/admission_identity_client.h"

#include "protocol/client_headers.h"

#include <algorithm>
#include <iterator>

namespace vx {
namespace {

constexpr const char *kSubmissionPaths[] = {"/v1/window-jobs", "/v1/audio-window-jobs"};

} // namespace

AdmissionIdentityClient::AdmissionIdentityClient(std::shared_ptr<HttpClient> inner, const QUrl &service,
                                                 IdentityHeader identityHeader)
    : HttpClientLayer(std::move(inner)), _origin(originOf(service)), _identityHeader(std::move(identityHeader))
{}

QString AdmissionIdentityClient::originOf(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    // Filling in the default port makes an address with an explicit 443 equal to the same https
    // address without one. Other schemes without a port get -1.
    const int defaultPort = scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1;
    return QStringLiteral("%1://%2:%3").arg(scheme, url.host().toLower()).arg(url.port(defaultPort));
}

QCoro::Task<HttpReply> AdmissionIdentityClient::send(HttpRequest request)
{
    request.headers.remove(wire::kHeaderIdentity);
    const QString path = request.url.path();
    const bool submission = std::any_of(std::begin(kSubmissionPaths), std::end(kSubmissionPaths),
                                        [&path](const char *candidate) { return path == QLatin1String(candidate); });
    // The path must match exactly, so a trailing slash or a longer path does not count as a
    // submission.
    if (request.method == "POST" && submission && originOf(request.url) == _origin
        && request.headers.contains("authorization")) {
        // Set even when no identity is available, because the request still carries its
        // authorization header.
        request.redirects = RedirectRule::Manual;
        if (_identityHeader) {
            if (const auto identity = _identityHeader())
                request.headers.set(wire::kHeaderIdentity, identity->toLatin1());
        }
    }
    return _inner->send(std::move(request));
}

} // namespace vx
