// How far one window's audio extraction has come, and the process-wide gate through which the
// live session's audio work takes precedence over whole-video preparation.
// Thread contract: UI thread only.
#pragma once

#include "base/clock.h"
#include "base/completer.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace vx {

enum class ExtractOwner { playback, whole };

// "playback" / "whole": the extractor's holder name.
QString extractOwnerName(ExtractOwner owner);
// "ExtractOwner.playback" / "ExtractOwner.whole".
QString extractOwnerText(ExtractOwner owner);

// Made by whoever asks for a window's audio and handed to AudioExtractor::extract with the
// request; the extractor reports its stages and read positions into it. (The request carries it
// explicitly: coroutines have no ambient context that would follow them across suspensions.)
class ExtractProgress {
public:
    explicit ExtractProgress(ExtractOwner owner = ExtractOwner::playback, Clock &clock = systemClock());

    ExtractOwner owner() const { return _owner; }
    // "queued" until the extractor starts, then "create", "setup", "open", "drain", "cleanup",
    // "read_pcm".
    const QString &step() const { return _step; }
    std::optional<double> readFrom() const { return _readFrom; }
    std::optional<double> readAt() const { return _readAt; }
    bool requested() const { return _requested; }

    // A new step restarts the step clock; entering "drain" forgets positions read before it.
    // The same step again changes nothing.
    void enter(const QString &step);
    void read(double from, double at);
    void markRequested() { _requested = true; }
    // Milliseconds in the current step.
    int64_t stepMs() const;
    // Whole seconds read during the drain: floor(readAt - readFrom), at least 0; none unless
    // both are known.
    std::optional<int64_t> secondsRead() const;

private:
    ExtractOwner _owner;
    Clock *_clock;
    QString _step;
    int64_t _stepStartedMs;
    std::optional<double> _readFrom;
    std::optional<double> _readAt;
    bool _requested = false;
};

// Holds taken by the live translation while it extracts, encodes and submits a window's audio.
class PlaybackAudioGate {
public:
    using Release = std::function<void()>;

    // Adds a hold; the returned function releases it the first time it is called only.
    Release hold();
    int64_t holds() const { return _holds; }
    // Counts every hold and every release, so a waiter can tell a hold happened meanwhile.
    int64_t version() const { return _version; }
    // Completes when no hold is left (at once when there is none now).
    CompleterFuture<void> idle();

private:
    void release();

    int64_t _holds = 0;
    int64_t _version = 0;
    std::optional<Completer<void>> _idleWaiter;
};

} // namespace vx
