/*
 * Reads the per-site part of a configuration document and maps a host name to the kind under which
 * such settings are keyed. SiteSwitches::parse hands the members to separate readers and puts the
 * default in place of a rejected one, so a bad member leaves the others in force. The coverage,
 * chain and caption readers accept their member whole or not at all, while the disabled sites are
 * filtered entry by entry. siteSwitchKey gets its domains through builtInSiteDomain, whose table
 * is parsed once and kept.
 */
#include "src/webconfig/site_switches.h"

#include "src/webconfig/json_rules.h"
#include "src/webconfig/web_data.h"

#include <QSet>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace vx {

namespace {

bool oneOf(const QString &text, std::initializer_list<const char *> names)
{
    for (const char *name : names) {
        if (text == QLatin1String(name))
            return true;
    }
    return false;
}

bool isSwitchSiteKind(const QString &kind)
{
    return oneOf(kind, {"youtube", "x", "bilibili", "web", "youtube_embed"});
}

// Takes one kind more than isSwitchSiteKind: "protected-vod" can have a source order but cannot be
// switched off through "sites".
bool isChainSiteKind(const QString &kind)
{
    return isSwitchSiteKind(kind) || kind == QLatin1String("protected-vod");
}

// Both bounds are inclusive unless openLow excludes the lower one. A missing value and an
// out-of-range number give the same empty result, so the caller needs a single check.
std::optional<double> realIn(const OrderedJson *value, double lo, double hi, bool openLow)
{
    const std::optional<double> number = value ? numberOf(*value) : std::nullopt;
    if (!number || *number > hi || *number < lo || (openLow && *number == lo))
        return std::nullopt;
    return number;
}

} // namespace

std::optional<TrackCoveragePolicy> TrackCoveragePolicy::parse(const OrderedJson &value)
{
    if (!value.is_object() || value.size() != 1)
        return std::nullopt;
    const OrderedJson *site = objectMember(value, "youtube");
    // Four members are demanded here and each of the four names is required below, so an unknown
    // name cannot slip in: it would take the place of a required one.
    if (!site || site->size() != 4)
        return std::nullopt;
    TrackCoveragePolicy policy;
    const std::optional<QString> mode = textMember(*site, "mode");
    if (mode == QLatin1String("off"))
        policy.mode = TrackCoverageMode::off;
    else if (mode == QLatin1String("shadow"))
        policy.mode = TrackCoverageMode::shadow;
    else if (mode == QLatin1String("on"))
        policy.mode = TrackCoverageMode::on;
    else
        return std::nullopt;
    // A coverage of 0 is refused because its low end is open, while 1 passes; the two durations
    // may be 0.
    const std::optional<double> coverage = realIn(member(*site, "minCoverage"), 0, 1, true);
    const std::optional<double> tail = realIn(member(*site, "tailGapSec"), 0, 3600, false);
    const std::optional<double> margin = realIn(member(*site, "startMarginSec"), 0, 600, false);
    if (!coverage || !tail || !margin)
        return std::nullopt;
    policy.minCoverage = *coverage;
    policy.tailGapSec = *tail;
    policy.startMarginSec = *margin;
    return policy;
}

std::optional<SourceChain> SourceChain::parse(const OrderedJson &value)
{
    if (!value.is_object() || value.empty())
        return std::nullopt;
    SourceChain chain;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const QString kind = fromStd(it.key());
        if (!isChainSiteKind(kind) || !it.value().is_object() || it.value().size() != 1)
            return std::nullopt;
        const OrderedJson *order = member(it.value(), "order");
        if (!order || !order->is_array() || order->empty() || order->size() > 5)
            return std::nullopt;
        QStringList names;
        for (const OrderedJson &entry : *order) {
            const std::optional<QString> name = textOf(entry);
            // A repeated or unknown name rejects the chain for all kinds, not just this one:
            // ["track", "track"] makes the whole result empty.
            if (!name || !oneOf(*name, {"track", "source", "server", "mse", "realtime"}) || names.contains(*name))
                return std::nullopt;
            names << *name;
        }
        chain.orders.emplace_back(kind, names);
    }
    return chain;
}

std::optional<std::vector<std::pair<QString, bool>>> SiteSwitches::_parseCaptionHide(const OrderedJson &value)
{
    if (!value.is_object() || value.empty())
        return std::nullopt;
    std::vector<std::pair<QString, bool>> hide;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const QString kind = fromStd(it.key());
        if (!oneOf(kind, {"youtube", "x", "bilibili"}) || !it.value().is_boolean())
            return std::nullopt;
        hide.emplace_back(kind, it.value().get<bool>());
    }
    return hide;
}

SiteSwitches SiteSwitches::parse(const OrderedJson &document)
{
    SiteSwitches switches;
    // Returned by get for an absent member, so that absent and null take the same path through the
    // readers. It has to outlive the references get hands out, which is why it is not a local of
    // the lambda.
    const OrderedJson null;
    const auto get = [&](const char *name) -> const OrderedJson & {
        const OrderedJson *value = member(document, name);
        return value ? *value : null;
    };
    const OrderedJson &sites = get("sites");
    if (sites.is_object()) {
        for (auto it = sites.begin(); it != sites.end(); ++it) {
            const QString kind = fromStd(it.key());
            const OrderedJson &entry = it.value();
            // Only an entry of exactly {"enabled": false} switches a site off; true, an extra
            // member or an unknown kind leaves the site on.
            const OrderedJson *enabled = entry.is_object() && entry.size() == 1 ? member(entry, "enabled") : nullptr;
            if (isSwitchSiteKind(kind) && enabled && enabled->is_boolean() && !enabled->get<bool>())
                switches.disabledSites.insert(kind);
        }
    }
    // Stays empty when the member is absent or rejected, whereas the coverage rule and the chain
    // are replaced by default objects.
    switches.captionHide = _parseCaptionHide(get("siteCaptionHide"));
    switches.trackCoverage = TrackCoveragePolicy::parse(get("trackCoverage")).value_or(TrackCoveragePolicy{});
    const OrderedJson &drm = get("drmGuard");
    const OrderedJson *guard = drm.is_object() && drm.size() == 1 ? member(drm, "youtube") : nullptr;
    switches.drmGuard = guard && textOf(*guard) == QLatin1String("on");
    switches.sourceChain = SourceChain::parse(get("sourceChain")).value_or(SourceChain{});
    return switches;
}

QString builtInSiteDomain(const char *kind)
{
    static const OrderedJson domains = parseOrderedJson(webdata::site_domains_json);
    const OrderedJson *value = member(domains, kind);
    // An unknown kind throws rather than returning an empty text that a caller could go on to
    // compare hosts with.
    if (!value || !value->is_string())
        throw std::logic_error("unknown built-in site kind");
    return fromStd(value->get_ref<const std::string &>());
}

QString siteSwitchKey(const QString &host)
{
    QString name = host.toLower();
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    const std::pair<const char *, const char *> table[]
        = {{"youtube", "youtube"}, {"x", "x"}, {"xFormer", "x"}, {"bilibili", "bilibili"}};
    for (const auto &[domainKind, kind] : table) {
        const QString domain = builtInSiteDomain(domainKind);
        if (name == domain || name.endsWith(QLatin1Char('.') + domain))
            return QString::fromLatin1(kind);
    }
    return QStringLiteral("web");
}

} // namespace vx
