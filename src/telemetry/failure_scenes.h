// Failure scenes: one structured record of an operation that failed (which operation, at which
// stage, failure code and cause, attempt and window, build), kept in a persisted queue and
// delivered one by one to the service's event endpoint, with retries, expiry, eviction and an
// account of what was lost.
// Thread contract: UI thread only. `record` returns at once; persisting and delivery run on the
// event loop afterwards.
#pragma once

#include "base/clock.h"
#include "base/http_client.h"
#include "src/telemetry/service_endpoints.h"
#include "src/telemetry/telemetry_preferences.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <typeindex>
#include <vector>

namespace vx {

inline constexpr char kFailureScenesKey[] = "vx.app.failure-scenes.v1";
// The queue (up to 1 MiB) lives in a JSON file of its own rather than in the settings file,
// which every other preference write would then rewrite in full.
inline constexpr char kFailureScenesFileName[] = "vx-failure-scenes.json";

// kFailureScenesFileName in the application-support folder.
QString defaultFailureScenesFile();
inline constexpr char kFailureSceneEventName[] = "app_failure_scene";

namespace scene_operation {
inline constexpr char kPlayerBoot[] = "player_boot";
inline constexpr char kPlayerOpen[] = "player_open";
inline constexpr char kSubtitleFilePick[] = "subtitle_file_pick";
inline constexpr char kAudioExtract[] = "audio_extract";
inline constexpr char kTranslationWindow[] = "translation_window";
inline constexpr char kWholeVideo[] = "whole_video";
inline constexpr char kGlobalUnknown[] = "global_unknown";
} // namespace scene_operation

namespace scene_stage {
inline constexpr char kUnattributed[] = "unattributed";
inline constexpr char kFrameworkError[] = "framework_error";
inline constexpr char kAsyncError[] = "async_error";
inline constexpr char kTerminalExtract[] = "terminal_extract";
inline constexpr char kTerminalUnexpected[] = "terminal_unexpected";
} // namespace scene_stage

namespace loss_reason {
inline constexpr char kLimit[] = "limit";
inline constexpr char kExpired[] = "expired";
inline constexpr char kEvicted[] = "evicted";
inline constexpr char kSchemaRejected[] = "schema_rejected";
} // namespace loss_reason

inline constexpr int kMaxScenesPerRun = 20;
inline constexpr int kMaxGlobalScenesPerRun = 3;
inline constexpr int kMaxReportedErrors = 64;
inline constexpr int kMaxSceneEventBytes = 8192;
inline constexpr int kMaxSceneRows = 64;
inline constexpr int kMaxSceneRowBytes = 1048576;
inline constexpr int64_t kSceneMaxAgeMs = 86'400'000;
inline constexpr int64_t kSceneFlushDelayMs = 5000;
inline constexpr int64_t kSceneRequestTimeoutMs = 5000;
inline constexpr int kMaxSceneAnswerBytes = 4096;
inline constexpr int kMaxReportedLoss = 999;

// The stages an operation accepts; empty for an unknown operation.
const std::vector<QString> &sceneStagesOf(const QString &operation);
// Milliseconds before the next delivery attempt after `earlierTries` attempts: 5 s, 30 s,
// 60 s, then 300 s.
int64_t sceneRetryDelayMs(int64_t earlierTries);

// One operation instance, made when the operation starts. Immutable.
struct FailureSceneContext {
    QString operation;
    QString operationId; // random UUID, lower-case 8-4-4-4-12
    std::optional<QString> identity; // SHA-256 of the session token, hex; none when signed out
    QString appVersion;
    QString appBuild;
    QString platform;
    std::optional<QString> attempt;
    std::optional<int64_t> windowStart; // seconds

    bool isGlobal() const;
};

// Optional facts a caller adds to a scene.
struct SceneDetails {
    QString failureCode = QStringLiteral("unknown");
    std::optional<QString> safeCauseCode;
    std::optional<QString> safeCauseMissing;
    std::optional<QString> extractStage;
    QString stack;
};

struct FailureSceneConfig {
    ServiceEndpoint endpoint;
    QString appBuild;
    // (reason, unacknowledged losses capped at 999); the composition root records the metric
    // "failure_scene_loss" {"reason", "count"}.
    std::function<void(const QString &reason, int count)> lossSink;
};

// The hex SHA-256 of the token's UTF-8 bytes; none for no token or an empty one.
std::optional<QString> sessionIdentityOf(const std::optional<QString> &token);

class FailureSceneReporter {
public:
    using UnexpectedErrorSink = std::function<void(std::exception_ptr error, const QString &stack)>;

