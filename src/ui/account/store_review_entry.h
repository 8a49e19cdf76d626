// The store review page, opened from the account screen and the About box when the install
// has a review link (a packaged install only).
// Thread contract: UI thread only.
#pragma once

#include "base/metrics.h"

#include <QString>

#include <functional>

namespace vx {

// Reports the opening ("app_review_prompt" {"result": "opened", "surface": "settings"}) when
// `track` is given, then hands the link to the system; the outcome is ignored.
void openStoreReview(const QString &url, const std::function<void(const QString &, const MetricProps &)> &track);

} // namespace vx
