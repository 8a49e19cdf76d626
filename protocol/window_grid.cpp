/*
 * Divides a media duration into 30-second windows and works out the audio spans to upload for one
 * of them. windowCountForDuration is the base: windowRange and windowIndexAt call it first, so a
 * bad duration is reported before a bad index or position. planWindowAudio starts from windowRange
 * and adds the context before and after. Starts are whole seconds, and range ends are rounded to
 * the millisecond.
 */
#include "protocol/window_grid.h"

#include <QLocale>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace vx {

namespace {

// Past this many windows the count no longer fits the index type; a duration that large comes
// from a broken container header, never from a real video.
constexpr double kMaxWindowCount = 4.0e18;

QString formatSeconds(double v)
{
    return QString::number(v, 'g', QLocale::FloatingPointShortest);
}

// 17 significant digits identify a double exactly, so 0.1 appears as 0.10000000000000001 in the
// error.
std::string numberText(double v)
{
    std::ostringstream out;
    out.precision(17);
    out << v;
    return out.str();
}

} // namespace

// The base class is initialised first, so its message is built before name and value are moved
// into the members.
WindowArgumentError::WindowArgumentError(std::string name, const std::string &message, std::string value)
    : std::invalid_argument("Invalid argument (" + name + "): " + message + ": " + value)
    , _name(std::move(name))
    , _value(std::move(value))
{}

WindowRangeError::WindowRangeError(std::string name, int64_t value, int64_t min, int64_t max)
    : std::out_of_range("RangeError (" + name + "): Invalid value: Not in inclusive range " + std::to_string(min) + ".."
                        + std::to_string(max) + ": " + std::to_string(value))
    , _name(std::move(name))
    , _value(value)
    , _min(min)
    , _max(max)
{}

QString WindowRange::toString() const
{
    return QStringLiteral("WindowRange#") + QString::number(index) + u'[' + QString::number(rangeStart)
        + QStringLiteral(", ") + formatSeconds(rangeEnd) + u')';
}

int64_t AudioSpan::samples() const
{
    return std::llround((end - start) * kSampleRateHz);
}

QString AudioSpan::toString() const
{
    return QStringLiteral("AudioSpan[") + formatSeconds(start) + QStringLiteral(", ") + formatSeconds(end) + u')';
}

double WindowAudioPlan::audioEndFor(int64_t tailSamples) const
{
    if (tailSamples <= 0)
        return main.end;
    return roundToMillisecond(main.end + double(tailSamples) / kSampleRateHz);
}

double roundToMillisecond(double seconds)
{
    return std::floor(seconds * 1000 + 0.5) / 1000;
}

int64_t windowCountForDuration(double duration)
{
    if (!std::isfinite(duration) || duration <= 0)
        throw WindowArgumentError("duration", "must be finite and > 0", numberText(duration));
    const double whole = std::floor(duration / kWindowSeconds);
    // Compared as a double before the cast, because converting a value outside the range of
    // int64_t is undefined.
    if (whole >= kMaxWindowCount)
        throw WindowArgumentError("duration", "is too large", numberText(duration));
    const auto n = static_cast<int64_t>(whole);
    // Anything under 30 s is one window, even when it is shorter than the minimum remainder.
    if (n == 0)
        return 1;
    // 61.5 s leaves 1.5 s and gives 3 windows; 60.5 s leaves 0.5 s and gives 2, the last of which
    // still ends at 60.
    const double remainder = duration - double(kWindowSeconds) * double(n);
    return remainder >= kMinRemainderSeconds ? n + 1 : n;
}

WindowRange windowRange(int64_t index, double duration)
{
    const int64_t count = windowCountForDuration(duration);
    if (index < 0 || index >= count)
        throw WindowRangeError("index", index, 0, count - 1);
    const int64_t start = kWindowSeconds * index;
    const double end = std::min(double(start) + kWindowSeconds, duration);
    return {index, start, roundToMillisecond(end)};
}

int64_t windowIndexAt(double position, double duration)
{
    const int64_t count = windowCountForDuration(duration);
    if (!std::isfinite(position))
        throw WindowArgumentError("position", "must be finite", numberText(position));
    if (position <= 0)
        return 0;
    // Compared as doubles first: a position far past the end must not overflow the cast.
    const double at = std::floor(position / kWindowSeconds);
    // Positions in a remainder without its own window belong to the last one: at 60.2 of 60.5 s,
    // at is 2 and the result is 1.
    return at >= double(count - 1) ? count - 1 : static_cast<int64_t>(at);
}

WindowAudioPlan planWindowAudio(int64_t index, double duration)
{
    const WindowRange range = windowRange(index, duration);
    const int64_t count = windowCountForDuration(duration);
    WindowAudioPlan plan;
    plan.range = range;
    plan.main = {double(range.rangeStart), range.rangeEnd};
    // True from window 1 on, so the lead-in starts at 23 s or later and never before zero.
    if (range.rangeStart >= kWindowSeconds)
        plan.leadIn = AudioSpan{double(range.rangeStart) - kLeadInSeconds, double(range.rangeStart)};
    const bool full = range.rangeEnd == double(range.rangeStart + kWindowSeconds);
    const bool last = index == count - 1;
    if (full && !last) {
        // The tail stops at the end of the media: with 61 s, window 1 ends at 60 and its tail is
        // 60 to 61.
        const double tailEnd = std::min(range.rangeEnd + kTailSeconds, duration);
        if (tailEnd - range.rangeEnd >= kMinTailSeconds)
            plan.tail = AudioSpan{range.rangeEnd, tailEnd};
    }
    return plan;
}

} // namespace vx
