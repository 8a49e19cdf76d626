// The measurements of translation windows and cues, written as marks through Metrics: the timed
// steps of each window's work, the windows the playhead reaches, the first cue shown.
// Thread contract: UI thread only, like the Metrics it writes to.
#pragma once

#include "base/clock.h"
#include "base/metrics.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace vx {

// Times the steps of one window's work. Made by WindowMeasures::windowStarted; always held by a
// shared_ptr, so a timed step may outlive the measures' own reference to the span.
class WindowSpan : public std::enable_shared_from_this<WindowSpan> {
public:
    static std::shared_ptr<WindowSpan> create(Clock &clock);

    int64_t totalMs() const;
    // Step name → accumulated milliseconds, in the order the steps were first timed.
    const QList<std::pair<QString, int64_t>> &steps() const { return _steps; }
    void addStep(const QString &step, int64_t ms);

    // Byte size of the window's last audio upload; none until one is set.
    std::optional<int64_t> uploadBytes;

    // Runs `action` (a callable returning QCoro::Task<T>) and adds its duration to `step`,
    // whether it succeeds or fails; gives its result or lets its failure through unchanged.
    template<typename F>
    auto time(QString step, F action) -> std::invoke_result_t<F>
    {
        return timed(shared_from_this(), std::move(step), std::move(action));
    }

private:
    explicit WindowSpan(Clock &clock);

    template<typename F>
    static auto timed(std::shared_ptr<WindowSpan> self, QString step, F action) -> std::invoke_result_t<F>
    {
        struct Account {
            std::shared_ptr<WindowSpan> span;
            QString step;
            int64_t startedMs;
            ~Account() { span->addStep(step, span->_clock->monotonicMs() - startedMs); }
        } account{self, std::move(step), self->_clock->monotonicMs()};
        co_return co_await action();
    }

    Clock *_clock;
    int64_t _startedMs;
    QList<std::pair<QString, int64_t>> _steps;
};

class WindowMeasures {
public:
    // Spans are timed on the metrics' clock.
    explicit WindowMeasures(Metrics &metrics);

    // A video was opened: restarts the metrics' clock and these measurements, marks "open".
    void opened(const QString &label);
    std::shared_ptr<WindowSpan> windowStarted(int64_t window);
    void windowReached(int64_t window, bool ready);
    void windowFinished(int64_t window, const QString &phase, int64_t cues);
    void cueShown(int64_t window, double positionSeconds);
    // {"firstCueMs", "seekRecoveryMs", "seekWindowReadyMs", "windowsReached", "windowsReadyOnArrival"}
    QVariantMap summary() const;

    std::optional<int64_t> firstCueMs() const { return _firstCueMs; }
    int64_t windowsReached() const { return _windowsReached; }
    int64_t windowsReadyOnArrival() const { return _windowsReadyOnArrival; }

private:
    Metrics &_metrics;
    std::map<int64_t, std::shared_ptr<WindowSpan>> _spans;
    std::optional<int64_t> _firstCueMs;
    int64_t _windowsReached = 0;
    int64_t _windowsReadyOnArrival = 0;
};

} // namespace vx
