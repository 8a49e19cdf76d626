// The 30-second window grid over a media timeline and the audio spans one window's upload covers.
// Pure functions; safe on any thread.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace vx {

inline constexpr int64_t kWindowSeconds = 30;
inline constexpr double kLeadInSeconds = 7.0; // context uploaded before every window but the first
inline constexpr double kTailSeconds = 2.0; // context after a full window that is not the last
inline constexpr double kMinTailSeconds = 0.1; // shorter tails are not worth an upload
inline constexpr double kMinRemainderSeconds = 1.0; // a shorter remainder gets no window of its own
inline constexpr int kSampleRateHz = 16000; // audio is 16-bit mono at 16 kHz throughout

// An argument outside what a grid function accepts; `name()` says which argument
// ("duration", "position", "host"), `value()` holds it as text.
class WindowArgumentError : public std::invalid_argument {
public:
    WindowArgumentError(std::string name, const std::string &message, std::string value);
    const std::string &name() const { return _name; }
    const std::string &value() const { return _value; }

private:
    std::string _name;
    std::string _value;
};

// An index outside 0 .. count - 1 (named "index").
class WindowRangeError : public std::out_of_range {
public:
    WindowRangeError(std::string name, int64_t value, int64_t min, int64_t max);
    const std::string &name() const { return _name; }
    int64_t value() const { return _value; }
    int64_t min() const { return _min; }
    int64_t max() const { return _max; }

private:
    std::string _name;
    int64_t _value;
    int64_t _min;
    int64_t _max;
};

struct WindowRange {
    int64_t index = 0;
    int64_t rangeStart = 0; // seconds, 30 * index
    double rangeEnd = 0; // seconds, rounded to the millisecond

    friend bool operator==(const WindowRange &, const WindowRange &) = default;
    // "WindowRange#" + index + "[" + start + ", " + end + ")"
    QString toString() const;
};

struct AudioSpan {
    double start = 0; // seconds
    double end = 0; // seconds, exclusive

    // Length in samples at 16 kHz, rounded half away from zero.
    int64_t samples() const;
    friend bool operator==(const AudioSpan &, const AudioSpan &) = default;
    // "AudioSpan[" + start + ", " + end + ")"
    QString toString() const;
};

struct WindowAudioPlan {
    WindowRange range;
    AudioSpan main; // the window itself
    std::optional<AudioSpan> leadIn; // 7 s before the window; none for window 0
    std::optional<AudioSpan> tail; // up to 2 s after a full window that is not the last

    // Media time where the uploaded audio ends when `tailSamples` of tail were appended:
    // the window end plus the tail's length rounded to the millisecond, or the window end.
    double audioEndFor(int64_t tailSamples) const;
    friend bool operator==(const WindowAudioPlan &, const WindowAudioPlan &) = default;
};

// Number of windows of a duration in seconds. Throws WindowArgumentError("duration") unless the
// duration is finite and > 0 (or absurdly large).
int64_t windowCountForDuration(double duration);

// Throws WindowArgumentError for a bad duration, WindowRangeError("index") outside the grid.
WindowRange windowRange(int64_t index, double duration);

// The window that holds a position (clamped to the grid). Throws WindowArgumentError for a bad
// duration or a non-finite position ("position"); callers check positions first.
int64_t windowIndexAt(double position, double duration);

// Main span, lead-in and tail of one window's upload.
WindowAudioPlan planWindowAudio(int64_t index, double duration);

// floor(seconds * 1000 + 0.5) / 1000: the grid's millisecond rounding.
double roundToMillisecond(double seconds);

} // namespace vx

template<>
struct std::hash<vx::WindowRange> {
    size_t operator()(const vx::WindowRange &r) const noexcept
    {
        size_t h = std::hash<int64_t>{}(r.index);
        h = h * 31 + std::hash<int64_t>{}(r.rangeStart);
        return h * 31 + std::hash<double>{}(r.rangeEnd);
    }
};
