// What the analytics hooks feed into the message state: the recent translation attempts (which
// site and media each belongs to) and the turning of accepted events into remembered failures
// and successes. Pure apart from the map it is given; UI thread.
#pragma once

#include "src/messages/message_state.h"

#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace vx {

struct AttemptEntry {
    QString host;
    std::optional<QString> mediaRef;
};

// Attempt id → entry, in insertion order; an update keeps the attempt's place, and growing past
// 50 entries drops the oldest, so a long session does not grow it without end.
class AttemptMap {
public:
    const AttemptEntry *find(const QString &attempt) const;
    void set(const QString &attempt, AttemptEntry entry);
    int size() const { return int(_entries.size()); }
    const std::vector<std::pair<QString, AttemptEntry>> &entries() const { return _entries; }

private:
    std::vector<std::pair<QString, AttemptEntry>> _entries;
};

// What an event is judged against besides the map and the state.
struct ObserveContext {
    bool foreground = true;
    QString clientVersion;
    int64_t nowMs = 0;
    MessageFrequency frequency;
};

// A translation attempt started: its host is known now, its media maybe later.
void noteAttemptStarted(AttemptMap &attempts, const QString &attempt, const std::optional<QString> &source,
                        const std::optional<QString> &siteHost);

// Applies one accepted product event; the same pointer back when the state does not change.
MessageStatePtr observeEvent(AttemptMap &attempts, const MessageStatePtr &state, const QString &name,
                             const MetricProps &props, const ObserveContext &context);

} // namespace vx
