// What the player screen needs of the rest of the application, in narrow pieces: the stores it
// reads and writes, sign-in, the service client, the translation session factory and the reports
// it sends. The composition root fills it; tests fill it with fakes. A piece left empty takes
// the simplest correct default, stated next to it.
// Thread contract: UI thread only.
#pragma once

#include "base/change_notifier.h"
#include "base/metrics.h"
#include "protocol/adaptive_prefetch.h"
#include "protocol/runtime_policy.h"
#include "protocol/vx_api_client.h"
#include "src/store/situation_copy.h"
#include "src/telemetry/playback_tracker.h"
#include "src/telemetry/viewing_tracker.h"
#include "src/translate/translate_reports.h"
#include "src/translate/translation_session.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace vx {

class AnalyticsAttempt;
class AppSettings;
class AudioExtractor;
class DemoSample;
class DesktopWindowHost;
class FailureFixes;
class Library;
class NoticeHost;
class OfflineCaptions;
class PreferencesStore;
struct PlayerCaptionServices;
class WholeVideoRuns;
struct PendingFix;

enum class SignInOutcome { signedIn, cancelled, invalid, failed };

// Sign-in as the player screen sees it. changed() on every change of the session or of a
// sign-in under way; the session counter moves by one on each sign-in and sign-out.
class PlayerAuth : public ChangeNotifier {
    Q_OBJECT
public:
    virtual std::optional<QString> token() const = 0;
    bool signedIn() const
    {
        const auto current = token();
        return current && !current->isEmpty();
    }
    virtual bool signInInProgress() const { return false; }
    virtual ValueNotifier<int64_t> &sessionCounter() = 0;
    // Fetches the account again when a token exists; never fails.
    virtual void refreshAccount() {}
    // The sign-in flow through the browser, started to translate.
    virtual QCoro::Task<SignInOutcome> signInToTranslate() = 0;
};

// Signed out for good: what the screen sees while no sign-in exists in the application.
class SignedOutAuth final : public PlayerAuth {
public:
    std::optional<QString> token() const override { return std::nullopt; }
    ValueNotifier<int64_t> &sessionCounter() override { return _counter; }
    QCoro::Task<SignInOutcome> signInToTranslate() override;

private:
    ValueNotifier<int64_t> _counter{0};
};

using PlaybackSampler = std::function<std::optional<PlaybackSample>()>;
using ViewingSampler = std::function<std::optional<ViewingSample>()>;

// The screen's side of the playback report (the telemetry's tracker behind it).
class PlaybackReport {
public:
    virtual ~PlaybackReport() = default;
    virtual void markPosition(double) {}
    virtual void sample(const PlaybackSample &) {}
    virtual void end(const QString & /*reason*/, const PlaybackSample & /*last*/) {}
    virtual void translationStarted() {}
    virtual void seekIssued(double /*target*/, double /*from*/) {}
    // What a playback that played nothing reports of the player (a local file only).
    virtual void setStallFacts(std::function<MetricProps()> /*facts*/) {}
};

// The screen's side of the viewing report of one translation start.
class ViewingReport {
public:
    virtual ~ViewingReport() = default;
    virtual void sample(const ViewingSample &) {}
    virtual void endWith(const QString & /*reason*/, const std::optional<ViewingSample> & /*last*/) {}
    virtual void seekIssued(int64_t /*window*/, double /*target*/, double /*from*/) {}
    virtual void cueDrawn(const CuePtr & /*cue*/, bool /*captionsOn*/, int64_t /*window*/, double /*position*/) {}
};

// The report of one video open: sent once, with what it holds then.
class OpenReport {
public:
    virtual ~OpenReport() = default;
    virtual void send(const MetricProps & /*extra*/) {}
    virtual void beforeAttempt() {}
};

// The telemetry of one translation start.
struct PlayerAttempt {
    std::shared_ptr<TranslateAttemptReports> reports;
    std::function<void(const QString &reason)> abandon;
    // The analytics attempt the control events name; none without analytics.
    std::shared_ptr<AnalyticsAttempt> analytics;
    // A cue of the attempt was drawn over the picture (`translated`: shown in a translated mode).
    std::function<void(const CuePtr &cue, bool translated, int64_t window, const CueList &windowCues)> cueDrawn;
};