    // Restores the persisted queue; `http` defaults to a platform client.
    FailureSceneReporter(FailureSceneConfig config, TelemetryPreferences &preferences, Clock &clock = systemClock(),
                         std::shared_ptr<HttpClient> http = {});
    ~FailureSceneReporter();
    FailureSceneReporter(const FailureSceneReporter &) = delete;
    FailureSceneReporter &operator=(const FailureSceneReporter &) = delete;

    // A new context. Throws std::invalid_argument naming "operation" for an operation that is
    // not in the table: a programming error.
    FailureSceneContext begin(const QString &operation, std::optional<QString> attempt = std::nullopt,
                              std::optional<int64_t> windowStart = std::nullopt);
    // Offers one scene; returns at once and never throws.
    void record(const FailureSceneContext &context, std::exception_ptr error, const QString &stage,
                const SceneDetails &details = {});
    // A scene of a new "global_unknown" context.
    void reportGlobal(std::exception_ptr error, const QString &stage);
    // Delivers what is due; the reporter starts it itself.
    QCoro::Task<void> flush();

    // Set once; a later call while one is set is ignored.
    void setUnexpectedErrorSink(UnexpectedErrorSink sink);
    bool hasUnexpectedErrorSink() const { return bool(_unexpectedErrorSink); }

    // State, for tests and diagnostics.
    int rowCount() const { return int(_rows.size()); }
    std::vector<QByteArray> rowEvents() const;
    int64_t lossTotal() const { return _lossTotal; }
    int64_t lossAcknowledged() const { return _lossAcknowledged; }
    const QString &lossReason() const { return _lossReason; }
    bool flushTimerArmed() const { return _flushTimerArmed; }
    bool isFlushing() const { return _flushing; }
    // Completes when every write queued so far has finished.
    QCoro::Task<void> writesSettled();

private:
    struct Row {
        QByteArray event; // the scene event, compact UTF-8 JSON object
        QString eventId;
        QString appVersion;
        QString platform;
        std::optional<QString> identity;
        QString guard;
        int64_t createdAt = 0;
        int64_t tries = 0;
        int64_t nextAt = 0;
        std::optional<int64_t> coveredLossTotal;
        uint64_t serial = 0; // this run's handle on the row
    };
    struct WriteState;

    void restore();
    // Whether a scene may be queued (its stage fits, its error and operation are new, the run's
    // limits allow it); counts it when so.
    bool admit(const FailureSceneContext &context, const std::exception_ptr &error, const QString &stage);
    void recordLoss(const QString &reason);
    // Drops expired rows, then the oldest beyond the count and size bounds, each as a loss.
    void trimRows();
    // trimRows, then persist.
    void trim();
    // Queues a write of the record as it is now; the task completes with its success.
    QCoro::Task<bool> persist();
    QCoro::Task<void> recordThenFlush();
    void armFlushTimer();
    QCoro::Task<void> runFlushTimer(uint64_t generation);
    HttpRequest deliveryRequest(const Row &row, const std::optional<QString> &token) const;
    Row *rowBySerial(uint64_t serial);
    void removeRow(uint64_t serial);
    QByteArray encodeRecord() const;
    std::optional<QString> currentToken() const;
    bool isReported(const std::exception_ptr &error) const;
    void addReported(const std::exception_ptr &error);

    FailureSceneConfig _config;
    TelemetryPreferences &_preferences;
    Clock &_clock;
    std::shared_ptr<HttpClient> _http;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

    std::vector<Row> _rows;
    uint64_t _nextSerial = 1;
    std::set<QString> _usedOperationIds;
    std::deque<std::exception_ptr> _reportedErrors;
    std::set<std::type_index> _reportedGlobalTypes;
    int _sceneCount = 0;
    int _globalSceneCount = 0;
    bool _sceneLimitHit = false;
    bool _globalLimitHit = false;
    int64_t _lossTotal = 0;
    int64_t _lossAcknowledged = 0;
    QString _lossReason = QString::fromLatin1(loss_reason::kLimit);
    UnexpectedErrorSink _unexpectedErrorSink;
    bool _flushTimerArmed = false;
    uint64_t _flushTimerGeneration = 0;
    bool _flushing = false;
    std::shared_ptr<WriteState> _writes;
};

} // namespace vx
