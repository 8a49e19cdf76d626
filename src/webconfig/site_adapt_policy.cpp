/*
 * Turns a delivered JSON document into a policy of per-site adaptations: browser identity,
 * redirects, page fitting, host list edits, player selectors and fullscreen button corners.
 * SiteAdaptPolicy::parse walks the document and hands each part to a helper that checks names,
 * sizes and character sets; the first failure refuses the whole document, so a partly applied
 * policy is not returned. Page style declarations come from a fixed table that the document can
 * only refer to by name. The built-in defaults pass through the same parser.
 */
#include "src/webconfig/site_adapt_policy.h"

#include "src/webconfig/json_rules.h"
#include "src/webconfig/web_data.h"

#include <QRegularExpression>
#include <QSet>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace vx {

namespace {

// Matches lower-case names of at least two labels, each 1 to 63 characters long with no hyphen at
// either end. So "m.youtube.com" matches, while "localhost", "YouTube.com" and "-a.com" do not.
// The total length is checked in isAdaptHost.
const QRegularExpression &hostPattern()
{
    static const QRegularExpression re
        = anchoredRegex(R"(^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?(\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)+$)");
    return re;
}

bool validSelector(const OrderedJson &value)
{
    static const QRegularExpression bad(QStringLiteral(R"([{}<;@\\\n\r]|/\*)"));
    const std::optional<QString> text = textOf(value);
    return text && !text->isEmpty() && text->size() <= 200 && !bad.match(*text).hasMatch();
}

// Accepts a bare class name without a leading dot: "ad-showing" passes and ".ad-showing" does not.
// The limit is 64 characters.
bool validClassName(const OrderedJson &value)
{
    static const QRegularExpression re = anchoredRegex(R"(^[A-Za-z][A-Za-z0-9_-]{0,63}$)");
    const std::optional<QString> text = textOf(value);
    return text && fullMatch(re, *text);
}

bool onSite(const QString &host, const QString &site)
{
    // The added dot keeps the match on a label boundary: "m.example.com" is on "example.com", but
    // "myexample.com" is not.
    return host == site || host.endsWith(QLatin1Char('.') + site);
}

// Takes a pointer so that the result of member() can be passed straight in; a missing member is
// refused like a bad host. The site itself counts as within the site.
std::optional<QString> withinSite(const OrderedJson *value, const QString &site)
{
    const std::optional<QString> host = value ? textOf(*value) : std::nullopt;
    if (!host || !isAdaptHost(*host) || !onSite(*host, site))
        return std::nullopt;
    return host;
}

std::optional<QStringList> segments(const OrderedJson *value)
{
    // The lower bound of 0 lets an entry be an empty text, although the list itself must hold 1 to
    // 16 entries.
    static const QRegularExpression re = anchoredRegex(R"(^[a-z0-9_-]{0,32}$)");
    if (!value || !value->is_array() || value->empty() || value->size() > 16)
        return std::nullopt;
    QStringList result;
    for (const OrderedJson &entry : *value) {
        const std::optional<QString> text = textOf(entry);
        if (!text || !fullMatch(re, *text))
            return std::nullopt;
        result << *text;
    }
    return result;
}

// Needs one to four pairs, so an empty object is refused rather than read as no query. Values may
// contain hyphens but keys may not, and neither may be empty or need URL escaping.
std::optional<TextPairs> parseQuery(const OrderedJson &value)
{
    static const QRegularExpression keyRe = anchoredRegex(R"(^[a-z0-9_]{1,16}$)");
    static const QRegularExpression valueRe = anchoredRegex(R"(^[a-z0-9_-]{1,32}$)");
    if (!value.is_object() || value.empty() || value.size() > 4)
        return std::nullopt;
    TextPairs result;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const QString key = fromStd(it.key());
        // These three names fit the key pattern, so they need their own test; they have special
        // meaning as property names on JavaScript objects.
        if (!fullMatch(keyRe, key) || key == QLatin1String("__proto__") || key == QLatin1String("constructor")
            || key == QLatin1String("prototype"))
            return std::nullopt;
        const std::optional<QString> text = textOf(it.value());
        if (!text || !fullMatch(valueRe, *text))
            return std::nullopt;
        result.emplace_back(key, *text);
    }
    return result;
}

// An unknown name gives nullopt, which makes parseSite refuse the document instead of falling back
// to the system identity.
std::optional<SiteUserAgent> userAgentNamed(const OrderedJson &value)
{
    const std::optional<QString> name = textOf(value);
    if (!name)
        return std::nullopt;
    if (*name == QLatin1String("system"))
        return SiteUserAgent::system;
    if (*name == QLatin1String("safari"))
        return SiteUserAgent::safari;
    if (*name == QLatin1String("desktop"))
        return SiteUserAgent::desktop;
    return std::nullopt;
}

