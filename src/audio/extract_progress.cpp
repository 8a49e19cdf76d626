/*
 * Tracks which step one audio request is in and how far it has read, and counts the holds that
 * make other audio work wait. Progress is written through enter() and read(), then polled through
 * stepMs() and secondsRead(). In the gate, hold() and its returned function move the count, and
 * the release that brings it to zero completes the future handed out by idle().
 */
#include "src/audio/extract_progress.h"

#include <cmath>

namespace vx {

namespace {
const QString kQueued = QStringLiteral("queued");
const QString kDrain = QStringLiteral("drain");
} // namespace

QString extractOwnerName(ExtractOwner owner)
{
    return owner == ExtractOwner::whole ? QStringLiteral("whole") : QStringLiteral("playback");
}

QString extractOwnerText(ExtractOwner owner)
{
    return QStringLiteral("ExtractOwner.") + extractOwnerName(owner);
}

ExtractProgress::ExtractProgress(ExtractOwner owner, Clock &clock)
    : _owner(owner), _clock(&clock), _step(kQueued), _stepStartedMs(clock.monotonicMs())
{
}

void ExtractProgress::enter(const QString &step)
{
    if (step == _step)
        return;
    _step = step;
    _stepStartedMs = _clock->monotonicMs();
    // Clearing _readAt is enough, as secondsRead() needs both values and read() sets both.
    if (step == kDrain)
        _readAt.reset();
}

void ExtractProgress::read(double from, double at)
{
    _readFrom = from;
    _readAt = at;
}

int64_t ExtractProgress::stepMs() const
{
    return _clock->monotonicMs() - _stepStartedMs;
}

std::optional<int64_t> ExtractProgress::secondsRead() const
{
    if (!_readFrom || !_readAt)
        return std::nullopt;
    // From 12.0 to 14.9 gives 2; a position before the start gives 0.
    const double seconds = std::floor(*_readAt - *_readFrom);
    return seconds > 0 ? int64_t(seconds) : 0;
}

PlaybackAudioGate::Release PlaybackAudioGate::hold()
{
    ++_holds;
    ++_version;
    // Copies of the returned function share this flag, so together they release once. They also
    // capture the gate by pointer, so it must outlive them.
    auto released = std::make_shared<bool>(false);
    return [this, released] {
        if (*released)
            return;
        *released = true;
        release();
    };
}

void PlaybackAudioGate::release()
{
    ++_version;
    --_holds;
    if (_holds <= 0 && _idleWaiter) {
        // Emptied before completing, so a later idle() gets a new completer instead of this
        // finished one.
        Completer<void> waiter = *std::exchange(_idleWaiter, std::nullopt);
        waiter.complete();
    }
}

CompleterFuture<void> PlaybackAudioGate::idle()
{
    if (_holds == 0) {
        Completer<void> done;
        done.complete();
        return done.future();
    }
    if (!_idleWaiter)
        _idleWaiter.emplace();
    return _idleWaiter->future();
}


} // namespace vx
