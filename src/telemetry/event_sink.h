// The analytics pipeline as the reports that feed it see it: where their events go, the clock
// they measure on, the time the application spent away, and the live sets that going to the
// background reaches. The reports (translation attempts, playback and viewing trackers, the open
// report) know only this; the pipeline implements it and knows none of them.
// Thread contract: UI thread only.
#pragma once

#include "base/clock.h"
#include "base/metrics.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace vx {

// A translation attempt as the pipeline sees it: its id and source for control events, and
// the abandon that going to the background triggers while it is live.
class AnalyticsAttempt {
public:
    virtual ~AnalyticsAttempt() = default;
    virtual QString id() const = 0;
    virtual std::optional<QString> source() const = 0;
    virtual void abandon(const QString &reason) = 0;
};

// A viewing or playback report that is still open: going to the background makes it report.
class AnalyticsLiveReport {
public:
    virtual ~AnalyticsLiveReport() = default;
    virtual void background() = 0;
    // The translation attempt the report belongs to; none for a playback report.
    virtual std::optional<QString> attemptId() const { return std::nullopt; }
};

enum class LiveReportKind { viewing, playback };

class EventSink {
public:
    virtual ~EventSink() = default;

    // Records an event; never waits and never throws.
    virtual void track(const QString &name, const MetricProps &properties = {}) = 0;
    // The clock every report measures on (its monotonic reading).
    virtual Clock &clock() const = 0;
    // Milliseconds the application has spent in the background this run, up to now.
    virtual int64_t awayMs() const = 0;
    virtual bool signedIn() const = 0;
    // Sends what is queued now rather than after the batch delay; does not wait.
    virtual void sendNow() = 0;

    // A new attempt: live (abandoned on going to the background) until it settles, and made
    // known to whoever listens for translation starts.
    virtual void attemptStarted(std::shared_ptr<AnalyticsAttempt> attempt) = 0;
    virtual void attemptSettled(const AnalyticsAttempt *attempt) = 0;
    // A report is held, and reports on going to the background, until it ends.
    virtual void reportStarted(LiveReportKind kind, std::shared_ptr<AnalyticsLiveReport> report) = 0;
    virtual void reportEnded(const AnalyticsLiveReport *report) = 0;
};

// 8 random bytes from the system's secure source, as 16 lower-case hex digits: the id of a
// translation attempt or of one playback.
QString newAttemptId();

} // namespace vx
