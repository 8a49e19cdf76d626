// Drives one task to its end on a local event loop for a command-line subcommand.
#pragma once

#include <QEventLoop>
#include <QCoro/QCoroTask>

#include <exception>
#include <memory>
#include <optional>

namespace vx::dev {

namespace detail {
template <typename T>
struct BlockingState {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    QEventLoop* loop = nullptr;
};

template <typename T>
QCoro::Task<void> driveBlocking(QCoro::Task<T> task, std::shared_ptr<BlockingState<T>> state)
{
    try {
        state->value.emplace(co_await std::move(task));
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    if (state->loop)
        state->loop->quit();
}
} // namespace detail

// The task's value, or its failure rethrown.
template <typename T>
T runTaskBlocking(QCoro::Task<T> task)
{
    auto state = std::make_shared<detail::BlockingState<T>>();
    auto driver = detail::driveBlocking<T>(std::move(task), state);
    if (!state->done) {
        QEventLoop loop;
        state->loop = &loop;
        loop.exec();
        state->loop = nullptr;
    }
    if (state->error)
        std::rethrow_exception(state->error);
    return std::move(*state->value);
}

} // namespace vx::dev
