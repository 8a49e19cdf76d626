// The chain layer that turns every input/output failure of a request or its body into the one
// transport error the service client understands.
// Thread contract: as HttpClient.
#pragma once

#include "base/http_client.h"

namespace vx {

class NetworkErrorClient final : public HttpClientLayer {
public:
    using HttpClientLayer::HttpClientLayer;

    // An HttpIoError from the inner layer (while sending or while the body is read) becomes
    // HttpTransportError("<type name>: <text>", request address). Every other failure,
    // HttpAborted included, passes unchanged.
    QCoro::Task<HttpReply> send(HttpRequest request) override;
};

} // namespace vx
