// The composition root: every long-lived service, created once in a fixed order, tied together
// and handed to every screen. Nothing it holds is replaced; all of it lives until the process
// ends. Thread contract: UI thread only.
#pragma once

#include "base/change_notifier.h"
#include "base/http_client.h"
#include "base/metrics.h"
#include "gateway/media_gateway.h"
#include "protocol/device_identity.h"
#include "protocol/maintenance.h"
#include "protocol/vx_api_client.h"
#include "src/audio/extract_progress.h"
#include "src/telemetry/service_endpoints.h"
#include "src/translate/route_gate.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace vx {

class Analytics;
class AppLifecycle;
class AppSettings;
class AppTranslationApi;
class InstallTelemetry;
class AudioExtractor;
class DemoSample;
class BinaryMessenger;
class Clock;
class ErrorReporter;
class ExtractScratch;
class FailureFixes;
class FailureSceneReporter;
class FailureSceneReports;
class Favorites;
class History;
class JsonFilePreferences;
class Library;
class OfflineCaptions;
class PreferencesStore;
class DesktopBackgroundHost;
class KeepAwake;
class ReleaseService;
class ReviewPrompt;
class WholeVideoRuns;
class SituationCopyReader;
class TranslateAttemptReports;
class WindowControl;
class AuthService;
class LoopbackLogin;
class MessageCenter;
class SecureStore;
class KeychainSecureStore;

// What only the host of the services can give; a tool passes its own (or none).
struct AppHost {
    // The application's side of the host's channels (device identity, desktop shortcut).
    BinaryMessenger *messenger = nullptr;
    WindowControl *window = nullptr;
    // The root view's life cycle; none in tools, which then get no life-cycle observers.
    AppLifecycle *lifecycle = nullptr;
};

struct AppServicesOptions {
    std::optional<QUrl> serviceBase; // serviceBaseUrl() when empty
    std::optional<QString> supportFolder; // the application-support folder when empty
    std::optional<QString> preferencesFile; // PreferencesStore::defaultFile() when empty
    Clock *clock = nullptr; // the system clock when empty
    // Hears the name of each creation step as it starts (tests check the order).
    std::function<void(const QString &step)> onStep;
    // Where the session token is kept: the keyring under the application's name when empty.
    std::shared_ptr<SecureStore> secureStore;
    // The sign-in listener: the process's desktop listener when empty.
    LoopbackLogin *loopback = nullptr;
    // The folder the application's assets were copied into: the data folder beside the program
    // when empty.
    std::optional<QString> assetRoot;
};

// What a translation session reports through: its attempt in the analytics pipeline and the
// failure scenes of the process.
struct SessionReports {
    std::shared_ptr<TranslateAttemptReports> attempt;
    std::shared_ptr<FailureSceneReports> failureScenes;
};

class AppServices : public QObject {
    Q_OBJECT
    // Held by the services declared below, so declared first: members go in the reverse order
    // of their declaration.
    // The failure-scene queue lives in a file of its own; the store outlives the reporter.
    std::unique_ptr<JsonFilePreferences> _sceneStore;
    // The extractor's scratch folder, removed when it goes.
    std::unique_ptr<ExtractScratch> _extractScratch;
    // Whole-video runs keep the computer awake while they work, through a host over the
    // platform's keep-awake.
    std::unique_ptr<KeepAwake> _keepAwake;
    std::unique_ptr<DesktopBackgroundHost> _backgroundHost;
    // Observes the analytics for as long as they may track.
    std::unique_ptr<InstallTelemetry> _installTelemetry;

public:
    static QCoro::Task<std::unique_ptr<AppServices>> create(AppHost host, AppServicesOptions options = {});
    ~AppServices() override;

    // The order of the steps of create, by the names onStep hears.
    static QStringList creationSteps();

