/*
 * Parses the service's replies into known issues, the feed and account messages, keeping no data
 * between calls. MessageFeed::fromJson() checks the envelope and hands the issue list to
 * parseKnownIssues(), which tries the entries one by one, so a bad issue does not cost the feed.
 * The small readers at the top treat a missing member and one of the wrong type alike, as no
 * value; the parsers then decide whether that refuses the object or leaves a default.
 */
#include "src/messages/message_feed.h"

#include <nlohmann/json.hpp>

#include <QRegularExpression>

#include <limits>

namespace vx {

namespace {

const OrderedJson *member(const OrderedJson &object, const char *key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<QString> text(const OrderedJson &object, const char *key)
{
    const OrderedJson *value = member(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return fromStd(value->get_ref<const std::string &>());
}

std::optional<int64_t> integer(const OrderedJson &object, const char *key)
{
    const OrderedJson *value = member(object, key);
    if (!value)
        return std::nullopt;
    // Tested first because the library counts unsigned numbers as integers too, and a value above
    // the int64_t range would otherwise wrap to a negative one. A floating-point number such as
    // 3.0 gives nothing.
    if (value->is_number_unsigned()) {
        const auto v = value->get<uint64_t>();
        if (v > uint64_t(std::numeric_limits<int64_t>::max()))
            return std::nullopt;
        return int64_t(v);
    }
    if (value->is_number_integer())
        return value->get<int64_t>();
    return std::nullopt;
}

OrderedMap<QString> textMap(const OrderedJson *value)
{
    OrderedMap<QString> map;
    if (!value || !value->is_object())
        return map;
    for (const auto &[key, item] : value->items())
        if (item.is_string())
            map.emplace_back(fromStd(key), fromStd(item.get_ref<const std::string &>()));
    return map;
}

bool isVersion(const QString &value)
{
    // One to four dot-separated runs of ASCII digits, and nothing after them: `$` would
    // also take a version followed by a line break.
    static const QRegularExpression pattern(QStringLiteral("^[0-9]+(\\.[0-9]+){0,3}\\z"));
    return pattern.match(value).hasMatch();
}

} // namespace

// The title must hold an English text, while its other languages are optional, and an unknown
// status refuses the issue rather than falling back to a default.
std::optional<KnownIssue> KnownIssue::fromJson(const OrderedJson &json, const QString &osName)
{
    if (!json.is_object())
        return std::nullopt;
    KnownIssue issue;
    const auto id = text(json, "id");
    const auto code = text(json, "code");
    const auto host = text(json, "host");
    const auto status = text(json, "status");
    const auto statusAt = integer(json, "statusAt");
    const auto registeredAt = integer(json, "registeredAt");
    const OrderedJson *title = member(json, "title");
    if (!id || !code || !host || !status || !statusAt || !registeredAt || !title || !text(*title, "en"))
        return std::nullopt;
    if (*status == QLatin1String("investigating"))
        issue.status = KnownIssueStatus::investigating;
    else if (*status == QLatin1String("fix_shipped"))
        issue.status = KnownIssueStatus::fixShipped;
    else if (*status == QLatin1String("fixed"))
        issue.status = KnownIssueStatus::fixed;
    else
        return std::nullopt;
    issue.id = *id;
    issue.code = *code;
    issue.host = *host;
    issue.statusAt = *statusAt;
    issue.registeredAt = *registeredAt;
    issue.title = textMap(title);
    // A detail may be absent or null, but one that is malformed or names an unknown key refuses
    // the whole issue instead of being dropped from it.
    if (const OrderedJson *detail = member(json, "detail"); detail && !detail->is_null()) {
        const auto key = text(*detail, "key");
        const auto value = text(*detail, "value");
        if (!key || !value || !failureDetailKeys().contains(*key))
            return std::nullopt;
        issue.detail = std::make_pair(*key, *value);
    }
    // More lenient than the detail: an unusable version only leaves fixedIn unset. The temporary
    // string lives until the call has returned, so its c_str() stays valid for the lookup.
    if (const OrderedJson *fixedIn = member(json, "fixedIn")) {
        const auto version = text(*fixedIn, toStd(osName).c_str());
        if (version && isVersion(*version))
            issue.fixedIn = *version;
    }
    const OrderedJson *banner = member(json, "banner");
    // Only a real false switches the banner off; a missing member, 0 or the text "false" leaves it
    // on.
    issue.banner = !(banner && banner->is_boolean() && !banner->get<bool>());
    if (issue.status != KnownIssueStatus::investigating)
        issue.releasedOn = integer(json, "releasedOn");
    return issue;
}

std::vector<KnownIssue> parseKnownIssues(const OrderedJson &list, const QString &osName)
{
    std::vector<KnownIssue> issues;
    if (!list.is_array())
        return issues;
    for (const auto &item : list) {
        // Counts the issues kept, not the entries read: of 60 entries with just the first 15 bad,
        // entries 16 to 55 are returned.
        if (issues.size() >= size_t(kMaxKnownIssues))
            break;
        if (auto issue = KnownIssue::fromJson(item, osName))
            issues.push_back(std::move(*issue));
    }
    return issues;
}

std::optional<MessageFeed> MessageFeed::fromJson(const OrderedJson &json, const QString &osName)
{
    const OrderedJson *ok = member(json, "ok");
    const auto revision = integer(json, "revision");
    const OrderedJson *issues = member(json, "issues");
    if (!ok || !ok->is_boolean() || !ok->get<bool>() || !revision || !issues || !issues->is_array())
        return std::nullopt;
    MessageFeed feed;
    feed.revision = *revision;
    // Frames and limits may be missing without costing the feed, and an empty issue list is valid.
    feed.frames = textMap(member(json, "frames"));
    if (const OrderedJson *frequency = member(json, "frequency"))
        feed.frequency = MessageFrequency::fromJson(*frequency);
    feed.issues = parseKnownIssues(*issues, osName);
    return feed;
}

std::optional<AccountMessage> AccountMessage::fromJson(const OrderedJson &json)
{
    const auto id = text(json, "id");
    const auto kind = text(json, "kind");
    const auto createdAt = integer(json, "createdAt");
    if (!id || !kind || !createdAt)
        return std::nullopt;
    AccountMessage message;
    message.id = *id;
    message.kind = *kind;
    message.createdAt = *createdAt;
    const OrderedJson *payload = member(json, "payload");
    // Substituting an empty object lets readers parse the text as an object without testing for a
    // missing payload.
    message.payload = toJsonBytes(payload && payload->is_object() ? *payload : OrderedJson::object());
    const OrderedJson *read = member(json, "read");
    message.read = read && read->is_boolean() && read->get<bool>();
    return message;
}

} // namespace vx
