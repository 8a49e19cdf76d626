/*
 * Holds the rules of the remembered state: how it is read from and written to JSON, how old
 * entries leave it, and how a failure or success is added. A change builds a new state instead of
 * altering the shared one, and the two record functions hand back the pointer they were given when
 * they refuse the input, which tells the caller that nothing changed. Reading is tolerant entry by
 * entry, but a wrong version yields the empty state. Domains are mapped to site keys through an
 * embedded table.
 */
#include "src/messages/message_state.h"

#include "base/json_object.h"

#include <QVariant>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <string_view>

namespace vx {

namespace messagesdata {
extern const std::string_view issue_domains_json;
}

namespace {

std::optional<int64_t> integerOf(const OrderedJson &value)
{
    // nlohmann reports unsigned numbers as integers as well, so the range test has to come first;
    // 9223372036854775808 gives nothing instead of a negative number.
    if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        if (v > uint64_t(std::numeric_limits<int64_t>::max()))
            return std::nullopt;
        return int64_t(v);
    }
    if (value.is_number_integer())
        return value.get<int64_t>();
    return std::nullopt;
}

std::optional<int64_t> integerMember(const OrderedJson &object, const char *key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    return it == object.end() ? std::nullopt : integerOf(*it);
}

std::optional<QString> textMember(const OrderedJson &object, const char *key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return fromStd(it->get_ref<const std::string &>());
}

const OrderedJson *member(const OrderedJson &object, const char *key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A missing or malformed map reads as empty, and an entry that is not an integer is dropped
// without costing its neighbours.
OrderedMap<int64_t> integerMap(const OrderedJson *value)
{
    OrderedMap<int64_t> map;
    if (!value || !value->is_object())
        return map;
    for (const auto &[key, item] : value->items())
        if (const auto number = integerOf(item))
            map.emplace_back(fromStd(key), *number);
    return map;
}

OrderedJson integerMapJson(const OrderedMap<int64_t> &map)
{
    OrderedMembers members;
    members.reserve(map.size());
    for (const auto &[key, value] : map)
        members.emplace_back(toStd(key), value);
    return orderedObject(std::move(members));
}

OrderedMap<int64_t> prunedMap(const OrderedMap<int64_t> &map, int64_t cutOff)
{
    OrderedMap<int64_t> kept;
    for (const auto &entry : map)
        if (entry.second >= cutOff)
            kept.push_back(entry);
    return kept;
}

// The first property of that name decides: when it is not text, `found` is false even if a later
// one of the same name is text. `found` must not be null.
QString variantText(const MetricProps &props, const QString &key, bool *found)
{
    for (const auto &[name, value] : props) {
        if (name == key) {
            *found = value.typeId() == QMetaType::QString;
            return *found ? value.toString() : QString();
        }
    }
    *found = false;
    return {};
}

struct SiteDomains {
    QString key;
    QStringList domains;
};

// Parsed on the first call and kept for the life of the process; C++ guards that initialisation
// against several threads. A domain that is not a string throws out of the call, and the next call
// tries again.
const std::vector<SiteDomains> &siteDomainTable()
{
    static const std::vector<SiteDomains> table = [] {
        std::vector<SiteDomains> sites;
        const OrderedJson data = parseOrderedJson(QByteArrayView(messagesdata::issue_domains_json.data(),
                                                                 qsizetype(messagesdata::issue_domains_json.size())));
        for (const auto &[key, list] : data.items()) {
            SiteDomains site{fromStd(key), {}};
            for (const auto &domain : list)
                site.domains << fromStd(domain.get<std::string>());
            sites.push_back(std::move(site));
        }
        return sites;
    }();
    return table;
}

} // namespace

// The feed parser checks a known issue's detail key against this list too, so a new key widens
// both what is remembered and what issues may name.
const QStringList &failureDetailKeys()
{
    static const QStringList keys{QStringLiteral("prepReason"), QStringLiteral("captureCode"),
                                  QStringLiteral("sourceCheck"), QStringLiteral("sourceStage"),
                                  QStringLiteral("webFormat"), QStringLiteral("subReason")};
    return keys;
}

// Limits a detail to a short code of 1 to 40 characters: "no_audio" passes, "No audio" does not.
// Comparing with ASCII ranges keeps out letters and digits of other scripts, which Qt's own
// character tests would let in.
bool isDetailValue(const QString &value)
{
    if (value.isEmpty() || value.size() > 40)
        return false;
    return std::all_of(value.begin(), value.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_';
    });
}

