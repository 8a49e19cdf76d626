// The upstream of the gateway's tests that run on a clock of their own.
#pragma once

#include "base/completer.h"
#include "gateway/gateway_types.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vx::test {

// Each fetch waits until the test answers or fails it.
class ScriptedTransport final : public UpstreamTransport {
public:
    struct Call {
        QUrl target;
        std::optional<int64_t> start;
        std::optional<int64_t> end;
        Completer<UpstreamResponse> outcome;
        std::shared_ptr<UpstreamFetchScope> scope;
    };

    QCoro::Task<UpstreamResponse> fetchBefore(QUrl target, int64_t, std::optional<int64_t> start,
                                              std::optional<int64_t> end, int64_t) override
    {
        calls.push_back(std::make_shared<Call>(Call{target, start, end, {}, {}}));
        const auto outcome = calls.back()->outcome.future();
        co_return co_await CompleterFuture<UpstreamResponse>(outcome);
    }
    // As the native transport does, a call ends as abandoned when its fetch has ended.
    QCoro::Task<UpstreamResponse> fetchWithin(std::shared_ptr<UpstreamFetchScope> scope, QUrl target, int64_t,
                                              std::optional<int64_t> start, std::optional<int64_t> end,
                                              int64_t) override
    {
        auto call = std::make_shared<Call>(Call{target, start, end, {}, scope});
        calls.push_back(call);
        const int subscription = scope->abort->subscribe([outcome = call->outcome, late = lateLetGo]() mutable {
            if (!late)
                outcome.completeError(std::make_exception_ptr(fetchAbandoned()));
        });
        const auto outcome = call->outcome.future();
        std::optional<UpstreamResponse> answer;
        std::exception_ptr failure;
        try {
            answer = co_await CompleterFuture<UpstreamResponse>(outcome);
        } catch (...) {
            failure = std::current_exception();
        }
        scope->abort->unsubscribe(subscription);
        if (failure)
            std::rethrow_exception(failure);
        co_return *answer;
    }
    QString name() const override { return QStringLiteral("native"); }
    bool usingFallback() const override { return false; }

    void answer(size_t i, int status, QByteArray body = "x") { calls.at(i)->outcome.complete({status, body, {}}); }
    void fail(size_t i) { calls.at(i)->outcome.completeError(std::runtime_error("connection reset")); }
    void fail(size_t i, const UpstreamException &error) { calls.at(i)->outcome.completeError(error); }
    // Ends a call let go late (see lateLetGo).
    void endLetGo(size_t i) { calls.at(i)->outcome.completeError(std::make_exception_ptr(fetchAbandoned())); }

    std::vector<std::shared_ptr<Call>> calls;
    // A call let go ends only at endLetGo, as a real connection takes a while to wind down.
    bool lateLetGo = false;
};

} // namespace vx::test
