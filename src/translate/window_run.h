// One window of a live session from lookup to cues: waits until the window may proceed, looks it
// up, hands its material over when the service has none, long-polls the job and keeps the cues,
// or retries with back-off, or ends the window with a code.
// Each pass is three steps: the lookup (with the material handed over when the service has no
// job), the wait for the job, and the back-off before the next pass.
// Thread contract: UI thread. A run holds only a weak_ptr to its session and re-checks, after
// every wait, that its view is still the one stored for its window; otherwise it ends quietly.
#pragma once

#include "base/metrics.h"
#include "protocol/request_errors.h"
#include "protocol/window_query.h"
#include "src/audio/extract_diagnostic.h"
#include "src/translate/translate_reports.h"
#include "src/translate/translation_session.h"

#include <QCoro/QCoroTask>

#include <cstdint>
#include <memory>
#include <optional>

namespace vx {

// The state of one run, shared with the callbacks it hands out (rate-limit cool-down, extraction
// failures), which may fire while the run itself is suspended.
struct RunState {
    int64_t index = 0;
    WindowViewPtr view;
    std::shared_ptr<WindowSpan> span;
    std::shared_ptr<FailureScene> windowScene;
    std::shared_ptr<FailureScene> audioScene;
    std::shared_ptr<RateLimitBudget> budget;
    std::optional<int64_t> retryAt;      // monotonic ms of the session clock
    std::optional<int64_t> deadline;     // monotonic ms: end of the long poll for lastJobKey
    std::optional<QString> lastJobKey;
    int64_t passCounter = 0;             // back-offs taken: the exponent of the delay
    int64_t unexpectedFailures = 0;
    // Outcome passes that met a failed or expired job without having made the service create
    // one: a service that keeps answering the same finished job must not hold the run forever.
    int64_t staleOutcomes = 0;
    std::optional<ExtractDiagnostic> diagnostic; // reset every pass
};
using RunStatePtr = std::shared_ptr<RunState>;

class WindowRun {
public:
    // Started by the session's tick and not awaited: the run of window `index`, admitted while
    // paused when it was the current window at its start.
    static QCoro::Task<void> run(std::weak_ptr<TranslationSession> session, int64_t index, bool isCurrent);

    // True when the run may go on now, false when it must end: waits while playback is paused and
    // the window is not admitted, and until `retryAt` has passed.
    static QCoro::Task<bool> waitForPlayback(std::weak_ptr<TranslationSession> session, WindowViewPtr view,
                                             std::optional<int64_t> retryAt);
};

} // namespace vx