OrderedMap<QString> failureDetail(const MetricProps &props)
{
    OrderedMap<QString> detail;
    // Walking the key list rather than the properties drops unknown keys and gives equal details
    // the same order, whatever order the event had.
    for (const QString &key : failureDetailKeys()) {
        bool found = false;
        const QString value = variantText(props, key, &found);
        if (found && isDetailValue(value))
            detail.emplace_back(key, value);
    }
    return detail;
}

OrderedMap<QString> failureDetail(const OrderedJson &object)
{
    OrderedMap<QString> detail;
    for (const QString &key : failureDetailKeys()) {
        const auto value = textMember(object, toStd(key).c_str());
        if (value && isDetailValue(*value))
            detail.emplace_back(key, *value);
    }
    return detail;
}

std::optional<FailureRecord> FailureRecord::fromJson(const OrderedJson &json)
{
    auto code = textMember(json, "code");
    auto host = textMember(json, "host");
    const auto at = integerMember(json, "at");
    auto mediaRef = textMember(json, "mediaRef");
    if (!code || !host || !at || !mediaRef)
        return std::nullopt;
    FailureRecord record;
    record.code = std::move(*code);
    record.host = std::move(*host);
    record.at = *at;
    record.mediaRef = std::move(*mediaRef);
    record.clientVer = textMember(json, "clientVer");
    record.windowStart = integerMember(json, "windowStart");
    if (const OrderedJson *detail = member(json, "detail"); detail && detail->is_object())
        record.detail = failureDetail(*detail);
    return record;
}

OrderedJson FailureRecord::toJson() const
{
    OrderedJson json = OrderedJson::object();
    json["code"] = toStd(code);
    json["host"] = toStd(host);
    json["at"] = at;
    json["mediaRef"] = toStd(mediaRef);
    // Unset optionals are left out rather than written as null, and fromJson() reads their absence
    // back as unset.
    if (clientVer)
        json["clientVer"] = toStd(*clientVer);
    if (windowStart)
        json["windowStart"] = *windowStart;
    if (!detail.empty()) {
        OrderedMembers members;
        members.reserve(detail.size());
        for (const auto &[key, value] : detail)
            members.emplace_back(toStd(key), toStd(value));
        json["detail"] = orderedObject(std::move(members));
    }
    return json;
}

MessageFrequency MessageFrequency::fromJson(const OrderedJson &json)
{
    MessageFrequency frequency;
    if (!json.is_object())
        return frequency;
    // A value outside its range is ignored, not clamped: refreshSeconds 10 keeps the default
    // instead of becoming 30. Limits are judged one by one, so a bad number does not undo the
    // others.
    const auto take = [&](const char *key, int64_t low, int64_t high, int64_t &field) {
        const auto value = integerMember(json, key);
        if (value && *value >= low && *value <= high)
            field = *value;
    };
    take("progressPerDay", 0, 3, frequency.progressPerDay);
    take("progressPer7Days", 0, 7, frequency.progressPer7Days);
    take("bannerDays", 1, 14, frequency.bannerDays);
    take("listDays", 7, 90, frequency.listDays);
    take("recordDays", 1, 90, frequency.recordDays);
    take("backfillDays", 0, 14, frequency.backfillDays);
    take("fixRounds", 1, 3, frequency.fixRounds);
    take("refreshSeconds", 30, 86400, frequency.refreshSeconds);
    take("pushAskCooldownDays", 7, 90, frequency.pushAskCooldownDays);
    take("pushAskMax", 0, 5, frequency.pushAskMax);
    return frequency;
}

MessageStatePtr MessageState::empty()
{
    return std::make_shared<const MessageState>();
}

