// What the release service's files share: small readers of the configuration's JSON and the
// documents the service holds.
// Thread contract: none (pure functions).
#pragma once

#include "base/json.h"
#include "src/release/release_service.h"
#include "src/webconfig/json_rules.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace vx::release_json {

inline QString key(const char *name)
{
    return QString::fromLatin1(name);
}

inline const OrderedJson &memberOrNull(const OrderedJson &object, const char *name)
{
    static const OrderedJson null;
    const OrderedJson *value = member(object, name);
    return value ? *value : null;
}

inline std::optional<OrderedJson> optionalMember(const OrderedJson &object, const char *name)
{
    const OrderedJson *value = member(object, name);
    return value ? std::optional<OrderedJson>(*value) : std::nullopt;
}

// The late slice's values, kept apart until they are folded into the envelope.
struct LateValues {
    std::optional<OrderedJson> webBuiltins;
    std::optional<OrderedJson> identityFallbackMs;
    std::optional<OrderedJson> prepStallMs;
    std::optional<OrderedJson> demoSlowMs;
    std::optional<OrderedJson> lateGateway;
    std::optional<OrderedJson> lateSource;
};

} // namespace vx::release_json

namespace vx {

struct ReleaseService::Documents {
    OrderedJson envelope = OrderedJson::object();
    release_json::LateValues late;
    OrderedJson rawSwitches = OrderedJson::object();
    std::optional<OrderedJson> mseCapture;
    std::optional<OrderedJson> mseBufferRaw;
    std::optional<OrderedJson> captionCapture;
    OrderedJson metadataTrackSites = OrderedJson::array();
};

} // namespace vx
