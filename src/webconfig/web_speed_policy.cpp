/*
 * Turns configuration JSON into typed settings for loading speed, media routes and buffering, and
 * writes the speed settings back as JSON. WebSpeedPolicy::parse replaces each bad value by its own
 * default, while MseBufferPolicy::parse falls back as a whole on the first bad one. toCache writes
 * the same member paths that WebSpeedPolicy::parse reads, so the two must be changed together.
 * mseRouteNamed and mseRouteName are the matching pair for route names.
 */
#include "src/webconfig/web_speed_policy.h"

#include "src/webconfig/json_rules.h"
#include "src/webconfig/web_config.h"

#include <QSet>

#include <nlohmann/json.hpp>

namespace vx {

std::optional<MseRoute> mseRouteNamed(const OrderedJson &value)
{
    const std::optional<QString> name = textOf(value);
    if (name == QLatin1String("parallel"))
        return MseRoute::parallel;
    if (name == QLatin1String("page"))
        return MseRoute::page;
    return std::nullopt;
}

const char *mseRouteName(MseRoute route)
{
    return route == MseRoute::parallel ? "parallel" : "page";
}

WebSpeedPolicy WebSpeedPolicy::parse(const OrderedJson &value)
{
    WebSpeedPolicy policy;
    if (!value.is_object())
        return policy;
    const OrderedJson *runtime = objectMember(value, "runtime");
    const OrderedJson *app = runtime ? objectMember(*runtime, "app") : nullptr;
    const OrderedJson *session = runtime ? objectMember(*runtime, "session") : nullptr;
    const OrderedJson *source = runtime ? objectMember(*runtime, "source") : nullptr;
    // A value out of range is replaced by the fallback, not clamped: "prewarmWindows" of 5 gives
    // 2, not 4, while 0 is in range and stays 0.
    const auto field = [](const OrderedJson *group, const char *name, int64_t lo, int64_t hi, int64_t fallback) {
        const OrderedJson *item = group ? member(*group, name) : nullptr;
        const std::optional<int64_t> number = item ? integerIn(*item, lo, hi) : std::nullopt;
        return number.value_or(fallback);
    };
    policy.boundaryAheadWaitMs = field(app, "boundaryAheadWaitMs", 0, 5000, 500);
    policy.prewarmTtlMs = field(source, "prewarmTtlMs", 0, 600000, 0);
    policy.prewarmWindows = field(source, "prewarmWindows", 0, 4, 2);
    policy.prewarmMinArea = field(source, "prewarmMinArea", 10000, 2073600, 57600);
    // Only the number 0 turns early extraction off; a boolean false is not the switch.
    const OrderedJson *early = session ? member(*session, "extractEarly") : nullptr;
    policy.extractEarly = !(early && early->is_number() && early->get<double>() == 0.0);

    const OrderedJson *sites = member(value, "webSites");
    if (sites && sites->is_array()) {
        QSet<QString> seen;
        int read = 0;
        for (const OrderedJson &entry : *sites) {
            // Counts every entry read, including those skipped below, so the work on a long list
            // is bounded.
            if (read++ >= kMaxRouteEntries)
                break;
            if (!entry.is_object())
                continue;
            const OrderedJson *routeValue = member(entry, "mseRoute");
            const std::optional<QString> host = textMember(entry, "host");
            const std::optional<MseRoute> route = routeValue ? mseRouteNamed(*routeValue) : std::nullopt;
            // A host is marked as seen only once its entry is accepted. An entry with an invalid
            // route therefore does not block a later valid one for the same host; after that the
            // first accepted route stands.
            if (!host || !isSiteHost(*host) || !route.has_value() || seen.contains(*host))
                continue;
            seen.insert(*host);
            policy.routes.push_back({*host, route.value_or(MseRoute::page)});
        }
    }
    const OrderedJson *generic = objectMember(value, "webGeneric");
    const OrderedJson *defaults = generic ? objectMember(*generic, "defaults") : nullptr;
    const OrderedJson *defaultRoute = defaults ? member(*defaults, "mseRoute") : nullptr;
    // Stays empty for a missing or unknown name, which keeps "no default given" apart from an
    // explicit "page".
    policy.defaultRoute = defaultRoute ? mseRouteNamed(*defaultRoute) : std::nullopt;
    return policy;
}

OrderedJson WebSpeedPolicy::toCache() const
{
    OrderedJson cache = OrderedJson::object();
    cache["runtime"]["app"]["boundaryAheadWaitMs"] = boundaryAheadWaitMs;
    // Written as 1 or 0 because parse ignores a boolean; a cached false would be read back as
    // true.
    cache["runtime"]["session"]["extractEarly"] = extractEarly ? 1 : 0;
    cache["runtime"]["source"]["prewarmTtlMs"] = prewarmTtlMs;
    cache["runtime"]["source"]["prewarmWindows"] = prewarmWindows;
    cache["runtime"]["source"]["prewarmMinArea"] = prewarmMinArea;
    OrderedJson sites = OrderedJson::array();
    for (const auto &[host, route] : routes)
        sites.push_back(OrderedJson{{"host", toStd(host)}, {"mseRoute", mseRouteName(route)}});
    cache["webSites"] = std::move(sites);
    // Left out when empty, so that reading the cache gives an empty default route again.
    if (defaultRoute)
        cache["webGeneric"]["defaults"]["mseRoute"] = mseRouteName(*defaultRoute);
    return cache;
}

MseBufferPolicy MseBufferPolicy::parse(const OrderedJson &value)
{
    const MseBufferPolicy fallback;
    // An unknown key rejects the whole value, so a new setting has to be added to this list too.
    if (!onlyKeys(value, {"unmeteredSec", "meteredSec", "mmsHold"}))
        return fallback;
    MseBufferPolicy policy;
    for (const char *name : {"unmeteredSec", "meteredSec"}) {
        const OrderedJson *item = member(value, name);
        // Null counts as absent and keeps the default, but a number outside 30..180 discards the
        // values already read as well.
        if (!item || item->is_null())
            continue;
        const std::optional<int64_t> seconds = integerIn(*item, 30, 180);
        if (!seconds)
            return fallback;
        (std::string_view(name) == "unmeteredSec" ? policy.unmeteredSec : policy.meteredSec) = *seconds;
    }
    const OrderedJson *hold = member(value, "mmsHold");
    if (hold && !hold->is_null()) {
        if (!hold->is_boolean())
            return fallback;
        policy.mmsHold = hold->get<bool>();
    }
    // Checked last because either side may still be its default. 60 unmetered with 90 metered is
    // refused; equal values pass.
    if (policy.unmeteredSec < policy.meteredSec)
        return fallback;
    return policy;
}

} // namespace vx
