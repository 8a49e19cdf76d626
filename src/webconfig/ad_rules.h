// How an advertisement on a web page is recognised (the ad rules document) and the list of
// blocked ad-network hosts with its delivered edits.
// Immutable values and pure functions; safe on any thread.
#pragma once

#include "base/json.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace vx {

struct AdRules {
    static constexpr int64_t kMaxBytes = 4096;

    QStringList markers;
    QStringList playerClasses;
    QStringList loadingClasses;
    QStringList slotWords;
    QStringList profileSlotWords;
    QStringList slotIgnoreClasses;
    int maxDurationSec = 180;
    int maxPlayedSec = 90;

    // Accepted whole: any bad member refuses the document.
    static std::optional<AdRules> parse(const OrderedJson &value);
    static const AdRules &defaults();

    friend bool operator==(const AdRules &, const AdRules &) = default;
};

// The 54 built-in ad-network domains, in their file order.
const QStringList &builtInBlockedHosts();

// Built-in domains not in `remove`, then the entries of `add` that are neither built in nor
// removed (removal wins over an addition in the same delivery).
QStringList applyDeliveredAdLists(const QStringList &add, const QStringList &remove);

// The domain a host is registered under: the last two labels, or three under the common
// two-label country suffixes.
QString registrableDomain(const QString &host);

} // namespace vx
