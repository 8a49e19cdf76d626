// One window of a live session from lookup to cues: waits until the window may proceed, looks it
// up, hands its material over when the service has none, long-polls the job and keeps the cues,
// or retries with back-off, or ends the window with a code.
// The passes themselves are the shared window pipeline's (lookup, material, wait, settle,
// back-off); a run is its host for the live session: when the window may go on, what a failure
// leads to, and where the cues go.
// Thread contract: UI thread. A run holds only a weak_ptr to its session's run context and
// re-checks, after every wait, that its view is still the one stored for its window; otherwise it
// ends quietly.
#pragma once

#include "src/translate/window_run_context.h"

#include <QCoro/QCoroTask>

#include <cstdint>
#include <memory>
#include <optional>

namespace vx {

class WindowRun {
public:
    // Started by the session's tick and not awaited: the run of window `index`, admitted while
    // paused when it was the current window at its start.
    static QCoro::Task<void> run(std::weak_ptr<WindowRunContext> session, int64_t index, bool isCurrent);

    // True when the run may go on now, false when it must end: waits while playback is paused and
    // the window is not admitted, and until `retryAt` has passed.
    static QCoro::Task<bool> waitForPlayback(std::weak_ptr<WindowRunContext> session, WindowViewPtr view,
                                             std::optional<int64_t> retryAt);
};

} // namespace vx