struct FitRuleName {
    const char *apply;
    const char *declarations;
};

// The document picks a row by its first text, and the declarations are taken from here, so it
// cannot supply style text of its own. A new row needs non-empty declarations, because parseFit
// reads an empty result as an unknown name.
constexpr std::array<FitRuleName, 9> kFitRules{{
    {"noMinWidth", "min-width:0!important"},
    {"stack", "flex-direction:column!important;align-items:center!important;min-width:0!important;padding:0!important"},
    {"fullWidth", "width:calc(100vw - 32px)!important;margin:16px 0 0!important"},
    {"clipX", "overflow-x:hidden!important"},
    {"hide", "display:none!important"},
    {"dialogZoom", "zoom:.82"},
    {"shrink", "min-width:0!important;max-width:100%!important"},
    {"flexFill", "min-width:0!important;flex:1 1 0!important;margin:0 12px!important"},
    {"noRightMargin", "margin-right:0!important"},
}};

std::optional<SitePageFit> parseFit(const OrderedJson &value, const QString &site)
{
    if (!onlyKeys(value, {"host", "paths", "viewportWidth", "rules"}))
        return std::nullopt;
    SitePageFit fit;
    const std::optional<QString> host = withinSite(member(value, "host"), site);
    const std::optional<QStringList> paths = segments(member(value, "paths"));
    const OrderedJson *width = member(value, "viewportWidth");
    // A missing width and one outside 320 to 1600 both end as nullopt, so the single test below
    // covers both.
    const std::optional<int64_t> viewport = width ? integerIn(*width, 320, 1600) : std::nullopt;
    const OrderedJson *rules = member(value, "rules");
    // All four members are required. The rules array may be empty but not absent, which still lets
    // a fit set only the viewport width. The dereferences that follow depend on this test.
    if (!host || !paths || !viewport || !rules || !rules->is_array()
        || rules->size() > size_t(SiteAdaptPolicy::kMaxFitRules))
        return std::nullopt;
    fit.host = *host;
    fit.paths = *paths;
    fit.viewportWidth = int(*viewport);
    for (const OrderedJson &rule : *rules) {
        if (!onlyKeys(rule, {"selector", "apply"}))
            return std::nullopt;
        const OrderedJson *selector = member(rule, "selector");
        const OrderedJson *apply = member(rule, "apply");
        const std::optional<QString> applyName = apply ? textOf(*apply) : std::nullopt;
        if (!selector || !validSelector(*selector) || !applyName
            || SiteAdaptPolicy::fitDeclarations(*applyName).isEmpty())
            return std::nullopt;
        // textOf cannot fail here because validSelector has already shown the value to be a text.
        // The rule keeps the apply name, not the declarations, which are looked up with
        // fitDeclarations.
        fit.rules.emplace_back(*textOf(*selector), *applyName);
    }
    return fit;
}

// Only "host" is required. It is read first because the redirects and the fit are checked against
// it: their hosts must be this host or lie under it.
std::optional<SiteAdaptRule> parseSite(const OrderedJson &entry)
{
    if (!onlyKeys(entry, {"host", "ua", "redirects", "fit"}))
        return std::nullopt;
    const std::optional<QString> host = textMember(entry, "host");
    if (!host || !isAdaptHost(*host))
        return std::nullopt;
    SiteAdaptRule rule;
    rule.host = *host;

    const OrderedJson *ua = member(entry, "ua");
    // An explicit null counts as missing for "ua", "redirects" and "fit" alike.
    if (ua && !ua->is_null()) {
        if (!onlyKeys(*ua, {"android", "ios"}))
            return std::nullopt;
        // onlyKeys has left "android" and "ios" as the only possible names, so a key that is not
        // "android" must be "ios". A platform that is not named keeps the field's initial value.
        for (auto it = ua->begin(); it != ua->end(); ++it) {
            const std::optional<SiteUserAgent> kind = userAgentNamed(it.value());
            if (!kind)
                return std::nullopt;
            (it.key() == "android" ? rule.android : rule.ios) = kind;
        }
    }

    const OrderedJson *redirects = member(entry, "redirects");
    if (redirects && !redirects->is_null()) {
        if (!redirects->is_array() || redirects->size() > size_t(SiteAdaptPolicy::kMaxRedirects))
            return std::nullopt;
        for (const OrderedJson &item : *redirects) {
            if (!onlyKeys(item, {"from", "to", "paths", "dropFirst", "query"}))
                return std::nullopt;
            SitePageRedirect redirect;
            const std::optional<QString> from = withinSite(member(item, "from"), rule.host);
            const std::optional<QString> to = withinSite(member(item, "to"), rule.host);
            const std::optional<QStringList> paths = segments(member(item, "paths"));
            if (!from || !to || !paths)
                return std::nullopt;
            redirect.from = *from;
            redirect.to = *to;
            redirect.paths = *paths;
            const OrderedJson *dropFirst = member(item, "dropFirst");
            // Null is not taken as missing here and is refused as a non-boolean. The pointer is
            // tested again below, so the mere presence of this member, even as false, refuses a
            // redirect whose two hosts are equal.
            if (dropFirst) {
                if (!dropFirst->is_boolean())
                    return std::nullopt;
                redirect.dropFirst = dropFirst->get<bool>();
            }
            if (const OrderedJson *query = member(item, "query")) {
                std::optional<TextPairs> parsed = parseQuery(*query);
                if (!parsed)
                    return std::nullopt;
                redirect.query = std::move(*parsed);
            }
            // A redirect onto its own host only makes sense when it adds a query.
            if (redirect.from == redirect.to && (redirect.query.empty() || dropFirst))
                return std::nullopt;
            rule.redirects.push_back(std::move(redirect));
        }
    }

    const OrderedJson *fit = member(entry, "fit");
    if (fit && !fit->is_null()) {
        // An empty result means that the fit was refused, since absence was ruled out just above.
        rule.fit = parseFit(*fit, rule.host);
        if (!rule.fit)
            return std::nullopt;
    }
    return rule;
}