MessageStatePtr MessageState::fromJson(const OrderedJson &json, int64_t nowMs)
{
    // No other member is read from a different version, as its fields may mean something else.
    // MessageCenter::load() makes a matching test to have such a file moved aside before the next
    // save.
    if (!json.is_object() || integerMember(json, "v") != std::optional<int64_t>(kMessagesFileVersion))
        return empty();
    MessageState state;
    if (const OrderedJson *failures = member(json, "failures"); failures && failures->is_array())
        for (const auto &item : *failures)
            if (auto record = FailureRecord::fromJson(item))
                state.failures.push_back(std::move(*record));
    state.successes = integerMap(member(json, "successes"));
    state.windows = integerMap(member(json, "windows"));
    state.read = integerMap(member(json, "read"));
    state.dismissed = integerMap(member(json, "dismissed"));
    state.seen = integerMap(member(json, "seen"));
    if (const OrderedJson *issues = member(json, "issues"); issues && issues->is_object()) {
        for (const auto &[key, item] : issues->items()) {
            if (!item.is_object())
                continue;
            IssueMemory memory;
            memory.bannerRounds = integerMember(item, "bannerRounds").value_or(0);
            if (const OrderedJson *rounds = member(item, "rounds"); rounds && rounds->is_array())
                for (const auto &round : *rounds)
                    if (round.is_string())
                        memory.rounds << fromStd(round.get_ref<const std::string &>());
            state.issues.emplace_back(fromStd(key), std::move(memory));
        }
    }
    if (const OrderedJson *banners = member(json, "banners"); banners && banners->is_array()) {
        for (const auto &item : *banners) {
            const auto key = textMember(item, "key");
            const auto kind = textMember(item, "kind");
            const auto at = integerMember(item, "at");
            if (key && kind && at)
                state.banners.push_back({*key, *kind, *at});
        }
    }
    return state.pruned(nowMs);
}

OrderedJson MessageState::toJson() const
{
    OrderedJson json = OrderedJson::object();
    // Member names and shapes must match fromJson(). A change that existing readers cannot follow
    // needs a new version number, which makes them treat the file as foreign.
    json["v"] = kMessagesFileVersion;
    OrderedJson failureList = OrderedJson::array();
    for (const FailureRecord &record : failures)
        failureList.push_back(record.toJson());
    json["failures"] = std::move(failureList);
    json["successes"] = integerMapJson(successes);
    json["windows"] = integerMapJson(windows);
    OrderedMembers issueMembers;
    issueMembers.reserve(issues.size());
    for (const auto &[key, memory] : issues) {
        OrderedJson rounds = OrderedJson::array();
        for (const QString &round : memory.rounds)
            rounds.push_back(toStd(round));
        OrderedJson item = OrderedJson::object();
        item["bannerRounds"] = memory.bannerRounds;
        item["rounds"] = std::move(rounds);
        issueMembers.emplace_back(toStd(key), std::move(item));
    }
    json["issues"] = orderedObject(std::move(issueMembers));
    json["read"] = integerMapJson(read);
    json["dismissed"] = integerMapJson(dismissed);
    json["seen"] = integerMapJson(seen);
    OrderedJson bannerList = OrderedJson::array();
    for (const BannerShown &banner : banners) {
        OrderedJson item = OrderedJson::object();
        item["key"] = toStd(banner.key);
        item["kind"] = toStd(banner.kind);
        item["at"] = banner.at;
        bannerList.push_back(std::move(item));
    }
    json["banners"] = std::move(bannerList);
    return json;
}

MessageStatePtr MessageState::pruned(int64_t nowMs) const
{
    // Failures, successes and windows age out; read, dismissed and seen marks, issues and banners
    // are kept. An entry exactly at the cut-off stays.
    const int64_t cutOff = nowMs - kMessageStateKeepMs;
    auto next = std::make_shared<MessageState>(*this);
    next->failures.clear();
    for (const FailureRecord &record : failures)
        if (record.at >= cutOff)
            next->failures.push_back(record);
    next->successes = prunedMap(successes, cutOff);
    next->windows = prunedMap(windows, cutOff);
    return next;
}

// An unset change keeps the old value, while one holding an empty list clears it. The result is a
// new pointer even when no change is given, so where pointers are compared this should be called
// only for a real change.
MessageStatePtr copyState(const MessageState &state, MessageStateChanges changes)
{
    auto next = std::make_shared<MessageState>(state);
    if (changes.failures)
        next->failures = std::move(*changes.failures);
    if (changes.successes)
        next->successes = std::move(*changes.successes);
    if (changes.windows)
        next->windows = std::move(*changes.windows);
    if (changes.issues)
        next->issues = std::move(*changes.issues);
    if (changes.read)
        next->read = std::move(*changes.read);
    if (changes.dismissed)
        next->dismissed = std::move(*changes.dismissed);
    if (changes.seen)
        next->seen = std::move(*changes.seen);
    if (changes.banners)
        next->banners = std::move(*changes.banners);
    return next;
}

