// Finds the windows ahead of the playhead that the service already translated, one lookup at a
// time, so the player can mark them ready and tell how far ahead captions reach.
// Thread contract: UI thread only. Owned by a std::shared_ptr; a walk holds a weak_ptr and stops
// at its next check once the probe is disposed or gone.
#pragma once

#include "base/change_notifier.h"
#include "base/clock.h"
#include "protocol/runtime_policy.h"
#include "protocol/vx_api_client.h"
#include "protocol/window_query.h"

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>

namespace vx {

class AheadProbe : public ChangeNotifier {
    Q_OBJECT
public:
    // Whether the service holds a finished job for a window. An expected failure (VxApiException,
    // TimeoutError, a transport error) counts as "not ready"; anything else ends the walk and
    // reaches the caller of probe().
    using ReadyOnServer = std::function<QCoro::Task<bool>(int64_t window)>;
    // Whether the window is already known to be ready here (live session or whole-video run).
    using ReadyHere = std::function<bool(int64_t window)>;

    static std::shared_ptr<AheadProbe> create(ReadyOnServer readyOnServer, int64_t aheadWindows,
                                              int64_t recheckIntervalMs, int64_t windowCount,
                                              Clock &clock = systemClock());
    // app.aheadWindows and app.aheadRetryMs of the policy.
    static std::shared_ptr<AheadProbe> create(ReadyOnServer readyOnServer, const RuntimePolicy &policy,
                                              int64_t windowCount, Clock &clock = systemClock());

    // Walks forward from `current`: windows known ready are skipped, each other one is asked
    // about, and the walk stops at the first that is not ready (or that was refused less than the
    // recheck interval ago). A call while a walk runs returns at once.
    static QCoro::Task<void> probe(std::weak_ptr<AheadProbe> probe, int64_t current, ReadyHere readyHere);

    void dispose();

    // Windows found ready on the service; it only grows.
    const std::set<int64_t> &ready() const { return _ready; }
    bool isReady(int64_t window) const { return _ready.count(window) > 0; }
    bool isBusy() const { return _busy; }
    bool isDisposed() const { return _disposed; }

private:
    AheadProbe(ReadyOnServer readyOnServer, int64_t aheadWindows, int64_t recheckIntervalMs, int64_t windowCount,
               Clock &clock);

    ReadyOnServer _readyOnServer;
    int64_t _aheadWindows;
    int64_t _recheckIntervalMs;
    int64_t _windowCount;
    Clock &_clock;
    std::set<int64_t> _ready;
    std::map<int64_t, int64_t> _lastRefusalMs; // monotonic ms of the last "not ready"
    bool _busy = false;
    bool _disposed = false;
};

// True when the service holds the window's job and it ended done or no_speech. Looks the window
// up as subtitle-track material when `track` is set, else as audio. Failures propagate.
QCoro::Task<bool> lookupReadyWindow(VxApiClient client, WindowQuery query, bool track);

} // namespace vx
