// The service's message feed (known issues, frames, message limits) and the account's own
// messages, parsed from their replies. Pure functions; any thread.
#pragma once

#include "base/json.h"
#include "src/messages/message_state.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace vx {

inline constexpr int kMaxKnownIssues = 40;

enum class KnownIssueStatus { investigating, fixShipped, fixed };

struct KnownIssue {
    QString id;
    QString code;
    QString host; // a site key
    KnownIssueStatus status = KnownIssueStatus::investigating;
    int64_t statusAt = 0;
    int64_t registeredAt = 0;
    OrderedMap<QString> title; // UI language → text; "en" always present
    std::optional<std::pair<QString, QString>> detail; // (detail key, value)
    std::optional<QString> fixedIn; // the version that fixes it on this OS
    bool banner = true;
    std::optional<int64_t> releasedOn;

    // Nothing when a required member is missing or malformed.
    static std::optional<KnownIssue> fromJson(const OrderedJson &json, const QString &osName);
    bool operator==(const KnownIssue &) const = default;
};

// The good issues of `list` in order, at most 40.
std::vector<KnownIssue> parseKnownIssues(const OrderedJson &list, const QString &osName);

struct MessageFeed {
    int64_t revision = 0;
    OrderedMap<QString> frames;
    MessageFrequency frequency;
    std::vector<KnownIssue> issues;

    // Nothing unless "ok" is true, "revision" an integer and "issues" a list.
    static std::optional<MessageFeed> fromJson(const OrderedJson &json, const QString &osName);
    bool operator==(const MessageFeed &) const = default;
};

struct AccountMessage {
    QString id;
    QString kind;
    int64_t createdAt = 0;
    QByteArray payload; // compact JSON text of the "payload" object; "{}" when it was not one
    bool read = false;

    static std::optional<AccountMessage> fromJson(const OrderedJson &json);
    bool operator==(const AccountMessage &) const = default;
};

} // namespace vx