    AppHost host;
    // The service and this client (origin, client headers, installation, version, platform,
    // form, the session token), as every service that calls the service is given them.
    ServiceEndpoint endpoint;
    QString supportFolder;
    QString buildNumber;
    Clock *clock = nullptr;
    std::unique_ptr<Metrics> metrics;
    std::shared_ptr<PreferencesStore> preferences;
    // The signed-in user: token, account, sign-in and sign-out, and the session counter.
    std::unique_ptr<AuthService> auth;
    std::unique_ptr<Analytics> analytics;
    std::unique_ptr<AppSettings> settings;
    // The store rating prompt; only a packaged install has one.
    std::unique_ptr<ReviewPrompt> reviewPrompt;
    std::unique_ptr<ReleaseService> releases;
    std::unique_ptr<FailureSceneReporter> scenes;
    std::unique_ptr<Library> library;
    std::unique_ptr<Favorites> favorites;
    std::unique_ptr<History> history;
    std::shared_ptr<OfflineCaptions> offlineCaptions;
    std::shared_ptr<AudioExtractor> extractor;
    // The loopback media gateway and the revive hook the translation sessions call after an
    // extraction through a gateway URL failed.
    std::shared_ptr<MediaGateway> gateway;
    GatewayReviveHook gatewayRevive;
    std::unique_ptr<ErrorReporter> errors;
    std::unique_ptr<WholeVideoRuns> wholeVideoRuns;
    // The service's messages and the memory of failures per source; fed by the analytics.
    std::unique_ptr<MessageCenter> messages;
    // One of each per process: every session and preparation meets the others here.
    RouteGate routeGate;
    PlaybackAudioGate playbackAudio;
    MaintenanceNotice maintenance;

    // The session token now, or none (signed out).
    std::optional<QString> token() const;
    bool canTranslate() const;
    QString targetLanguage() const;
    bool needsTargetLanguageChoice() const;
    SituationCopyReader &situationCopy();
    // The shipped demo sample and its captions, made on first use.
    DemoSample &demoSample();
    // Where the application's assets lie (the demo sample among them).
    QString assetRoot;
    // The translation-service client under the current policy, over a chain rebuilt when the
    // session changes.
    VxApiClient api();

    // Records a named measurement (the mark function every service is given).
    void mark(const QString &name, const MetricProps &props = {});
    // Sends a product event through the analytics.
    void track(const QString &name, const MetricProps &props = {});
    // The client error reporter: every failure no caller caught ends here. The error hooks'
    // kinds ("framework_error", "async_error") also record a global failure scene.
    void reportError(std::exception_ptr error, const QString &kind);
    // The fix a newer version has for the failure that just happened, for the player screen.
    FailureFixes &failureFixes() { return *_fixes; }
    // Starts a translation attempt (tracked as "app_translate_start") and gives what a session
    // of it reports through.
    SessionReports sessionReports(const QString &source, bool automatic, const std::optional<QString> &siteHost,
                                  const std::optional<QString> &mediaId);

    // True once no keyring keeps the session (it lasts for this run only).
    bool sessionInMemoryOnly() const;

Q_SIGNALS:
    // No keyring keeps the session: it lasts for this run only (emitted once; the root view
    // shows the notice).
    void sessionKeptInMemoryOnly();

private:
    AppServices();
    void onSessionChanged();

    AppTranslationApi &translationApi();

    // The wiring of create, one area at a time, in the order of creationSteps: each builds its
    // services and hooks them to the ones made before.
    void step(const char *name) const;
    void wireFoundation(const AppServicesOptions &options);
    QCoro::Task<void> wireSession(const AppServicesOptions &options);
    QCoro::Task<void> wireGateway();
    QCoro::Task<void> wireAnalytics();
    QCoro::Task<void> wireReleases();
    void wireFailureScenes();
    void wireMedia();
    void wireErrorReporter();
    void wireBackgroundWork();
    void hookErrorSinks();
    void hookFailureFixes();
    QCoro::Task<void> wireMessages();
    void hookLifecycle();

    std::function<void(const QString &step)> _onStep;
    ClientDeviceIdentity _identity;
    // The gateway's resume check, a life-cycle observer.
    std::unique_ptr<GatewayResumeCheck> _gatewayResumeCheck;

    std::unique_ptr<FailureFixes> _fixes;
    std::unique_ptr<SituationCopyReader> _situationCopy;
    std::unique_ptr<DemoSample> _demoSample;
    std::shared_ptr<KeychainSecureStore> _keyring;
    std::unique_ptr<AppTranslationApi> _translationApi;
    std::vector<int> _lifecycleObservers;
};

} // namespace vx
