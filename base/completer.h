// A one-shot result that coroutines can wait for, completed from any code on the same thread.
// Thread contract: complete and await on one thread, which runs a Qt event loop; waiters are
// resumed from that loop, never from inside complete(), so completing never re-enters the caller.
#pragma once

#include <QTimer>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace vx {

namespace detail {

struct CompleterEmpty {};

template<typename T>
struct CompleterState {
    using Value = std::conditional_t<std::is_void_v<T>, CompleterEmpty, T>;
    std::optional<Value> value;
    std::exception_ptr error;
    bool done = false;
    std::vector<std::coroutine_handle<>> waiters;

    void wake()
    {
        auto waiting = std::exchange(waiters, {});
        for (auto handle : waiting) {
            // A queued resume keeps the completing caller's stack out of the waiter's code.
            QTimer::singleShot(0, [handle] { handle.resume(); });
        }
    }
};

} // namespace detail

// What `co_await completer.future()` waits on. Copyable; many coroutines may wait on one
// completer. A move-only value can be taken by one waiter only.
template<typename T>
class CompleterFuture {
public:
    explicit CompleterFuture(std::shared_ptr<detail::CompleterState<T>> state) : _state(std::move(state)) {}

    bool isCompleted() const { return _state->done; }

    bool await_ready() const noexcept { return _state->done; }
    void await_suspend(std::coroutine_handle<> handle) { _state->waiters.push_back(handle); }
    T await_resume()
    {
        if (_state->error)
            std::rethrow_exception(_state->error);
        if constexpr (!std::is_void_v<T>) {
            if constexpr (std::is_copy_constructible_v<T>)
                return *_state->value;
            else
                return std::move(*_state->value);
        }
    }

private:
    std::shared_ptr<detail::CompleterState<T>> _state;
};

// Copies share one state: whoever completes first decides the outcome, later calls are ignored.
template<typename T = void>
class Completer {
public:
    Completer() : _state(std::make_shared<detail::CompleterState<T>>()) {}

    bool isCompleted() const { return _state->done; }

    // True when this call completed it; false when it was already complete.
    template<typename U = T>
    requires(!std::is_void_v<U>) bool complete(U value)
    {
        if (_state->done)
            return false;
        _state->value.emplace(std::move(value));
        _state->done = true;
        _state->wake();
        return true;
    }

    template<typename U = T>
    requires std::is_void_v<U>
    bool complete()
    {
        if (_state->done)
            return false;
        _state->value.emplace();
        _state->done = true;
        _state->wake();
        return true;
    }

    bool completeError(std::exception_ptr error)
    {
        if (_state->done)
            return false;
        _state->error = std::move(error);
        _state->done = true;
        _state->wake();
        return true;
    }

    template<typename E>
    bool completeError(E error)
    {
        return completeError(std::make_exception_ptr(std::move(error)));
    }

    CompleterFuture<T> future() const { return CompleterFuture<T>(_state); }

private:
    std::shared_ptr<detail::CompleterState<T>> _state;
};

} // namespace vx
