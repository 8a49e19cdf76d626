/*
 * Collects per-window timings and arrival counts for an opened video and writes them as marks
 * through Metrics. windowStarted hands out a span on which the caller times its steps, and
 * windowFinished looks the same span up by window number to report total and step durations.
 * opened resets all of it, so it has to come before the windows of a new video.
 */
#include "src/telemetry/window_measures.h"

namespace vx {

// The constructor is private, so make_shared cannot be used here. Starting out in a shared_ptr is
// what lets time() call shared_from_this.
std::shared_ptr<WindowSpan> WindowSpan::create(Clock &clock)
{
    return std::shared_ptr<WindowSpan>(new WindowSpan(clock));
}

WindowSpan::WindowSpan(Clock &clock) : _clock(&clock), _startedMs(clock.monotonicMs())
{}

int64_t WindowSpan::totalMs() const
{
    return _clock->monotonicMs() - _startedMs;
}

// Repeated steps add up under one entry: 300 ms and then 200 ms of the same step give 500, in the
// place where it first appeared.
void WindowSpan::addStep(const QString &step, int64_t ms)
{
    for (auto &[name, total] : _steps) {
        if (name == step) {
            total += ms;
            return;
        }
    }
    _steps.append({step, ms});
}

WindowMeasures::WindowMeasures(Metrics &metrics) : _metrics(metrics)
{}

void WindowMeasures::opened(const QString &label)
{
    _firstCueMs.reset();
    // Steps still running hold their own reference to their span, so clearing the map does not cut
    // them off.
    _spans.clear();
    _windowsReached = 0;
    _windowsReadyOnArrival = 0;
    _metrics.opened(label);
}

std::shared_ptr<WindowSpan> WindowMeasures::windowStarted(int64_t window)
{
    _metrics.mark(QStringLiteral("window_start"), {{QStringLiteral("window"), qint64(window)}});
    auto span = WindowSpan::create(_metrics.clock());
    // Starting a window again replaces its span, so the total then runs from the latest start.
    _spans[window] = span;
    return span;
}

void WindowMeasures::windowReached(int64_t window, bool ready)
{
    ++_windowsReached;
    if (ready)
        ++_windowsReadyOnArrival;
    _metrics.mark(QStringLiteral("window_reached"),
                  {{QStringLiteral("window"), qint64(window)}, {QStringLiteral("ready"), ready}});
}

void WindowMeasures::windowFinished(int64_t window, const QString &phase, int64_t cues)
{
    MetricProps props{{QStringLiteral("window"), qint64(window)},
                      {QStringLiteral("phase"), phase},
                      {QStringLiteral("cues"), qint64(cues)}};
    const auto found = _spans.find(window);
    if (found == _spans.end()) {
        // A window finished without a span, for example one started before opened cleared the map,
        // reports a null total and no steps.
        props.append({QStringLiteral("totalMs"), QVariant::fromValue(nullptr)});
    } else {
        props.append({QStringLiteral("totalMs"), qint64(found->second->totalMs())});
        for (const auto &[step, ms] : found->second->steps())
            props.append({step, qint64(ms)});
    }
    _metrics.mark(QStringLiteral("window_done"), props);
}

void WindowMeasures::cueShown(int64_t, double)
{
    // Only the first cue after opened is timed and marked; later calls change nothing.
    if (_firstCueMs)
        return;
    _firstCueMs = _metrics.elapsedMs();
    _metrics.mark(QStringLiteral("first_cue"), {{QStringLiteral("ms"), qint64(*_firstCueMs)}});
}

QVariantMap WindowMeasures::summary() const
{
    return {
        {QStringLiteral("firstCueMs"), _firstCueMs ? QVariant(qint64(*_firstCueMs)) : QVariant::fromValue(nullptr)},
        {QStringLiteral("seekRecoveryMs"), QVariantList()},
        {QStringLiteral("seekWindowReadyMs"), QVariantList()},
        {QStringLiteral("windowsReached"), qint64(_windowsReached)},
        {QStringLiteral("windowsReadyOnArrival"), qint64(_windowsReadyOnArrival)},
    };
}

} // namespace vx
