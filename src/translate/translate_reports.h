// What a live translation session reports about one translation start and about the failures
// of its windows: the narrow interfaces the session calls, and recording implementations that
// tests (and tools) read back. The analytics pipeline plugs its own implementations in here.
// Thread contract: UI thread only; implementations never throw back into the session.
#pragma once

#include "base/error_type_name.h"
#include "base/metrics.h"

#include <QList>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vx {

struct ExtractDiagnostic;

// Step name → accumulated milliseconds ("lookup", "extract", "encode", "submit", "wait").
using StepTimes = QList<std::pair<QString, int64_t>>;

// Extra facts for the attempt's abandon report: the state of the window the session was on.
// `owner` tells whose operation it is, so a session replaces only its own one.
struct AbandonFacts {
    const void *owner = nullptr;
    std::function<std::optional<MetricProps>()> state;
};

// The telemetry of one translation start, as far as a live session touches it.
class TranslateAttemptReports {
public:
    virtual ~TranslateAttemptReports() = default;

    // The attempt id ("attempt" of failure scenes).
    virtual QString id() const = 0;
    // A seek landed in `window`; the attempt remembers the last 8 jump windows.
    virtual void playheadJumped(int64_t window) = 0;
    // A window of the attempt reached the waiting phase.
    virtual void submitted() = 0;
    // The service created a new job for `window`; counted as seek-charged when the window or the
    // one before it is among the recent jump windows.
    virtual void windowCreated(int64_t window) = 0;
    // A window failed on the service side; reported once per window index.
    virtual void windowFailed(int64_t window, const QString &code) = 0;
    // A client-side failure of a window (extraction, unexpected error).
    virtual void clientFailed(int64_t window, const std::optional<QString> &code, const ExtractDiagnostic *diagnostic,
                              std::exception_ptr error)
        = 0;
    virtual void firstWindowTiming(const StepTimes &steps, int64_t windowMs) = 0;
    virtual void firstResult(int64_t aheadMs) = 0;
    virtual void audioWindowTiming(const StepTimes &steps, std::optional<int64_t> uploadBytes,
                                   double prefetchLeadSeconds)
        = 0;

    virtual void setAbandonFacts(AbandonFacts facts) = 0;
    virtual const AbandonFacts &abandonFacts() const = 0;
};

// Operations of failure scenes the session opens.
namespace scene_op {
inline constexpr char kTranslationWindow[] = "translation_window";
inline constexpr char kAudioExtract[] = "audio_extract";
} // namespace scene_op

// Causes the session records.
namespace scene_cause {
inline constexpr char kTerminalExtract[] = "terminal_extract";
inline constexpr char kTerminalRequest[] = "terminal_request";
inline constexpr char kTerminalJob[] = "terminal_job";
inline constexpr char kTerminalUnexpected[] = "terminal_unexpected";
} // namespace scene_cause

// One operation's failure context; opaque to the session.
struct FailureScene {
    FailureScene() = default;
    FailureScene(const FailureScene &) = default;
    FailureScene &operator=(const FailureScene &) = default;
    // Reporters may hang their own context on a scene they begin.
    virtual ~FailureScene() = default;

    QString operation;
    QString attempt;
    std::optional<int64_t> windowStart; // seconds; none for a scene outside any window
    bool recorded = false; // a scene keeps its first failure only
};

struct SceneRecord {
    std::optional<QString> extractStage;
    QString failureCode = QStringLiteral("unknown");
    std::optional<QString> safeCauseCode;
    std::optional<QString> safeCauseMissing;
    QString stack;
};

class FailureSceneReports {
public:
    virtual ~FailureSceneReports() = default;
    virtual std::shared_ptr<FailureScene> begin(const QString &operation, const QString &attempt,
                                                std::optional<int64_t> windowStart)
        = 0;
    // Keeps the first failure of a scene when the cause fits its operation; never fails.
    virtual void record(const std::shared_ptr<FailureScene> &scene, std::exception_ptr error, const QString &cause,
                        const SceneRecord &details)
        = 0;
};

// Keeps everything it is told, for tests and the developer harness.
class RecordingTranslateAttempt final : public TranslateAttemptReports {
public:
    struct ClientFailure {
        int64_t window = 0;
        QString code; // as given, else "window_failed"
        std::optional<QString> diagnosticReason;
        std::optional<QString> diagnosticStage;
        QString errorType;
    };
    struct AudioTiming {
        StepTimes steps;
        std::optional<int64_t> uploadBytes;
        double prefetchLeadSeconds = 0;
    };

    explicit RecordingTranslateAttempt(QString id = QStringLiteral("0123456789abcdef")) : _id(std::move(id)) {}

    QString id() const override { return _id; }
    void playheadJumped(int64_t window) override;
    void submitted() override { ++submittedCount; }
    void windowCreated(int64_t window) override;
    void windowFailed(int64_t window, const QString &code) override;
    void clientFailed(int64_t window, const std::optional<QString> &code, const ExtractDiagnostic *diagnostic,
                      std::exception_ptr error) override;
    void firstWindowTiming(const StepTimes &steps, int64_t windowMs) override;
    void firstResult(int64_t aheadMs) override;
    void audioWindowTiming(const StepTimes &steps, std::optional<int64_t> uploadBytes,
                           double prefetchLeadSeconds) override;
    void setAbandonFacts(AbandonFacts facts) override { _facts = std::move(facts); }
    const AbandonFacts &abandonFacts() const override { return _facts; }

    // What an abandon now would report as window state.
    std::optional<MetricProps> abandonState() const { return _facts.state ? _facts.state() : std::nullopt; }

    std::deque<int64_t> recentJumps; // the last 8
    int64_t seekCharged = 0;
    int64_t submittedCount = 0;
    std::vector<int64_t> createdWindows;
    std::map<int64_t, QString> failedWindows; // first code per window
    std::vector<ClientFailure> clientFailures;
    std::optional<std::pair<StepTimes, int64_t>> firstWindow;
    std::optional<int64_t> firstResultAheadMs;
    std::vector<AudioTiming> audioTimings;

private:
    QString _id;
    AbandonFacts _facts;
};

class RecordingFailureScenes final : public FailureSceneReports {
public:
    struct Entry {
        FailureScene scene;
        QString cause;
        SceneRecord details;
        QString errorText;
    };

    std::shared_ptr<FailureScene> begin(const QString &operation, const QString &attempt,
                                        std::optional<int64_t> windowStart) override;
    void record(const std::shared_ptr<FailureScene> &scene, std::exception_ptr error, const QString &cause,
                const SceneRecord &details) override;

    std::vector<Entry> records;
    int64_t begun = 0;
};

QString errorText(const std::exception_ptr &error);

} // namespace vx
