// An idle limit on the body of one upstream request: the request is aborted once its reply has
// brought no byte for a while after its head, so a connection that falls silent in the middle of
// a body ends its attempt instead of holding it until the overall deadline. The connect and the
// wait for the head are not idle reading: the transport's limit on the head bounds them.
// Thread contract: the thread of the request (the UI thread); the timer runs on its event loop.
#pragma once

#include "base/http_client.h"

#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

namespace vx {

class ReadIdleWatch : public std::enable_shared_from_this<ReadIdleWatch> {
public:
    // Counts from the head on. `signal`: the one the request is aborted through, shared with
    // whoever else may abort it (a new one when none is given).
    explicit ReadIdleWatch(std::chrono::milliseconds limit,
                           std::shared_ptr<AbortSignal> signal = std::make_shared<AbortSignal>());

    // `client` with every reply's head and body chunks counted as progress; `onHead` is called
    // as each head arrives.
    std::shared_ptr<HttpClient> watching(std::shared_ptr<HttpClient> client, std::function<void()> onHead = {});
    // The head or a byte of the body arrived: the count starts (again).
    void touch();
    // The request ended: no more counting.
    void stop() { _timer.stop(); }
    // The limit passed and the request was aborted for it.
    bool tripped() const { return _tripped; }

private:
    std::shared_ptr<AbortSignal> _signal;
    QTimer _timer;
    bool _tripped = false;
};

} // namespace vx
