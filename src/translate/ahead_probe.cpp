/*
 * Walks the windows from the playhead onwards, asks the service about each one not known to be
 * ready, and remembers the answers. Ready windows are kept for good and announced one by one,
 * while a refusal is kept with its time to hold back the next question. The walk is a coroutine
 * that holds the probe only weakly across each wait, so every step locks it again and checks for
 * disposal.
 */
#include "src/translate/ahead_probe.h"

#include "base/http_client.h"
#include "base/with_timeout.h"
#include "protocol/request_errors.h"
#include "protocol/window_jobs.h"

#include <stdexcept>
#include <utility>

namespace vx {

std::shared_ptr<AheadProbe> AheadProbe::create(ReadyOnServer readyOnServer, int64_t aheadWindows,
                                               int64_t recheckIntervalMs, int64_t windowCount, Clock &clock)
{
    return std::shared_ptr<AheadProbe>(
        new AheadProbe(std::move(readyOnServer), aheadWindows, recheckIntervalMs, windowCount, clock));
}

std::shared_ptr<AheadProbe> AheadProbe::create(ReadyOnServer readyOnServer, const RuntimePolicy &policy,
                                               int64_t windowCount, Clock &clock)
{
    return create(std::move(readyOnServer), policy.count(policy::app::aheadWindows),
                  policy.count(policy::app::aheadRetryMs), windowCount, clock);
}

AheadProbe::AheadProbe(ReadyOnServer readyOnServer, int64_t aheadWindows, int64_t recheckIntervalMs,
                       int64_t windowCount, Clock &clock)
    : _readyOnServer(std::move(readyOnServer))
    , _aheadWindows(aheadWindows)
    , _recheckIntervalMs(recheckIntervalMs)
    , _windowCount(windowCount)
    , _clock(clock)
{}

QCoro::Task<void> AheadProbe::probe(std::weak_ptr<AheadProbe> weak, int64_t current, ReadyHere readyHere)
{
    int64_t end = 0;
    {
        auto self = weak.lock();
        // A second call leaves here before the guard below exists, so it cannot clear the busy
        // flag of the walk that is still running.
        if (!self || self->_busy || self->_disposed)
            co_return;
        self->_busy = true;
        // The range stops at the last window: with 10 windows, current 8 and 4 ahead, only 8 and 9
        // are looked at.
        end = std::min(self->_windowCount, current + self->_aheadWindows);
    }
    // Clears busy on every way out, a failing lookup or a thrown programming error included;
    // a probe that is gone by then needs nothing cleared.
    struct Idle {
        std::weak_ptr<AheadProbe> probe;
        ~Idle()
        {
            if (auto self = probe.lock())
                self->_busy = false;
        }
    } idle{weak};

    for (int64_t w = current; w < end; ++w) {
        // Declared outside the block so that the strong reference is released before the wait;
        // otherwise a pending lookup would keep the probe alive.
        QCoro::Task<bool> ask;
        {
            auto self = weak.lock();
            if (!self || self->_disposed)
                co_return;
            if (self->_ready.count(w) || (readyHere && readyHere(w)))
                continue;
            const auto refused = self->_lastRefusalMs.find(w);
            // A recent refusal ends the walk instead of skipping the window, so nothing beyond it
            // is asked. With an interval of 30000 ms and a refusal at 100000, a call at 120000
            // stops here and one at 130000 asks again.
            if (refused != self->_lastRefusalMs.end()
                && self->_clock.monotonicMs() - refused->second < self->_recheckIntervalMs)
                co_return;
            ask = self->_readyOnServer(w);
        }
        bool ready = false;
        try {
            ready = co_await std::move(ask);
        } catch (const VxApiException &) {
            ready = false; // the service refused, failed or timed out: not known to be ready
        } catch (const TimeoutError &) {
            ready = false;
        } catch (const HttpTransportError &) {
            ready = false;
        } catch (const HttpIoError &) {
            ready = false;
        }
        // Anything else (a broken reply, a fault of ours) ends the walk and is reported.
        auto self = weak.lock();
        if (!self || self->_disposed)
            co_return;
        if (!ready) {
            // Expected failures are recorded like a plain "not ready", so a failing service is
            // also left alone for the recheck interval.
            self->_lastRefusalMs[w] = self->_clock.monotonicMs();
            co_return;
        }
        self->_lastRefusalMs.erase(w);
        self->_ready.insert(w);
        // Sent for each window, so listeners see the reach grow during the walk. A listener may
        // dispose the probe here; the next round checks for that before asking again.
        self->notifyChanged();
    }
}

// Dropping the listeners at once means a walk still waiting on a lookup cannot reach them; it ends
// at its next check.
void AheadProbe::dispose()
{
    if (_disposed)
        return;
    _disposed = true;
    disconnect(this, &ChangeNotifier::changed, nullptr, nullptr);
}

// Client and query are taken by value so that the coroutine owns them while it is suspended.
QCoro::Task<bool> lookupReadyWindow(VxApiClient client, WindowQuery query, bool track)
{
    QCoro::Task<LookupResult> lookup = track ? lookupTrackWindow(std::move(client), std::move(query))
                                             : lookupAudioWindow(std::move(client), std::move(query));
    const LookupResult result = co_await std::move(lookup);
    // A window without speech counts as ready, because its job has finished too. No job, or one in
    // another state, gives false.
    co_return result.job && (result.job->status == JobStatus::done || result.job->status == JobStatus::noSpeech);
}

} // namespace vx