// Product telemetry of the screen. Every member is a no-op here: the playback, viewing, open and
// attempt reports belong to the telemetry issues, which subclass this.
class PlayerReports {
public:
    virtual ~PlayerReports() = default;
    virtual std::unique_ptr<OpenReport> videoOpen(const MetricProps &props);
    virtual std::unique_ptr<PlaybackReport> startPlayback(const QString &source, const std::optional<QString> &via,
                                                          PlaybackSampler sampler);
    virtual std::unique_ptr<ViewingReport> startViewing(const PlayerAttempt &attempt, ViewingSampler sampler);
    // A fresh attempt id; the session's reports are only recorded in memory.
    virtual PlayerAttempt startAttempt(const QString &source, bool autoStart, const std::optional<QString> &mediaId);
    virtual void loginResume(const QString & /*source*/, const QString & /*outcome*/, std::optional<int64_t> /*ms*/) {}
    virtual void control(const QString & /*action*/, const PlayerAttempt * /*attempt*/, const QString & /*source*/,
                         const std::optional<QString> & /*option*/ = std::nullopt)
    {}
    // A product event of the screen ("app_playback_failed"). It may come up to about 5 s after
    // the screen went: whoever sends it that late checks `lifetime` first, since the reports
    // themselves may have gone by then (the application's own at exit).
    virtual void track(const QString & /*name*/, const MetricProps & /*props*/) {}
    // Failure scenes of the screen ("player_boot", "player_open") and of its sessions.
    virtual std::shared_ptr<FailureSceneReports> failureScenes();
    // Expires when these reports go.
    std::weak_ptr<const void> lifetime() const { return _lifetime; }

private:
    std::shared_ptr<FailureSceneReports> _scenes;
    std::shared_ptr<const void> _lifetime = std::make_shared<char>();
};

// A periodic timer the screen runs its ticks on; tests hand in one they beat by hand.
class ScreenTimer {
public:
    virtual ~ScreenTimer() = default;
    virtual void start(std::chrono::milliseconds interval, std::function<void()> beat) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
};
std::unique_ptr<ScreenTimer> qtScreenTimer();

struct PlayerScreenServices {
    AppSettings *settings = nullptr;
    std::shared_ptr<PreferencesStore> preferences;
    Library *library = nullptr;
    Metrics *metrics = nullptr;
    std::shared_ptr<OfflineCaptions> offline;
    std::shared_ptr<AudioExtractor> extractor;
    PlayerAuth *auth = nullptr; // signed out for good when empty
    PlayerReports *reports = nullptr; // no reports when empty

    // The runtime policy over the release configuration's override; the compiled defaults when
    // empty.
    std::function<RuntimePolicy()> policy;
    // The authenticated service client (none: no client can be made now).
    std::function<std::optional<VxApiClient>()> api;
    // TranslationSession::create when empty.
    std::function<std::shared_ptr<TranslationSession>(TranslationSessionInputs)> createSession;
    // The content fingerprint of a local file (resolveMediaId with the metrics when empty).
    std::function<QCoro::Task<std::optional<QString>>(QString path)> resolveMediaId;
    // True until a translation started once or the user chose a target language (the settings'
    // record of a chosen language when empty).
    std::function<bool()> needsTargetLanguageChoice;
    // The target-language question; answers the chosen code, or none when dismissed (none at
    // once when empty).
    std::function<QCoro::Task<std::optional<QString>>(QStringList options)> askTargetLanguage;
    // A short notice over the screen (nothing when empty).
    std::function<void(const QString &text)> notify;
    // Where notices with one action appear (the resume notice); none shows without it.
    NoticeHost *notices = nullptr;
    // The client error reporter (the warning log when empty).
    std::function<void(std::exception_ptr error)> reportError;
    // Keeps the display awake while true (DisplayKeepAwake in the application); answers whether
    // the system took the request.
    std::function<bool(bool on)> keepDisplayAwake;
    // The registry of whole-video runs: a start stops the runs on its media route that prepare
    // other material (no runs when empty).
    WholeVideoRuns *wholeVideoRuns = nullptr;
    // Sessions meet the other sessions and preparations here (the composition root's).
    RouteGate *routeGate = nullptr;
    PlaybackAudioGate *audioGate = nullptr;
    Clock *clock = nullptr;
    std::function<std::unique_ptr<ScreenTimer>()> makeTimer; // qtScreenTimer when empty
    // The window whose full-screen state and title the screen sets (the application's desktop
    // window when empty).
    DesktopWindowHost *window = nullptr;
    // Known-issue fixes and the notice that offers the update for one; the screen listens only
    // when both are there (no listening when either is empty).
    FailureFixes *failureFixes = nullptr;
    std::function<void(const PendingFix &fix)> showFailureUpdate;
    // The caption panel's presets and export, the source and file pickers (player_caption_services.h);
    // built-in presets, no export and the toolkit's pickers when empty.
    std::shared_ptr<PlayerCaptionServices> captions;

    // The release configuration as whole-video runs and sessions use it: a refresh started
    // without waiting before a run (nothing when empty), the run's lane count (1 when empty),
    // and the adaptive prefetch a new session takes (none when empty).
    std::function<void()> refreshRelease;
    std::function<int()> wholeVideoLanes;
    std::function<std::optional<AdaptivePrefetch>()> prefetch;
    // A read of the situation copy for the UI language; the screen starts one when it opens and
    // waits for it, briefly, before the whole-video confirmation (no copy when empty).
    std::function<QCoro::Task<SituationCopy>()> readSituationCopy;
    // The application's demo sample, made on first use (no demo captions when empty).
    std::function<DemoSample *()> demoSample;
};

// The content fingerprint of a local file, through the services' own resolver or the default one
// marking on the services' metrics. Takes what it needs before it waits.
QCoro::Task<std::optional<QString>> resolveScreenMediaId(const PlayerScreenServices &services, QString path);

} // namespace vx
