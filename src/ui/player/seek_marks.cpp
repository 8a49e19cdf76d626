/*
 * Turns caption windows into time spans in seconds and reads them back as the caption state of one
 * moment. buildSeekMarks lists the spans, mergeSegmentMarks sorts and joins them, and
 * segmentStatusAt searches such a list; seekStatusText puts the result into words, which
 * seekHoverLabel appends to the time. Seek clamping and the easing curve stand apart from that
 * path. Nothing is kept between calls except the curve, built once.
 */
#include "src/ui/player/seek_marks.h"

#include "protocol/window_grid.h"
#include "src/i18n/ui_format.h"
#include "src/translate/translation_session.h"

#include <QEasingCurve>
#include <QPointF>

#include <algorithm>
#include <cmath>
#include <functional>

namespace vx {
std::vector<SegmentMark> buildSeekMarks(int64_t count, const WindowPhases &phases,
                                        const std::function<bool(int64_t)> &isReady)
{
    std::vector<SegmentMark> marks;
    // An empty isReady means no window is ready; it is tested first because calling an empty
    // std::function throws.
    auto ready = [&](int64_t index) { return isReady && isReady(index); };
    for (int64_t i = 0; i < count; ++i) {
        if (ready(i))
            marks.push_back({double(i) * kWindowSeconds, double(i + 1) * kWindowSeconds, true});
    }
    for (const auto &[index, phase] : phases) {
        // Ready is asked again here so that a ready window never gets a pending mark as well.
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
        // Exact comparison works for neighbours: buildSeekMarks computes the end of window i and
        // the start of i + 1 with the same product. With 30-second windows, ready 0-30 and 30-60
        // become 0-60, while pending 60-90 stays apart.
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
    // Past this check the duration is below the target, so llround stays in range: target 100 s
    // with duration 90.5 s gives 90500000 µs.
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
    static QEasingCurve curve(QEasingCurve::BezierSpline);
    // The curve sets itself up on its first reading: done here, once, so later readings from
    // any thread only read.
    static const bool ready = [] {
        curve.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
        curve.valueForProgress(0.5);
        return true;
    }();
    (void)ready;
    // Written this way round so that NaN gives 0 too.
    if (!(t > 0))
        return 0;
    return curve.valueForProgress(std::min(t, 1.0));
}

} // namespace vx
