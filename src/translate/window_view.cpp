/*
 * Names the phases of a window, tells which of them end it, and times the phase a view is in. The
 * clock is read when a view is made and at each real change of phase, and phaseMs counts from the
 * last of these readings.
 */
#include "src/translate/window_view.h"

#include <algorithm>

namespace vx {

QString windowPhaseName(WindowPhase phase)
{
    if (phase == WindowPhase::noSpeech)
        return QStringLiteral("no_speech");
    return windowPhaseMemberName(phase);
}

QString windowPhaseMemberName(WindowPhase phase)
{
    switch (phase) {
    case WindowPhase::lookup:
        return QStringLiteral("lookup");
    case WindowPhase::extracting:
        return QStringLiteral("extracting");
    case WindowPhase::submitting:
        return QStringLiteral("submitting");
    case WindowPhase::waiting:
        return QStringLiteral("waiting");
    case WindowPhase::ready:
        return QStringLiteral("ready");
    case WindowPhase::noSpeech:
        return QStringLiteral("noSpeech");
    case WindowPhase::gap:
        return QStringLiteral("gap");
    case WindowPhase::failed:
        return QStringLiteral("failed");
    }
    return QStringLiteral("lookup");
}

std::optional<QString> WindowView::retryStatusCode() const
{
    // With the threshold at 2, the first noteRetry still gives nothing and the second gives its
    // code.
    if (retries < kRetriesBeforeTelling || !retryCode)
        return std::nullopt;
    switch (_phase) {
    case WindowPhase::lookup:
    case WindowPhase::extracting:
    case WindowPhase::submitting:
    case WindowPhase::waiting:
        return retryCode;
    default:
        return std::nullopt;
    }
}

bool isTerminalPhase(WindowPhase phase)
{
    return phase == WindowPhase::ready || phase == WindowPhase::noSpeech || phase == WindowPhase::gap;
}

WindowView::WindowView(int64_t index, bool admitted, Clock &clock)
    : index(index), admitted(admitted), _clock(clock), _phaseStartedMs(clock.monotonicMs())
{}

void WindowView::setPhase(WindowPhase phase)
{
    // Setting the phase a view already has must leave the start time alone, or phaseMs would lose
    // the time spent so far.
    if (phase == _phase)
        return;
    _phase = phase;
    _phaseStartedMs = _clock.monotonicMs();
}

int64_t WindowView::phaseMs() const
{
    // A reading earlier than the start counts as 0, so callers get no negative duration.
    return std::max<int64_t>(0, _clock.monotonicMs() - _phaseStartedMs);
}

} // namespace vx
