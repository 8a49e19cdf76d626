// The outermost chain layer: the device identity header travels only with authorised
// window-job submissions to the service itself, and such a submission never follows a
// redirect (it would carry the token and the identity elsewhere).
// Thread contract: as HttpClient.
#pragma once

#include "base/http_client.h"

#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace vx {

class AdmissionIdentityClient final : public HttpClientLayer {
public:
    using IdentityHeader = std::function<std::optional<QString>()>;

    // `service`: the service base address (only its origin counts).
    AdmissionIdentityClient(std::shared_ptr<HttpClient> inner, const QUrl &service, IdentityHeader identityHeader);

    // Removes any "X-VX-Identity" the caller set. For a POST to "/v1/window-jobs" or
    // "/v1/audio-window-jobs" on the service's origin with an Authorization header: no redirect
    // is followed, and the identity header is set when there is one.
    QCoro::Task<HttpReply> send(HttpRequest request) override;

    // Scheme, host and port (with the scheme's default) of an address.
    static QString originOf(const QUrl &url);

private:
    QString _origin;
    IdentityHeader _identityHeader;
};

} // namespace vx
