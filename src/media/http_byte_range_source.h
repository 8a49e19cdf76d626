// The ranged byte source over HTTP: a media file on a server that answers Range requests, read
// a piece at a time without downloading it.
// Thread contract: opened, read and closed on one thread with a Qt event loop (normally the UI
// thread); several reads may be in flight at once.
#pragma once

#include "base/http_client.h"
#include "protocol/runtime_policy.h"
#include "src/media/byte_range_source.h"

#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace vx {

// A read answered with another status than 206: the server ignored or refused the range.
class HttpRangeNotHonoured : public std::runtime_error {
public:
    explicit HttpRangeNotHonoured(int status);
    int status() const { return _status; }

private:
    int _status;
};

// A ranged read outlasted app.identityReadMs; its request was aborted.
class MediaReadTimeout : public std::runtime_error {
public:
    MediaReadTimeout() : std::runtime_error("media identity read") {}
};

// The total of a Content-Range value "bytes a-b/total"; none for "*" or anything malformed.
std::optional<int64_t> contentRangeTotal(const QByteArray &value);

class HttpByteRangeSource final : public ByteRangeSource {
public:
    using ClientFactory = std::function<std::shared_ptr<HttpClient>()>;

    // Probes the first byte. A source only when the server answers 206 with a known total above
    // 0; none otherwise (the client closed). A failing probe closes the client and passes its
    // error on (HttpIoError, HttpTransportError, HttpDeadlineExceeded after app.connectMs).
    // `makeClient` defaults to the application's client chain (no proxy for loopback hosts).
    static QCoro::Task<std::unique_ptr<HttpByteRangeSource>> open(QUrl uri, RuntimePolicy policy,
                                                                  ClientFactory makeClient = {});

    ~HttpByteRangeSource() override;

    int64_t size() const override { return _size; }
    // [start, end) cut to the size. Throws std::invalid_argument for a bad range,
    // HttpRangeNotHonoured, MediaReadTimeout, or the client's own errors (HttpTransportError
    // after close).
    QCoro::Task<QByteArray> read(int64_t start, int64_t end) override;
    // Closes the client at once; reads in flight are aborted.
    void close() override;

    const QUrl &uri() const { return _uri; }

private:
    struct State;
    HttpByteRangeSource(QUrl uri, RuntimePolicy policy, std::shared_ptr<State> state, int64_t size);

    QUrl _uri;
    RuntimePolicy _policy;
    std::shared_ptr<State> _state;
    int64_t _size = 0;
};

} // namespace vx
