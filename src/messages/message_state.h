// The message center's persisted state ("vx-messages.json") and the memory of playback
// preparation failures and successes per source. Pure values and functions; any thread.
#pragma once

#include "base/json.h"
#include "base/metrics.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vx {

inline constexpr char kMessagesFileName[] = "vx-messages.json";
inline constexpr int kMessagesFileVersion = 1;
// Whatever the feed says, nothing older than this survives a read of the file.
inline constexpr int64_t kMessageStateKeepMs = 2'592'000'000; // 30 days
inline constexpr int kMaxRememberedFailures = 200;
inline constexpr int kMaxRememberedSuccesses = 200;
inline constexpr int kMaxTrackedAttempts = 50;
inline constexpr int64_t kMessageDayMs = 86'400'000;

// Maps that keep the order their keys were first added in; small, so a vector is enough.
template<typename V>
using OrderedMap = std::vector<std::pair<QString, V>>;

template<typename V>
const V *findIn(const OrderedMap<V> &map, const QString &key)
{
    for (const auto &entry : map)
        if (entry.first == key)
            return &entry.second;
    return nullptr;
}

// The six detail keys a failure may carry, in the order they are read and written.
const QStringList &failureDetailKeys();
// A detail value worth keeping: 1 to 40 of a-z, 0-9 and "_".
bool isDetailValue(const QString &value);

struct FailureRecord {
    QString code;
    QString host; // a site key
    int64_t at = 0;
    QString mediaRef;
    std::optional<QString> clientVer;
    std::optional<int64_t> windowStart;
    OrderedMap<QString> detail;

    static std::optional<FailureRecord> fromJson(const OrderedJson &json);
    OrderedJson toJson() const;
    bool operator==(const FailureRecord &) const = default;
};

struct IssueMemory {
    int64_t bannerRounds = 0;
    QStringList rounds;
    bool operator==(const IssueMemory &) const = default;
};

struct BannerShown {
    QString key;
    QString kind;
    int64_t at = 0;
    bool operator==(const BannerShown &) const = default;
};

// The server-tunable message limits; every field falls back to its default outside its range.
struct MessageFrequency {
    int64_t progressPerDay = 1;
    int64_t progressPer7Days = 2;
    int64_t bannerDays = 7;
    int64_t listDays = 30;
    int64_t recordDays = 30;
    int64_t backfillDays = 7;
    int64_t fixRounds = 2;
    int64_t refreshSeconds = 60;
    int64_t pushAskCooldownDays = 30;
    int64_t pushAskMax = 3;

    static MessageFrequency fromJson(const OrderedJson &json);
    bool operator==(const MessageFrequency &) const = default;
};

class MessageState;
// States are never changed in place: a change makes a new one, and "unchanged" is the same
// pointer, so the holder can tell without comparing.
using MessageStatePtr = std::shared_ptr<const MessageState>;

class MessageState {
public:
    std::vector<FailureRecord> failures;
    OrderedMap<int64_t> successes;
    OrderedMap<int64_t> windows;
    OrderedMap<IssueMemory> issues;
    OrderedMap<int64_t> read;
    OrderedMap<int64_t> dismissed;
    OrderedMap<int64_t> seen;
    std::vector<BannerShown> banners;

    static MessageStatePtr empty();
    // Member by member: a bad entry is skipped alone; another "v" gives the empty state. Pruned
    // at `nowMs`.
    static MessageStatePtr fromJson(const OrderedJson &json, int64_t nowMs);
    OrderedJson toJson() const;
    MessageStatePtr pruned(int64_t nowMs) const;

    bool operator==(const MessageState &) const = default;
};

// Copies `state` with some members replaced (the named-argument copy of the state).
struct MessageStateChanges {
    std::optional<std::vector<FailureRecord>> failures;
    std::optional<OrderedMap<int64_t>> successes;
    std::optional<OrderedMap<int64_t>> windows;
    std::optional<OrderedMap<IssueMemory>> issues;
    std::optional<OrderedMap<int64_t>> read;
    std::optional<OrderedMap<int64_t>> dismissed;
    std::optional<OrderedMap<int64_t>> seen;
    std::optional<std::vector<BannerShown>> banners;
};
MessageStatePtr copyState(const MessageState &state, MessageStateChanges changes);

// Failure codes that say nothing about this client's health and are never remembered.
bool isIgnoredFailureCode(const QString &code);

MessageStatePtr recordFailure(const MessageStatePtr &state, FailureRecord record, const MessageFrequency &frequency,
                              int64_t nowMs);
MessageStatePtr recordSuccess(const MessageStatePtr &state, const MessageFrequency &frequency, const QString &host,
                              const QString &mediaRef, int64_t nowMs);

// The detail keys of `props` whose values are texts worth keeping, in key order.
OrderedMap<QString> failureDetail(const MetricProps &props);
OrderedMap<QString> failureDetail(const OrderedJson &object);

// "youtube", "x", "bilibili" for the three known sites (sub-domains included), else "web".
QString issueHostForDomain(const std::optional<QString> &domain);
// "local" for local files, otherwise the site key of `siteHost`.
QString hostOfSource(const std::optional<QString> &source, const std::optional<QString> &siteHost);

} // namespace vx