bool isIgnoredFailureCode(const QString &code)
{
    // Codes are compared exactly and with case: "http_401" is ignored, "http_403" is remembered.
    static const QStringList ignored{
        QStringLiteral("live_stream_unsupported"),       QStringLiteral("live_replay_processing"),
        QStringLiteral("caption_video_unavailable"),     QStringLiteral("source_restricted"),
        QStringLiteral("extension_upgrade_required"),    QStringLiteral("unauthorized"),
        QStringLiteral("http_401"),                      QStringLiteral("translation_source_target_same"),
        QStringLiteral("extension_context_invalidated"), QStringLiteral("webcodecs_unsupported")};
    return ignored.contains(code);
}

MessageStatePtr recordFailure(const MessageStatePtr &state, FailureRecord record, const MessageFrequency &frequency,
                              int64_t nowMs)
{
    // Returning the same pointer lets MessageCenter::_apply() skip the save. An empty media
    // reference means the failure cannot be tied to a media or an attempt.
    if (isIgnoredFailureCode(record.code) || record.mediaRef.isEmpty())
        return state;
    const int64_t keepMs = frequency.recordDays * kMessageDayMs;
    std::vector<FailureRecord> kept;
    // A record exactly recordDays old goes, while one a millisecond younger stays.
    for (const FailureRecord &old : state->failures)
        if (nowMs - old.at < keepMs)
            kept.push_back(old);
    // Leaves one place free for the new record. New ones are appended, so the front holds the
    // earliest: with a limit of 3 and 5 kept, three are erased and the push below makes 3 again.
    if (kept.size() >= size_t(kMaxRememberedFailures))
        kept.erase(kept.begin(), kept.end() - (kMaxRememberedFailures - 1));
    // Overrides the time the caller put in the record, so that the stored time and the ageing
    // above rest on the same clock reading.
    record.at = nowMs;
    kept.push_back(std::move(record));
    return copyState(*state, {.failures = std::move(kept)});
}

MessageStatePtr recordSuccess(const MessageStatePtr &state, const MessageFrequency &frequency, const QString &host,
                              const QString &mediaRef, int64_t nowMs)
{
    if (mediaRef.isEmpty() || host.isEmpty())
        return state;
    const QString key = QStringLiteral("app|") + host + QLatin1Char('|') + mediaRef;
    const int64_t oldest = nowMs - frequency.recordDays * kMessageDayMs;
    OrderedMap<int64_t> kept;
    // Leaving out the old entry of this key moves a repeated success to the end with its new time.
    // There is then one entry per site and media, such as "app|web|m1", and trimming from the
    // front drops the least recent.
    for (const auto &entry : state->successes)
        if (entry.first != key && entry.second >= oldest)
            kept.push_back(entry);
    kept.emplace_back(key, nowMs);
    // Trimmed after the append, so the new entry counts towards the limit and, being last, stays.
    if (kept.size() > size_t(kMaxRememberedSuccesses))
        kept.erase(kept.begin(), kept.end() - kMaxRememberedSuccesses);
    return copyState(*state, {.successes = std::move(kept)});
}

QString issueHostForDomain(const std::optional<QString> &domain)
{
    QString bare = domain.value_or(QString()).toLower();
    // Outer dots are trimmed so that "Site.test." and ".site.test" both compare as "site.test".
    qsizetype start = 0;
    qsizetype end = bare.size();
    while (start < end && bare.at(start) == QLatin1Char('.'))
        ++start;
    while (end > start && bare.at(end - 1) == QLatin1Char('.'))
        --end;
    bare = bare.mid(start, end - start);
    // The added dot makes a suffix match begin at a label: "m.site.test" belongs to "site.test",
    // "mysite.test" does not. The first match in table order wins, and listed domains are compared
    // as written, so they must be lower case without outer dots.
    for (const SiteDomains &site : siteDomainTable())
        for (const QString &listed : site.domains)
            if (bare == listed || bare.endsWith(QLatin1Char('.') + listed))
                return site.key;
    return QStringLiteral("web");
}

QString hostOfSource(const std::optional<QString> &source, const std::optional<QString> &siteHost)
{
    // A local source wins over any site host. Other sources make no difference, and an unset one
    // compares unequal, so both go on to the domain lookup.
    if (source == QStringLiteral("local"))
        return QStringLiteral("local");
    return issueHostForDomain(siteHost);
}

} // namespace vx
