// Awaiting work handed to a worker thread. The worker's own exception reaches the caller,
// not Qt's QUnhandledException wrapper around it.
#pragma once

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QUnhandledException>

#include <exception>

namespace vx {

template<typename T>
QCoro::Task<T> awaitWorker(QFuture<T> future)
{
    try {
        co_return co_await future;
    } catch (const QUnhandledException &wrapped) {
        if (wrapped.exception())
            std::rethrow_exception(wrapped.exception());
        throw;
    }
}

} // namespace vx
