#include "src/ui/player/seek_marks.h"

#include "protocol/window_grid.h"
#include "src/i18n/ui_format.h"
#include "src/translate/translation_session.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace vx {
namespace {

// One coordinate of the cubic Bézier from (0,0) to (1,1) with control values a and b.
double bezier(double a, double b, double s)
{
    const double r = 1 - s;
    return 3 * r * r * s * a + 3 * r * s * s * b + s * s * s;
}

} // namespace

std::vector<SegmentMark> buildSeekMarks(int64_t count, const WindowPhases &phases,
                                        const std::function<bool(int64_t)> &isReady)
{
    std::vector<SegmentMark> marks;
    auto ready = [&](int64_t index) { return isReady && isReady(index); };
    for (int64_t i = 0; i < count; ++i) {
        if (ready(i))
            marks.push_back({double(i) * kWindowSeconds, double(i + 1) * kWindowSeconds, true});
    }
    for (const auto &[index, phase] : phases) {
        if (ready(index) || phase == WindowPhase::failed || phase == WindowPhase::gap)
            continue;
        marks.push_back({double(index) * kWindowSeconds, double(index + 1) * kWindowSeconds, false});
    }
    return marks;
}

std::vector<SegmentMark> mergeSegmentMarks(std::vector<SegmentMark> marks)
{
    std::stable_sort(marks.begin(), marks.end(),
                     [](const SegmentMark &a, const SegmentMark &b) { return a.start < b.start; });
    std::vector<SegmentMark> merged;
    for (const SegmentMark &mark : marks) {
        if (!merged.empty() && merged.back().ready == mark.ready && mark.start <= merged.back().end)
            merged.back().end = std::max(merged.back().end, mark.end);
        else
            merged.push_back(mark);
    }
    return merged;
}

SegmentStatus segmentStatusAt(const std::vector<SegmentMark> &marks, double seconds)
{
    for (const SegmentMark &mark : marks) {
        if (mark.start <= seconds && seconds < mark.end)
            return mark.ready ? SegmentStatus::ready : SegmentStatus::pending;
    }
    return SegmentStatus::none;
}

std::chrono::microseconds normalizeSeekTarget(std::chrono::microseconds target, double durationSeconds)
{
    if (target.count() < 0)
        return std::chrono::microseconds(0);
    if (!std::isfinite(durationSeconds) || durationSeconds <= 0)
        return target;
    const double durationUs = durationSeconds * 1e6;
    if (!std::isfinite(durationUs) || durationUs >= double(target.count()))
        return target;
    return std::chrono::microseconds(std::llround(durationUs));
}

std::optional<QString> seekStatusText(bool hasSession, const std::vector<SegmentMark> &marks,
                                      std::chrono::microseconds position)
{
    if (!hasSession)
        return std::nullopt;
    const double seconds = double(std::chrono::duration_cast<std::chrono::milliseconds>(position).count()) / 1000;
    return UiText::segmentStatus(segmentStatusAt(marks, seconds));
}

QString seekHoverLabel(std::chrono::microseconds position, const std::optional<QString> &status)
{
    const QString time = formatDuration(position);
    return status ? time + QStringLiteral(" · ") + *status : time;
}

double easeInOutBezier(double t)
{
    if (!(t > 0))
        return 0;
    if (t >= 1)
        return 1;
    // Solve x(s) = t for s (x is monotonic), then give y(s).
    constexpr double x1 = 0.42, y1 = 0, x2 = 0.58, y2 = 1;
    double lo = 0, hi = 1, s = t;
    for (int i = 0; i < 40; ++i) {
        const double x = bezier(x1, x2, s);
        if (std::abs(x - t) < 1e-9)
            break;
        if (x < t)
            lo = s;
        else
            hi = s;
        s = (lo + hi) / 2;
    }
    return bezier(y1, y2, s);
}

} // namespace vx
