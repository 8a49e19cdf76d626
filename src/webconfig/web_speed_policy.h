// Tuning documents of web sources that never reject a whole delivery: the web speed policy
// (out-of-range fields take their defaults) and the media-source buffer (an invalid document
// gives the default policy). Immutable values; safe on any thread.
#pragma once

#include "base/json.h"

#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace vx {

enum class MseRoute { parallel, page };

std::optional<MseRoute> mseRouteNamed(const OrderedJson &value);
const char *mseRouteName(MseRoute route);

struct WebSpeedPolicy {
    static constexpr int kMaxRouteEntries = 2048;

    int64_t boundaryAheadWaitMs = 500;
    bool extractEarly = true;
    int64_t prewarmTtlMs = 0;
    int64_t prewarmWindows = 2;
    int64_t prewarmMinArea = 57600;
    std::vector<std::pair<QString, MseRoute>> routes; // first entry per host, in document order
    std::optional<MseRoute> defaultRoute;

    static WebSpeedPolicy parse(const OrderedJson &value);
    // The policy in the speed document's own shape; parse(toCache()) gives it back.
    OrderedJson toCache() const;

    friend bool operator==(const WebSpeedPolicy &, const WebSpeedPolicy &) = default;
};

struct MseBufferPolicy {
    int64_t unmeteredSec = 120;
    int64_t meteredSec = 53;
    bool mmsHold = false;

    static MseBufferPolicy parse(const OrderedJson &value);

    friend bool operator==(const MseBufferPolicy &, const MseBufferPolicy &) = default;
};

} // namespace vx
