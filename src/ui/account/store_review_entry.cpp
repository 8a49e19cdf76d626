/*
 * Sends one metric before handing the link over, and a tracker that throws cannot stop the
 * opening.
 */
#include "src/ui/account/store_review_entry.h"

#include "src/messages/review_prompt.h"
#include "src/ui/kit/dialogs.h"

namespace vx {

void openStoreReview(const QString &url, const std::function<void(const QString &, const MetricProps &)> &track)
{
    // Calling an empty std::function would throw, so a missing tracker is skipped.
    if (track) {
        try {
            track(QString::fromLatin1(kReviewPromptEvent),
                  {{QStringLiteral("result"), QStringLiteral("opened")}, {QStringLiteral("surface"), QStringLiteral("settings")}});
        } catch (...) {
            // The page still opens.
        }
    }
    openExternal(url);
}

} // namespace vx
