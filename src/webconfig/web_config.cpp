/*
 * Builds the configuration address and cuts, merges and filters the JSON documents that
 * configuration consists of. Each function takes its input by const reference and returns a new
 * value, so the merge steps can be chained without changing an earlier document. The merging
 * functions return their input unchanged when its shape does not fit, and the filtering ones copy
 * just the members or entries that pass their checks. An empty object from webConfigEnvelope means
 * no usable configuration, and withWebBuiltins and withLateRuntime pass it through as such.
 */
#include "src/webconfig/web_config.h"

#include "src/webconfig/json_rules.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <array>
#include <string_view>

namespace vx {

namespace {

// Percent-decoding of one query component ("+" is a blank); nothing when an escape is broken
// or the bytes are not UTF-8.
std::optional<QString> decodeQueryComponent(const QByteArray &raw)
{
    QByteArray bytes;
    bytes.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '+') {
            bytes.append(' ');
        } else if (c == '%') {
            // Both hex digits must lie inside the input: "%4" fails here with i = 0 and size 2,
            // while "%41" goes on.
            if (i + 2 >= raw.size())
                return std::nullopt;
            const auto hex = [](char h) -> int {
                if (h >= '0' && h <= '9')
                    return h - '0';
                if (h >= 'a' && h <= 'f')
                    return h - 'a' + 10;
                if (h >= 'A' && h <= 'F')
                    return h - 'A' + 10;
                return -1;
            };
            const int hi = hex(raw[i + 1]);
            const int lo = hex(raw[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            // "%2F" gives 2 * 16 + 15 = 47, the byte of "/". Bytes are collected first and decoded
            // together below, since one UTF-8 character may span several escapes.
            bytes.append(char(hi * 16 + lo));
            i += 2;
        } else {
            bytes.append(c);
        }
    }
    // Stateless makes a sequence cut off at the end an error instead of being held back for a next
    // call. The result must be converted to QString before hasError is asked, because the
    // conversion is what runs the decoder.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Names that withLateRuntime moves into "runtime.app"; those of kLateSourceNames go into
// "runtime.source". A name added here is also removed from the main document's group.
constexpr std::array<std::string_view, 2> kLateGatewayNames{"gatewayBlockKiB", "refusalPauseMs"};
constexpr std::array<std::string_view, 2> kLateSourceNames{"fragmentCursor", "fragmentJumpMs"};

} // namespace

bool isSiteHost(const QString &host)
{
    // The pattern limits a label to 1 + 61 + 1 = 63 characters but not the whole host, so the
    // length is checked separately. The wildcard does not count as a label: "*.example.com"
    // passes, "*.com" does not.
    static const QRegularExpression re
        = anchoredRegex(R"(^(?:\*\.)?(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z][a-z0-9-]{0,62}$)");
    return host.size() <= kSiteHostMaxChars && fullMatch(re, host);
}

QUrl webConfigUri(const QUrl &src, const QString &schema)
{
    QUrl url = src;
    const QByteArray query = src.query(QUrl::FullyEncoded).toUtf8();
    QList<QByteArray> parts;
    // Splitting an empty query would give one empty part and so a stray "&" before the schema.
    if (!query.isEmpty()) {
        for (const QByteArray &part : query.split('&')) {
            const qsizetype eq = part.indexOf('=');
            const std::optional<QString> name = decodeQueryComponent(eq < 0 ? part : part.left(eq));
            // Names are compared decoded, so "%73chema=1" is dropped as well; a name that cannot
            // be decoded is kept as it is. With the default schema, "a=1&schema=2&b=3" becomes
            // "a=1&b=3&schema=16".
            if (name && *name == QLatin1String("schema"))
                continue;
            parts.append(part);
        }
    }
    parts.append("schema=" + QUrl::toPercentEncoding(schema));
    url.setQuery(QString::fromUtf8(parts.join('&')), QUrl::StrictMode);
    return url;
}

OrderedJson webConfigEnvelope(const OrderedJson &document)
{
    const OrderedJson *version = member(document, "configVersion");
    if (!version || !integerIn(*version, 1, 2147483647))
        return OrderedJson::object();
    OrderedJson result = OrderedJson::object();
    result["configVersion"] = *version;
    for (const char *name : {"webSites", "webGeneric", "webCaptions", "mediaTiming", "runtime"}) {
        if (const OrderedJson *value = member(document, name))
            result[name] = *value;
    }
    // The limit applies to the reduced result, so members that were not copied do not count
    // towards it.
    if (jsonByteSize(result) > kWebConfigMaxBytes)
        return OrderedJson::object();
    return result;
}

OrderedJson withWebBuiltins(const OrderedJson &configuration, const std::optional<OrderedJson> &builtins)
{
    if (!configuration.is_object() || configuration.empty())
        return configuration;
    OrderedJson generic = OrderedJson::object();
    if (const OrderedJson *old = objectMember(configuration, "webGeneric")) {
        for (auto it = old->begin(); it != old->end(); ++it) {
            if (it.key() != "builtins")
                generic[it.key()] = it.value();
        }
    }
    if (builtins && builtins->is_object())
        generic["builtins"] = *builtins;
    OrderedJson result = configuration;
    // A "webGeneric" that held nothing but "builtins" disappears entirely when no new built-ins
    // are given, instead of staying as an empty object.
    result.erase("webGeneric");
    if (!generic.empty())
        result["webGeneric"] = std::move(generic);
    return result;
}

OrderedJson withLateRuntime(const OrderedJson &configuration, const std::optional<OrderedJson> &identityFallbackMs,
                            const std::optional<OrderedJson> &lateGateway,
                            const std::optional<OrderedJson> &prepStallMs, const std::optional<OrderedJson> &lateSource)
{
    if (!configuration.is_object() || configuration.empty())
        return configuration;
    const OrderedJson *runtime = member(configuration, "runtime");
    if (runtime && !runtime->is_null() && !runtime->is_object())
        return configuration;

    // An undelivered value is stored as null rather than left out: the name must be present in the
    // late group for buildGroup to drop the old value.
    const auto valueOr = [](const std::optional<OrderedJson> &value) { return value ? *value : OrderedJson(); };
    OrderedJson lateApp = OrderedJson::object();
    lateApp["identityFallbackMs"] = valueOr(identityFallbackMs);
    lateApp["prepStallMs"] = valueOr(prepStallMs);
    for (std::string_view name : kLateGatewayNames) {
        const OrderedJson *value = lateGateway && lateGateway->is_object() ? member(*lateGateway, name) : nullptr;
        lateApp[std::string(name)] = value ? *value : OrderedJson();
    }
    OrderedJson lateSourceGroup = OrderedJson::object();
    for (std::string_view name : kLateSourceNames) {
        const OrderedJson *value = lateSource && lateSource->is_object() ? member(*lateSource, name) : nullptr;
        lateSourceGroup[std::string(name)] = value ? *value : OrderedJson();
    }

    const OrderedJson *oldApp = runtime ? member(*runtime, "app") : nullptr;
    const OrderedJson *oldSource = runtime ? member(*runtime, "source") : nullptr;
    if ((oldApp && !oldApp->is_object()) || (oldSource && !oldSource->is_object()))
        return configuration;

    std::vector<std::pair<std::string, OrderedJson>> kept;
    const auto buildGroup = [&](const char *group, const OrderedJson *old, const OrderedJson &late) {
        OrderedJson fresh = OrderedJson::object();
        if (old) {
            for (auto it = old->begin(); it != old->end(); ++it) {
                // Presence of the name decides here, a number decides in the loop below. From
                // {"prepStallMs": 500, "a": 1}, a late 800 gives {"a": 1, "prepStallMs": 800}, and
                // no late value gives {"a": 1}.
                if (!late.contains(it.key()))
                    fresh[it.key()] = it.value();
            }
        }
        for (auto it = late.begin(); it != late.end(); ++it) {
            if (it.value().is_number())
                fresh[it.key()] = it.value();
        }
        // A group the document already had is kept even if it is now empty; a new one is added
        // only when it has content.
        if (old || !fresh.empty())
            kept.emplace_back(group, std::move(fresh));
    };
    buildGroup("app", oldApp, lateApp);
    buildGroup("source", oldSource, lateSourceGroup);

    // Without this, a configuration that had no "runtime" would gain an empty one.
    if (!runtime && kept.empty())
        return configuration;
    OrderedJson merged = OrderedJson::object();
    if (runtime && runtime->is_object()) {
        for (auto it = runtime->begin(); it != runtime->end(); ++it) {
            if (it.key() != "app" && it.key() != "source")
                merged[it.key()] = it.value();
        }
    }
    for (auto &[name, group] : kept)
        merged[name] = std::move(group);
    OrderedJson result = configuration;
    result["runtime"] = std::move(merged);
    return result;
}

OrderedJson mseWorkerSitesOf(const OrderedJson &value)
{
    OrderedJson result = OrderedJson::object();
    if (!value.is_object())
        return result;
    for (const char *name : {"workerSites", "blobWorkerSites"}) {
        const OrderedJson *list = member(value, name);
        if (!list || !list->is_array() || list->size() > size_t(kWorkerSitesMax))
            continue;
        bool valid = true;
        for (const OrderedJson &entry : *list) {
            const std::optional<QString> text = textOf(entry);
            // One bad entry drops this list but not the other one. An empty list passes and is
            // copied, so it can later replace a filled one in withMseWorkerSites.
            valid = valid && text && !text->isEmpty() && text->size() <= kSiteHostMaxChars;
        }
        if (valid)
            result[name] = *list;
    }
    return result;
}

OrderedJson withMseWorkerSites(const OrderedJson &capture, const OrderedJson &workerSites)
{
    if (!workerSites.is_object() || workerSites.empty())
        return capture;
    if (!capture.is_null() && !capture.is_object())
        return capture;
    OrderedJson result = capture.is_object() ? capture : OrderedJson::object();
    // Lists in workerSites win over those of the same name in the capture; other members stay.
    for (auto it = workerSites.begin(); it != workerSites.end(); ++it)
        result[it.key()] = it.value();
    return result;
}

std::optional<OrderedJson> metadataTrackSitesOf(const OrderedJson &value)
{
    if (!value.is_array())
        return std::nullopt;
    OrderedJson sites = OrderedJson::array();
    QSet<QString> seen;
    for (const OrderedJson &entry : value) {
        // The limit counts accepted sites, so skipped entries do not use it up.
        if (int(sites.size()) >= kMetadataTrackSitesMax)
            break;
        if (!entry.is_object())
            continue;
        const OrderedJson *hostValue = member(entry, "host");
        const std::optional<QString> host = hostValue ? textOf(*hostValue) : std::nullopt;
        // The first entry of a host wins, even if a later duplicate sets "metadataTracks" to true.
        if (!host || !isSiteHost(*host) || seen.contains(*host))
            continue;
        seen.insert(*host);
        OrderedJson site = OrderedJson::object();
        site["host"] = *hostValue;
        const OrderedJson *tracks = member(entry, "metadataTracks");
        // Anything but true is left out while the site itself stays in the list.
        if (tracks && tracks->is_boolean() && tracks->get<bool>())
            site["metadataTracks"] = true;
        sites.push_back(std::move(site));
    }
    return sites;
}

} // namespace vx