std::optional<TextPairs> parseYoutubePlayer(const OrderedJson *value)
{
    // Starts from the built-in table and replaces only the rows that are named, so
    // {"adShowingClass": "x-ad"} changes one row and keeps the other six. The result has the same
    // rows in the same order as the defaults.
    TextPairs table = SiteAdaptPolicy::defaultYoutubePlayer();
    if (!value || value->is_null())
        return table;
    if (!value->is_object())
        return std::nullopt;
    for (auto it = value->begin(); it != value->end(); ++it) {
        const QString name = fromStd(it.key());
        // The table doubles as the list of permitted names; one without a row refuses the
        // document.
        auto slot = std::find_if(table.begin(), table.end(), [&](const auto &entry) { return entry.first == name; });
        if (slot == table.end())
            return std::nullopt;
        // The name's ending picks the rule, so a new row that holds a bare class name must have a
        // key ending in "Class", or its value will be checked as a selector.
        const bool valid
            = name.endsWith(QLatin1String("Class")) ? validClassName(it.value()) : validSelector(it.value());
        if (!valid)
            return std::nullopt;
        slot->second = *textOf(it.value());
    }
    return table;
}

// Each host may appear once, and the corner must be one of three; "bottomRight" is refused. An
// empty array is valid and gives an empty table.
std::optional<TextPairs> parseFullscreenButtons(const OrderedJson &value)
{
    if (!value.is_array() || value.size() > size_t(SiteAdaptPolicy::kMaxFullscreenButtons))
        return std::nullopt;
    TextPairs result;
    QSet<QString> seen;
    for (const OrderedJson &entry : value) {
        if (!onlyKeys(entry, {"host", "corner"}))
            return std::nullopt;
        const std::optional<QString> host = textMember(entry, "host");
        const std::optional<QString> corner = textMember(entry, "corner");
        if (!host || !isAdaptHost(*host) || seen.contains(*host) || !corner
            || (*corner != QLatin1String("topRight") && *corner != QLatin1String("topLeft")
                && *corner != QLatin1String("bottomLeft")))
            return std::nullopt;
        seen.insert(*host);
        result.emplace_back(*host, *corner);
    }
    return result;
}

} // namespace

bool isAdaptHost(const QString &host)
{
    // The pattern limits each label but not their number, so the DNS limit of 253 characters is
    // tested separately, and first, which spares long texts the matching.
    return host.size() <= 253 && fullMatch(hostPattern(), host);
}

std::optional<SiteListEdits> SiteListEdits::parse(const OrderedJson &value)
{
    SiteListEdits edits;
    // Null means no edits, which lets callers pass null for a missing member.
    if (value.is_null())
        return edits;
    if (!onlyKeys(value, {"add", "remove"}))
        return std::nullopt;
    for (const char *name : {"add", "remove"}) {
        const OrderedJson *list = member(value, name);
        if (!list || list->is_null())
            continue;
        if (!list->is_array() || list->size() > size_t(kMaxEntries))
            return std::nullopt;
        // Both lists go through the same checks, and the name picks which one is filled. Order and
        // repeated hosts are kept as delivered.
        QStringList &target = std::string_view(name) == "add" ? edits.add : edits.remove;
        for (const OrderedJson &entry : *list) {
            const std::optional<QString> host = textOf(entry);
            if (!host || !isAdaptHost(*host))
                return std::nullopt;
            target << *host;
        }
    }
    return edits;
}

