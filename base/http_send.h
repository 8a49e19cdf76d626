// One call of the HTTP layer with a whole-request deadline and a cap on the body read: the way
// every service call reaches the chain.
// Thread contract: as HttpClient; the deadline timer runs on the calling thread's event loop.
#pragma once

#include "base/block_buffers.h"
#include "base/http_client.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace vx {

// Service replies are small JSON documents; a body beyond this is refused, whatever the
// server announces.
inline constexpr int64_t kDefaultMaxBodyBytes = 8 * 1024 * 1024;

struct SendOptions {
    // From the start of the send to the last byte of the body. setTransferTimeout would only
    // catch a stalled transfer, not a slow trickle.
    std::chrono::milliseconds deadline{30000};
    int64_t maxBodyBytes = kDefaultMaxBodyBytes;
    // Given the reply's head, how many body bytes are wanted of it: reading stops once they
    // arrived and the rest of the transfer is dropped. None: the whole body.
    std::function<std::optional<int64_t>(const HttpReply &head)> wantedBodyBytes;
    // Where a body of announced length is gathered: a buffer of this pool (none: made afresh).
    std::shared_ptr<BlockBuffers> buffers;
};

struct HttpResponse {
    int status = 0;
    QByteArray reasonPhrase;
    HttpHeaders headers;
    QByteArray body;
    QUrl url;
    bool isRedirect = false;
};

// The deadline passed before the body was complete; the request was aborted.
class HttpDeadlineExceeded : public std::runtime_error {
public:
    HttpDeadlineExceeded(QUrl url, std::chrono::milliseconds deadline)
        : std::runtime_error("request deadline exceeded"), url(std::move(url)), deadline(deadline)
    {}
    QUrl url;
    std::chrono::milliseconds deadline;
};

// The body (announced or read) is longer than the cap; reading stopped there.
class HttpBodyTooLarge : public std::runtime_error {
public:
    HttpBodyTooLarge(int status, HttpHeaders headers, int64_t limit)
        : std::runtime_error("reply body too large"), status(status), headers(std::move(headers)), limit(limit)
    {}
    int status;
    HttpHeaders headers;
    int64_t limit;
};

// Sends `request` through `client`, reads the whole body and returns it. Fails with
// HttpDeadlineExceeded (the reply is aborted through the request's AbortSignal, which the
// helper installs, linked to any signal the caller set), HttpBodyTooLarge, or whatever the
// chain raises (HttpTransportError, HttpAborted, ...). The redirect rule travels in the request.
QCoro::Task<HttpResponse> sendRequest(std::shared_ptr<HttpClient> client, HttpRequest request,
                                      SendOptions options = {});

// Reads a body stream to its end, refusing more than `maxBytes`. `expectedBytes`: the length the
// reply announced, room for which is made once (in a buffer of `buffers` when given).
QCoro::Task<QByteArray> readBody(HttpBodyStream &body, int64_t maxBytes, int status = 0, HttpHeaders headers = {},
                                 std::optional<int64_t> expectedBytes = std::nullopt,
                                 std::shared_ptr<BlockBuffers> buffers = nullptr);

} // namespace vx
