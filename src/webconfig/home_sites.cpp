/*
 * Validates the delivered choice of home sites and the clip sharing settings, and publishes both
 * through notifying holders. A home sites document is accepted or refused as a whole, with each
 * site id checked against the built-in catalogue. An accepted one is also saved as raw JSON beside
 * its source, and restoring runs that JSON through the same parser, so a cached document must
 * still meet the current rules. Clip sharing is published but not cached here.
 */
#include "src/webconfig/home_sites.h"

#include "src/store/preferences_store.h"
#include "src/webconfig/json_rules.h"
#include "src/webconfig/web_data.h"

#include <QRegularExpression>

#include <nlohmann/json.hpp>

namespace vx {

namespace {

// Accepts one to six distinct catalogue ids, among them youtube, and keeps their order. For
// example, ["vimeo", "youtube"] passes, while ["vimeo"] and ["youtube", "youtube"] are refused.
std::optional<QStringList> siteIdList(const OrderedJson &value)
{
    if (!value.is_array() || value.empty() || value.size() > size_t(HomeSitesPolicy::kMaxSites))
        return std::nullopt;
    QStringList ids;
    for (const OrderedJson &entry : value) {
        const std::optional<QString> id = textOf(entry);
        if (!id || !homeSiteById(*id) || ids.contains(*id))
            return std::nullopt;
        ids << *id;
    }
    if (!ids.contains(QStringLiteral("youtube")))
        return std::nullopt;
    return ids;
}

std::optional<std::vector<std::pair<QString, QStringList>>> codeMap(const OrderedJson *value,
                                                                    const QRegularExpression &re)
{
    std::vector<std::pair<QString, QStringList>> map;
    // A missing or null map is valid and empty; nullopt is kept for a malformed one, so the caller
    // can tell the two apart.
    if (!value || value->is_null())
        return map;
    if (!value->is_object() || value->size() > size_t(HomeSitesPolicy::kMaxEntries))
        return std::nullopt;
    for (auto it = value->begin(); it != value->end(); ++it) {
        const QString code = fromStd(it.key());
        std::optional<QStringList> ids = siteIdList(it.value());
        // One bad code or site list refuses the whole map, and through it the whole policy.
        if (!fullMatch(re, code) || !ids)
            return std::nullopt;
        map.emplace_back(code, std::move(*ids));
    }
    return map;
}

} // namespace

const std::vector<HomeSite> &homeSiteCatalogue()
{
    // Parsed once on first use and shared afterwards. The dereferences depend on each built-in
    // entry holding all four members as texts; at() throws when one is missing.
    static const std::vector<HomeSite> catalogue = [] {
        std::vector<HomeSite> sites;
        for (const OrderedJson &entry : parseOrderedJson(webdata::home_sites_json)) {
            sites.push_back({*textOf(entry.at("id")), *textOf(entry.at("name")), *textOf(entry.at("domain")),
                             *textOf(entry.at("start"))});
        }
        return sites;
    }();
    return catalogue;
}

std::optional<HomeSite> homeSiteById(const QString &id)
{
    for (const HomeSite &site : homeSiteCatalogue()) {
        if (site.id == id)
            return site;
    }
    return std::nullopt;
}

std::optional<HomeSitesPolicy> HomeSitesPolicy::parse(const OrderedJson &value)
{
    static const QRegularExpression regionRe = anchoredRegex("^[A-Z]{2}$");
    static const QRegularExpression languageRe = anchoredRegex("^[a-z]{2,3}$");
    // An unknown member name refuses the document, as does any value that is not an object.
    if (!onlyKeys(value, {"default", "regions", "languages"}))
        return std::nullopt;
    const OrderedJson *defaults = member(value, "default");
    std::optional<QStringList> ids = defaults ? siteIdList(*defaults) : std::nullopt;
    auto regions = codeMap(member(value, "regions"), regionRe);
    auto languages = codeMap(member(value, "languages"), languageRe);
    // Only "default" is required, since codeMap turns a missing "regions" or "languages" into an
    // empty map. Region codes look like "US", language codes like "en" or "fil".
    if (!ids || !regions || !languages)
        return std::nullopt;
    return HomeSitesPolicy{std::move(*ids), std::move(*regions), std::move(*languages)};
}

const HomeSitesPolicy &HomeSitesPolicy::builtIn()
{
    static const HomeSitesPolicy policy{
        {QStringLiteral("youtube"), QStringLiteral("bilibili"), QStringLiteral("dailymotion"), QStringLiteral("vimeo")},
        {},
        {}};
    return policy;
}

void readHomeSites(HomeSites &target, PreferencesStore &preferences, const QString &src, const OrderedJson &value)
{
    if (value.is_null()) {
        target.setValue(HomeSitesValue{});
        // The cached record has to go too, or the next restore from the same source would bring
        // the withdrawn policy back.
        preferences.remove(QString::fromLatin1(kHomeSitesKey));
        return;
    }
    std::optional<HomeSitesPolicy> policy = HomeSitesPolicy::parse(value);
    if (!policy)
        return;
    target.setValue(HomeSitesValue{true, std::move(*policy)});
    OrderedJson record = OrderedJson::object();
    record["src"] = toStd(src);
    // The document is stored as delivered rather than rebuilt from the parsed policy, so
    // restoreHomeSites can hand it to the same parser.
    record["homeSites"] = value;
    preferences.setString(QString::fromLatin1(kHomeSitesKey), QString::fromUtf8(toJsonBytes(record)));
}

void restoreHomeSites(HomeSites &target, const PreferencesStore &preferences, const QString &src)
{
    const std::optional<QString> stored = preferences.getString(QString::fromLatin1(kHomeSitesKey));
    if (!stored)
        return;
    // The parser throws on malformed text, which must not reach the caller from a damaged cache.
    try {
        const OrderedJson record = parseOrderedJson(stored->toUtf8());
        const OrderedJson *source = member(record, "src");
        const OrderedJson *document = member(record, "homeSites");
        // A "src" that is not a text gives nullopt, which never equals `src`, so such a record is
        // ignored like one from another source.
        if (!source || textOf(*source) != src || !document)
            return;
        if (std::optional<HomeSitesPolicy> policy = HomeSitesPolicy::parse(*document))
            target.setValue(HomeSitesValue{true, std::move(*policy)});
    } catch (const std::exception &) {
        // An unreadable record leaves the built-in sites.
    }
}

// Only "enabled" is required. A missing or null limit keeps its default, but one out of range
// refuses everything: {"enabled": true, "maxSeconds": 45} gives nullopt. Unknown members are
// ignored here, unlike in HomeSitesPolicy::parse.
std::optional<ClipShareConfig> ClipShareConfig::parse(const OrderedJson &value)
{
    if (!value.is_object())
        return std::nullopt;
    const OrderedJson *enabled = member(value, "enabled");
    if (!enabled || !enabled->is_boolean())
        return std::nullopt;
    ClipShareConfig config;
    config.enabled = enabled->get<bool>();
    const OrderedJson *maxSeconds = member(value, "maxSeconds");
    if (maxSeconds && !maxSeconds->is_null()) {
        const std::optional<int64_t> seconds = integerIn(*maxSeconds, 1, 30);
        if (!seconds)
            return std::nullopt;
        config.maxSeconds = int(*seconds);
    }
    const OrderedJson *endcard = member(value, "endcardMs");
    if (endcard && !endcard->is_null()) {
        const std::optional<int64_t> ms = integerIn(*endcard, 0, 5000);
        if (!ms)
            return std::nullopt;
        config.endcardMs = int(*ms);
    }
    return config;
}

ClipShareConfig readClipShare(ClipShare &target, const OrderedJson &value)
{
    // A refused value replaces the current one with the defaults, where sharing is off;
    // readHomeSites instead leaves the last good policy in place.
    target.setValue(ClipShareConfig::parse(value).value_or(ClipShareConfig{}));
    return target.value();
}

} // namespace vx