// Only "sites" is required, and it may be empty. Everything is gathered in a local policy that is
// returned after the last check.
std::optional<SiteAdaptPolicy> SiteAdaptPolicy::parse(const OrderedJson &value)
{
    if (!onlyKeys(value, {"sites", "adHosts", "strictSites", "youtubePlayer", "fullscreenButtons"}))
        return std::nullopt;
    SiteAdaptPolicy policy;
    const OrderedJson *sites = member(value, "sites");
    if (!sites || !sites->is_array() || sites->size() > size_t(kMaxSites))
        return std::nullopt;
    QSet<QString> hosts;
    for (const OrderedJson &entry : *sites) {
        std::optional<SiteAdaptRule> rule = parseSite(entry);
        // Two rules for the same host refuse the document, so no precedence between them has to be
        // defined.
        if (!rule || hosts.contains(rule->host))
            return std::nullopt;
        hosts.insert(rule->host);
        policy.sites.push_back(std::move(*rule));
    }
    // SiteListEdits::parse takes a reference, so this null value takes the place of a missing
    // member and yields empty edits.
    const OrderedJson null;
    const OrderedJson *adHosts = member(value, "adHosts");
    const OrderedJson *strictSites = member(value, "strictSites");
    std::optional<SiteListEdits> ad = SiteListEdits::parse(adHosts ? *adHosts : null);
    std::optional<SiteListEdits> strict = SiteListEdits::parse(strictSites ? *strictSites : null);
    std::optional<TextPairs> player = parseYoutubePlayer(member(value, "youtubePlayer"));
    if (!ad || !strict || !player)
        return std::nullopt;
    policy.adHosts = std::move(*ad);
    policy.strictSites = std::move(*strict);
    policy.youtubePlayer = std::move(*player);
    const OrderedJson *buttons = member(value, "fullscreenButtons");
    if (buttons && !buttons->is_null()) {
        // The field stays unset when the member is missing or null, which keeps that case distinct
        // from a delivered empty list.
        policy.fullscreenButtons = parseFullscreenButtons(*buttons);
        if (!policy.fullscreenButtons)
            return std::nullopt;
    }
    return policy;
}

const SiteAdaptPolicy &SiteAdaptPolicy::defaults()
{
    // parse() must not call defaults(), because re-entering the initialisation of this static
    // would be undefined behaviour; it takes its player table from defaultYoutubePlayer() instead.
    static const SiteAdaptPolicy policy = [] {
        std::optional<SiteAdaptPolicy> parsed = parse(parseOrderedJson(webdata::site_adapt_defaults_json));
        // Throwing leaves the static uninitialised, so a later call would parse the document again
        // and fail in the same way.
        if (!parsed)
            throw std::logic_error("the built-in site adaptation document does not parse");
        return std::move(*parsed);
    }();
    return policy;
}

// The keys are also the complete set that a document may override, and their endings decide how
// parseYoutubePlayer checks a value.
const TextPairs &SiteAdaptPolicy::defaultYoutubePlayer()
{
    static const TextPairs table{
        {QStringLiteral("watchPlayer"), QStringLiteral("#movie_player")},
        {QStringLiteral("shortsPlayer"), QStringLiteral("#shorts-player")},
        {QStringLiteral("captionToggle"),
         QStringLiteral(".ytp-subtitles-button, yt-closed-captions-toggle-button button[aria-pressed]")},
        {QStringLiteral("captionControls"),
         QStringLiteral(
             ".ytp-subtitles-button, .ytp-settings-menu [role=menuitemradio], yt-closed-captions-toggle-button, "
             ".ytmClosedCaptioningButtonButton, .player-settings-icon")},
        {QStringLiteral("captionLayer"), QStringLiteral(".ytp-caption-window-container")},
        {QStringLiteral("adShowingClass"), QStringLiteral("ad-showing")},
        {QStringLiteral("adInterruptingClass"), QStringLiteral("ad-interrupting")},
    };
    return table;
}

QString SiteAdaptPolicy::fitDeclarations(const QString &apply)
{
    for (const FitRuleName &rule : kFitRules) {
        if (apply == QLatin1String(rule.apply))
            return QString::fromLatin1(rule.declarations);
    }
    // The empty result marks an unknown name; parseFit relies on it to refuse the rule.
    return {};
}

} // namespace vx
