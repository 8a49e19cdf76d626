#include "src/i18n/ui_text.h"

#include "src/i18n/tr.h"
#include "src/i18n/ui_format.h"

#include <algorithm>
#include <cmath>

namespace vx {

QString UiText::missingSource()
{
    return tr("（此字幕未包含原文）");
}

QString UiText::_clock(double seconds)
{
    // A double far beyond any media length would overflow the microsecond count; clamp first.
    constexpr double kMaxSeconds = 1e12;
    const double whole = std::isfinite(seconds) ? std::clamp(std::floor(seconds), 0.0, kMaxSeconds) : 0.0;
    return formatDuration(std::chrono::seconds(int64_t(whole)));
}

} // namespace vx
