// Product analytics: events checked against the allow-list, handed to the services that react
// to them, echoed into the diagnostics log, and posted in batches to the service's event
// endpoint. Nothing waits for an event to be sent, and no failure reaches the caller.
// Thread contract: UI thread only; batches are posted on its event loop and timed on the Clock.
#pragma once

#include "base/clock.h"
#include "base/http_client.h"
#include "base/metrics.h"
#include "src/telemetry/event_sink.h"
#include "src/telemetry/service_endpoints.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace vx {

struct AnalyticsConfig {
    ServiceEndpoint endpoint{};
    // Where every accepted event is echoed ("analytics"); the composition root passes Metrics::mark.
    std::function<void(const QString &name, const MetricProps &props)> breadcrumbSink{};
};

// One "app_control" report.
struct ControlReport {
    QString action{};
    std::shared_ptr<AnalyticsAttempt> attempt{};
    std::optional<QString> option{};
    QVariant level{}; // invalid: not given
    std::optional<QString> choice{};
    std::optional<QString> source{};
};

// Why a post failed, as reported in "app_telemetry_send".
namespace send_cause {
inline constexpr char kTimeout[] = "timeout";
inline constexpr char kNetwork[] = "network";
inline constexpr char kHttp413[] = "http_413";
inline constexpr char kHttp429[] = "http_429";
inline constexpr char kHttp4xx[] = "http_4xx";
inline constexpr char kHttp5xx[] = "http_5xx";
} // namespace send_cause

inline constexpr int kAnalyticsBatchSize = 20;
inline constexpr int64_t kAnalyticsBatchDelayMs = 15000;
// While sends fail for a cause worth retrying, the batch delay doubles up to this.
inline constexpr int64_t kAnalyticsBatchDelayMaxMs = 240000;
inline constexpr int kAnalyticsEventsPerRun = 200;
inline constexpr int64_t kAnalyticsPostTimeoutMs = endpoint::kEvents.timeoutMs;
inline constexpr int64_t kControlRepeatMs = 2000;
inline constexpr int kControlsPerRun = 80;

class Analytics final : public EventSink {
public:
    using EventHook = std::function<void(const QString &name, const MetricProps &props)>;
    // (window failure?, code, source, prepReason)
    using FailureFixesHook = std::function<void(bool window, const QString &code, const std::optional<QString> &source,
                                                const std::optional<QString> &prepReason)>;
    using ErrorHook = std::function<void(std::exception_ptr error, const QString &stack)>;

    // `http` defaults to a platform client over the application-wide proxy settings.
    explicit Analytics(AnalyticsConfig config, Clock &clock = systemClock(), std::shared_ptr<HttpClient> http = {});
    ~Analytics() override;
    Analytics(const Analytics &) = delete;
    Analytics &operator=(const Analytics &) = delete;

    void setObserver(EventHook observer) { _observer = std::move(observer); }
    const EventHook &observer() const { return _observer; }
    void setMessageObserver(EventHook observer) { _messageObserver = std::move(observer); }
    void setAttemptStartedHook(std::function<void(std::shared_ptr<AnalyticsAttempt>)> hook)
    {
        _attemptStartedHook = std::move(hook);
    }
    void setFailureFixesHook(FailureFixesHook hook) { _failureFixesHook = std::move(hook); }
    void setErrorHook(ErrorHook hook) { _errorHook = std::move(hook); }

    // Records an event; never waits and never throws.
    void track(const QString &name, const MetricProps &properties = {}) override;
    // Sends the current batch now; completes when that sending has settled (at once when empty).
    QCoro::Task<void> flush();

    // The application went to the background: live attempts are abandoned, live reports report,
    // and the batch is flushed (the task completes with the flush).
    QCoro::Task<void> backgrounded();
    // Back in the foreground: the away time is added and a held batch is resent.
    void foregrounded();
    int64_t awayMs() const override;
    bool signedIn() const override;
    void sendNow() override;

    void control(const ControlReport &report);
    void loginResume(const QString &source, const QString &outcome, std::optional<int64_t> ms = std::nullopt);
    void subtitleExportFinished(const QString &format, const QString &mode, const QString &result, bool offset,
                                const QString &source);
    // The event hook of Metrics.
    void fromMetric(const QString &name, const MetricProps &properties);

    // The live sets the attempts and the viewing and playback reports register in.
    void attemptStarted(std::shared_ptr<AnalyticsAttempt> attempt) override;
    void attemptSettled(const AnalyticsAttempt *attempt) override;
    void reportStarted(LiveReportKind kind, std::shared_ptr<AnalyticsLiveReport> report) override;
    void reportEnded(const AnalyticsLiveReport *report) override;
    // The live viewing report of the attempt with this id, or null.
    std::shared_ptr<AnalyticsLiveReport> liveViewingOf(const QString &attemptId) const;

    // The source label of the video opened last ("local" at start).
    const QString &currentSource() const { return _currentSource; }
    void setCurrentSource(QString source) { _currentSource = std::move(source); }

    Clock &clock() const override { return _clock; }
    const AnalyticsConfig &config() const { return _config; }
    int eventsThisRun() const { return _eventsThisRun; }
    bool hasHeldBatch() const { return _held.has_value(); }
    // How long a batch waits before it is sent: longer while the service cannot be reached.
    int64_t batchDelayMs() const { return _batchDelayMs; }
    // Events given up since the last "dropped" report.
    int droppedCount() const { return _droppedCount; }

private:
    // One queued event: {"n", "p", "t"} on the wire.
    struct Record {
        QString name;
        MetricProps props;
        int64_t t; // wall-clock milliseconds since the epoch
    };
    struct Batch {
        std::vector<Record> events;
        std::optional<QString> token; // the session token the events were recorded under
    };

    std::optional<QString> currentToken() const;
    std::optional<Batch> detach();
    void startBatchTimer();
    QCoro::Task<void> runBatchTimer(uint64_t generation);
    QCoro::Task<void> send(Batch batch, std::optional<QString> firstCause = std::nullopt);
    HttpRequest requestFor(const Batch &batch) const;
    void resendHeld();
    void reportOutcome(const char *result, const QString &cause, int events);
    void guarded(const std::function<void()> &step) noexcept;

    AnalyticsConfig _config;
    Clock &_clock;
    std::shared_ptr<HttpClient> _http;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

    EventHook _observer;
    EventHook _messageObserver;
    std::function<void(std::shared_ptr<AnalyticsAttempt>)> _attemptStartedHook;
    FailureFixesHook _failureFixesHook;
    ErrorHook _errorHook;

    Batch _batch;
    bool _batchTimerRunning = false;
    uint64_t _batchTimerGeneration = 0;
    int64_t _batchDelayMs = kAnalyticsBatchDelayMs;
    int _eventsThisRun = 0;
    std::optional<Batch> _held;
    QString _heldCause;
    int _droppedCount = 0;
    std::optional<QString> _firstDropCause;
    int64_t _awayTotalMs = 0;
    std::optional<int64_t> _backgroundedAt;
    std::vector<std::shared_ptr<AnalyticsAttempt>> _liveAttempts;
    std::vector<std::shared_ptr<AnalyticsLiveReport>> _liveViewingReports;
    std::vector<std::shared_ptr<AnalyticsLiveReport>> _livePlaybackReports;
    int _controlsSent = 0;
    std::map<QString, int64_t> _lastControlAt;
    QString _currentSource = QStringLiteral("local");
};

} // namespace vx
