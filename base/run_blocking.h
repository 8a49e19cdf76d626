// Runs a QCoro task to its end from code that cannot await (a test, a command-line tool): a local
// event loop, the task's failure rethrown to the caller, and, when given, a deadline.
// Thread contract: the calling thread's event loop runs the task; never call it from a coroutine.
#pragma once

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace vx {

class TaskDeadlineExceeded : public std::runtime_error {
public:
    TaskDeadlineExceeded() : std::runtime_error("task did not finish before its deadline") {}
};

namespace detail {

template<typename T>
struct BlockingState {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
    bool done = false;
    QEventLoop *loop = nullptr;
};

// A free function, not a lambda: a capturing lambda coroutine would keep a pointer to a
// temporary closure. The state is shared so a task that finishes after the deadline
// writes into live memory instead of a dead stack frame.
template<typename T>
QCoro::Task<void> driveBlocking(QCoro::Task<T> task, std::shared_ptr<BlockingState<T>> state)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->value = true;
        } else {
            state->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    if (state->loop)
        state->loop->quit();
}

} // namespace detail

// The task's value, or its failure rethrown; TaskDeadlineExceeded when `deadline` passed first.
template<typename T>
T runBlocking(QCoro::Task<T> task, std::optional<std::chrono::milliseconds> deadline = std::nullopt)
{
    auto state = std::make_shared<detail::BlockingState<T>>();
    auto driver = detail::driveBlocking<T>(std::move(task), state);
    if (!state->done) {
        QEventLoop loop;
        state->loop = &loop;
        if (deadline)
            QTimer::singleShot(*deadline, &loop, &QEventLoop::quit);
        loop.exec();
        state->loop = nullptr;
    }
    if (!state->done)
        throw TaskDeadlineExceeded();
    if (state->error)
        std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*state->value);
}

} // namespace vx
