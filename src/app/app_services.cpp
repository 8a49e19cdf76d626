#include "src/app/app_services.h"

#include "base/after_queued.h"
#include "base/clock.h"
#include "base/network_error_client.h"
#include "base/qt_http_client.h"
#include "base/spawn.h"
#include "engine/binary_messenger.h"
#include "engine/host_channels.h"
#include "engine/method_channel.h"
#include "engine/window_control.h"
#include "gateway/media_gateway.h"
#include "platform/power_request/keep_awake.h"
#include "platform/secure_store/secure_store.h"
#include "platform/system_proxy/system_proxy.h"
#include "protocol/app_translation_api.h"
#include "protocol/client_headers.h"
#include "protocol/runtime_policy.h"
#include "src/app/app_lifecycle.h"
#include "src/app/desktop_background_host.h"
#include "src/audio/audio_extractor.h"
#include "src/audio/extract_scratch.h"
#include "src/auth/auth_service.h"
#include "src/auth/login_telemetry.h"
#include "src/i18n/tr.h"
#include "src/media/demo_sample.h"
#include "src/messages/message_center.h"
#include "src/messages/review_prompt.h"
#include "src/release/release_service.h"
#include "src/release/update_fix.h"
#include "src/store/app_settings.h"
#include "src/store/history.h"
#include "src/store/installation_id_steps.h"
#include "src/store/json_file.h"
#include "src/store/library.h"
#include "src/store/offline_captions.h"
#include "src/store/preferences_store.h"
#include "src/store/situation_copy.h"
#include "src/telemetry/analytics.h"
#include "src/telemetry/error_reporter.h"
#include "src/telemetry/failure_scenes.h"
#include "src/telemetry/install_telemetry.h"
#include "src/telemetry/telemetry_context.h"
#include "src/telemetry/telemetry_preferences.h"
#include "src/telemetry/translate_attempt.h"
#include "src/translate/telemetry_reports.h"
#include "src/translate/whole_video_runs.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QStandardPaths>

namespace vx {

namespace {

constexpr const char *kSteps[]
    = {"metrics",         "diagnosticsLog",    "packageInfo",    "preferences", "deviceIdentity",   "clientHeaders",
       "session",         "gateway",           "analytics",      "settings",    "installTelemetry", "eventObserver",
       "releases",        "failureScenes",     "extractScratch", "library",     "favorites",        "history",
       "offlineCaptions", "extractor",         "errorReporter",  "construct",   "errorSinks",       "failureFixes",
       "messageCenter",   "lifecycleObservers"};

QVariant variantOf(const ChannelValue &value)
{
    if (const auto *text = value.as<QString>())
        return *text;
    if (const auto *flag = value.as<bool>())
        return *flag;
    if (const auto number = value.integer())
        return qlonglong(*number);
    if (const auto *real = value.as<double>())
        return *real;
    return {};
}

// The host's answer to "resolve" on veltrano/device_identity as a map of its text keys.
DeviceIdentityLoader::ResolveNative resolveThrough(BinaryMessenger *messenger)
{
    return [messenger]() -> QCoro::Task<std::optional<QVariantMap>> {
        if (!messenger)
            throw std::runtime_error("no host to resolve the device identity");
        MethodChannel channel(*messenger, QString::fromLatin1(kDeviceIdentityChannel));
        // A named task: the default arguments built inside the awaited call are destroyed twice on g++ 12.
        auto call = channel.invokeMethod(QString::fromLatin1(kResolveMethod));
        const MethodResult result = co_await std::move(call);
        if (!result.isSuccess())
            throw std::runtime_error("the host did not resolve the device identity");
        const auto *map = result.value().as<ChannelMap>();
        if (!map)
            co_return std::nullopt;
        QVariantMap out;
        for (const auto &[key, value] : *map) {
            if (const auto *name = key.as<QString>())
                out.insert(*name, variantOf(value));
        }
        co_return out;
    };
}

} // namespace

static QCoro::Task<bool> noGatewayCheck()
{
    co_return false;
}

QStringList AppServices::creationSteps()
{
    QStringList steps;
    for (const char *step : kSteps)
        steps << QString::fromLatin1(step);
    return steps;
}

AppServices::AppServices() = default;

AppServices::~AppServices()
{
    setStateFileNoticeSink({});
    setProxyNoticeSink({});
    if (host.lifecycle) {
        for (int id : _lifecycleObservers)
            host.lifecycle->removeObserver(id);
    }
}

QCoro::Task<std::unique_ptr<AppServices>> AppServices::create(AppHost host, AppServicesOptions options)
{
    std::unique_ptr<AppServices> s(new AppServices);
    s->host = host;
    s->_onStep = options.onStep;
    s->clock = options.clock ? options.clock : &systemClock();
    s->wireFoundation(options);
    QCoro::Task<void> session = s->wireSession(options);
    co_await std::move(session);
    QCoro::Task<void> gateway = s->wireGateway();
    co_await std::move(gateway);
    QCoro::Task<void> analytics = s->wireAnalytics();
    co_await std::move(analytics);
    QCoro::Task<void> releases = s->wireReleases();
    co_await std::move(releases);
    s->wireFailureScenes();
    s->wireMedia();
    s->wireErrorReporter();
    s->wireBackgroundWork();
    s->hookErrorSinks();
    s->hookFailureFixes();
    QCoro::Task<void> messages = s->wireMessages();
    co_await std::move(messages);
    // The first fetch of the messages (with the stored user's account) waits until what the
    // start has queued by then, the launch file's opening among it, has run.
    QPointer<MessageCenter> center = s->messages.get();
    afterQueuedWork(s.get(), [center] {
        if (center)
            spawn(center->refresh(true));
    });
    // Last: every change of user from now on reaches the services that depend on it.
    AppServices *self = s.get();
    s->auth->setOnSessionChanged([self] { self->onSessionChanged(); });
    s->hookLifecycle();
    co_return s;
}

void AppServices::step(const char *name) const
{
    if (_onStep)
        _onStep(QString::fromLatin1(name));
}

// Metrics, the diagnostics log, the package's version and the preferences.
void AppServices::wireFoundation(const AppServicesOptions &options)
{
    step("metrics");
    metrics = std::make_unique<Metrics>(*clock);
    step("diagnosticsLog");
    supportFolder = options.supportFolder.value_or(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    // On a first start nothing has made the folder yet, and the log would be dropped for the run.
    QDir().mkpath(supportFolder);
    assetRoot = options.assetRoot.value_or(QCoreApplication::applicationDirPath() + QStringLiteral("/data"));
    metrics->setLogFile(supportFolder + QLatin1Char('/') + QLatin1String(kDiagnosticsLogName));
    // State files refused at start (too large, not a file, damaged) are named in the log; the
    // notice may come from the state-file writer's thread.
    QPointer<AppServices> services(this);
    setStateFileNoticeSink([services](const QString &file, const QString &problem, const QString &action) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [services, file, problem, action] {
                if (services)
                    services->mark(QStringLiteral("state_file_refused"),
                                   {{QStringLiteral("file"), file},
                                    {QStringLiteral("problem"), problem},
                                    {QStringLiteral("action"), action}});
            },
            Qt::QueuedConnection);
    });
    // A proxy setting the requests cannot use (SOCKS 4) is named in the log, since requests
    // then go directly; the notice comes from whichever thread asked for a proxy first.
    setProxyNoticeSink([services](const QString &scheme) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [services, scheme] {
                if (services)
                    services->mark(
                        QStringLiteral("proxy_unsupported"),
                        {{QStringLiteral("scheme"), scheme}, {QStringLiteral("action"), QStringLiteral("direct")}});
            },
            Qt::QueuedConnection);
    });
    step("packageInfo");
    endpoint.version = QStringLiteral(VX_APP_VERSION);
    buildNumber = endpoint.version.section(QLatin1Char('.'), -1);
    step("preferences");
    preferences = PreferencesStore::open(options.preferencesFile.value_or(PreferencesStore::defaultFile()));
}

// The device identity, the client headers and the stored session; then the endpoint every
// service calls the service through is complete.
QCoro::Task<void> AppServices::wireSession(const AppServicesOptions &options)
{
    step("deviceIdentity");
    // The device identity and the stored session (the keyring) each wait on something outside
    // the process; they run side by side rather than one after the other.
    DeviceIdentityLoader identityLoader(readInstallationFrom(preferences), writeInstallationTo(preferences),
                                        resolveThrough(host.messenger));
    QCoro::Task<ClientDeviceIdentity> identifying = identityLoader.load();
    step("clientHeaders");
    endpoint.origin = options.serviceBase.value_or(serviceBaseUrl());
    endpoint.clientHeaders = vx::clientHeaders(endpoint.version);
    endpoint.platform = QString::fromLatin1(wire::kOperatingSystem);
    endpoint.form = QString::fromLatin1(wire::kTelemetryForm);
    AppServices *self = this;
    endpoint.token = [self] { return self->token(); };
    step("session");
    AuthServiceOptions authOptions;
    authOptions.maintenance = &maintenance;
    authOptions.loopback = options.loopback;
    if (options.secureStore) {
        authOptions.store = options.secureStore;
    } else {
        auto keyring = std::make_shared<KeychainSecureStore>();
        QObject::connect(keyring.get(), &KeychainSecureStore::memoryOnlyStarted, this,
                         &AppServices::sessionKeptInMemoryOnly);
        authOptions.store = keyring;
        _keyring = keyring;
    }
    QPointer<WindowControl> window = host.window;
    authOptions.focusWindow = [window] {
        if (window)
            window->focus();
    };
    auth = std::make_unique<AuthService>(endpoint.origin, endpoint.clientHeaders, std::move(authOptions));
    // Bounded inside: a service that never answers the account request does not hold the start.
    // The keyring answers on its own thread, side by side with the device identity; nothing after
    // this step goes on before it has: every service made from here sends under the stored
    // session, and an event queued before the token is known would leave without it.
    QCoro::Task<void> sessionLoading = auth->load();
    _identity = co_await std::move(identifying);
    endpoint.installationId = _identity.installationId;
    co_await std::move(sessionLoading);
}

// Remote media reaches the player and the extractor through this one loopback server; a
// failure to bind fails the start like any other service.
QCoro::Task<void> AppServices::wireGateway()
{
    step("gateway");
    AppServices *self = this;
    gateway = MediaGateway::create([self](const QString &name, const MetricProps &props) { self->mark(name, props); },
                                   *clock);
    {
        const auto started = gateway->start();
        co_await started;
    }
    if (host.lifecycle) {
        std::weak_ptr<MediaGateway> weak = gateway;
        _gatewayResumeCheck = std::make_unique<GatewayResumeCheck>([weak](std::chrono::milliseconds probe) {
            auto live = weak.lock();
            return live ? live->ensureListening(probe) : noGatewayCheck();
        });
        GatewayResumeCheck *check = _gatewayResumeCheck.get();
        _lifecycleObservers.push_back(host.lifecycle->addObserver([check](AppLifecycleState state) {
            if (state == AppLifecycleState::resumed)
                check->resumed();
        }));
    }
    gatewayRevive = vx::gatewayRevive(gateway);
}

// The analytics and what listens to its events: the install telemetry (which reads the
// settings, loaded here) and, for a packaged install, the store rating prompt.
QCoro::Task<void> AppServices::wireAnalytics()
{
    step("analytics");
    AppServices *self = this;
    AnalyticsConfig config;
    config.endpoint = endpoint;
    config.breadcrumbSink = [self](const QString &name, const MetricProps &props) { self->mark(name, props); };
    analytics = std::make_unique<Analytics>(std::move(config), *clock);
    analytics->track(QStringLiteral("identity_init"), _identity.observation());
    metrics->setEventHook(
        [self](const QString &name, const MetricProps &props) { self->analytics->fromMetric(name, props); });
    step("settings");
    QCoro::Task<std::unique_ptr<AppSettings>> loading = AppSettings::load(preferences);
    settings = co_await std::move(loading);
    step("installTelemetry");
    _installTelemetry = std::make_unique<InstallTelemetry>(preferences, *analytics, settings.get(), *clock);
    // Only an install with a package identity asks the store for a rating; this platform's
    // installs have none, so the prompt stays absent unless a test swaps the identity layer.
    if (windowsPackaged()) {
        QPointer<BinaryMessenger> messenger(host.messenger);
        reviewPrompt = std::make_unique<ReviewPrompt>(
            preferences, [messenger] { return requestStoreReview(messenger); },
            [self](const MetricProps &props) { self->track(QString::fromLatin1(kReviewPromptEvent), props); }, *clock,
            kReviewDelayMs);
    }
    step("eventObserver");
    analytics->setObserver([self](const QString &name, const MetricProps &props) {
        self->_installTelemetry->observe(name, props);
        if (self->reviewPrompt)
            self->reviewPrompt->observe(name, props);
    });
}

// The release configuration (from its cache first), and the sign-in telemetry over it.
QCoro::Task<void> AppServices::wireReleases()
{
    step("releases");
    ReleaseServiceInputs inputs;
    inputs.configUrl = ReleaseService::configAddress(endpoint.origin);
    inputs.headers = endpoint.clientHeaders;
    inputs.appVersion = endpoint.version;
    inputs.zipInstall = !windowsPackaged();
    QCoro::Task<std::shared_ptr<const ParsedReleaseCache>> parsing = ReleaseService::parseCache(preferences);
    inputs.parsedCache = co_await std::move(parsing);
    auto http = std::make_shared<MaintenanceWatchClient>(
        std::make_shared<NetworkErrorClient>(std::make_shared<QtHttpClient>()), maintenance);
    releases = std::make_unique<ReleaseService>(std::move(inputs), preferences, std::move(http), *clock);
    AppServices *self = this;
    installLoginTelemetry(
        *auth, [self](const QString &name, const MetricProps &props) { self->mark(name, props); },
        [self](const QString &name, const MetricProps &props) { self->track(name, props); });
}

// The queue of an earlier run is restored here and delivered by the reporter itself.
void AppServices::wireFailureScenes()
{
    step("failureScenes");
    AppServices *self = this;
    FailureSceneConfig config;
    config.endpoint = endpoint;
    config.appBuild = buildNumber;
    config.lossSink = [self](const QString &reason, int count) {
        self->mark(QStringLiteral("failure_scene_loss"),
                   {{QStringLiteral("reason"), reason}, {QStringLiteral("count"), count}});
    };
    _sceneStore = std::make_unique<JsonFilePreferences>(supportFolder + QLatin1Char('/')
                                                        + QLatin1String(kFailureScenesFileName));
    scenes = std::make_unique<FailureSceneReporter>(std::move(config), *_sceneStore, *clock);
}

// The stores of the user's videos and captions, then the audio extractor.
void AppServices::wireMedia()
{
    step("extractScratch");
    _extractScratch = windowsExtractScratch();
    step("library");
    library = Library::loadFrom(supportFolder + QStringLiteral("/library.json"));
    step("favorites");
    favorites = Favorites::loadFrom(supportFolder + QLatin1Char('/') + QLatin1String(kFavoritesFileName));
    step("history");
    history = History::loadFrom(supportFolder + QLatin1Char('/') + QLatin1String(kHistoryFileName));
    step("offlineCaptions");
    offlineCaptions = std::make_shared<OfflineCaptions>(supportFolder + QStringLiteral("/offline-captions"), *clock);
    step("extractor");
    AppServices *self = this;
    extractor = AudioExtractor::create(
        _extractScratch->path(), [self](const QString &name, const MetricProps &props) { self->mark(name, props); },
        [self](const QString &source) {
            // Only sources served by the media gateway (http addresses) are released; local
            // paths have nothing to release.
            const QUrl url(source, QUrl::StrictMode);
            if (url.isValid() && url.scheme() == QLatin1String("http"))
                self->gateway->release(url);
        },
        *clock);
}

// Also takes the scene reporter's unexpected failures from here on.
void AppServices::wireErrorReporter()
{
    step("errorReporter");
    errors = std::make_unique<ErrorReporter>(endpoint, scenes.get(), *clock);
}

// The fixes of failures, and the whole-video runs with what keeps the computer awake for them.
void AppServices::wireBackgroundWork()
{
    step("construct");
    _fixes = std::make_unique<FailureFixes>(*clock);
    _keepAwake = KeepAwake::platform();
    _backgroundHost = std::make_unique<DesktopBackgroundHost>(*_keepAwake);
    wholeVideoRuns = std::make_unique<WholeVideoRuns>(*_backgroundHost);
}

void AppServices::hookErrorSinks()
{
    step("errorSinks");
    metrics->setErrorSink(errors->sink());
    analytics->setErrorHook(errors->sink());
}

// A failure the analytics see asks the release configuration whether a newer version fixes it.
void AppServices::hookFailureFixes()
{
    step("failureFixes");
    AppServices *self = this;
    _fixes->setLookup(
        [self](const QString &code, const std::optional<QString> &source, const std::optional<QString> &reason) {
            return self->releases->fixFor(code, source, reason);
        });
    QPointer<FailureFixes> fixes = _fixes.get();
    analytics->setFailureFixesHook([fixes](bool window, const QString &code, const std::optional<QString> &source,
                                           const std::optional<QString> &reason) {
        if (fixes)
            fixes->failed(window, code, source, reason);
    });
}

// The service's messages: loaded, fed by the analytics and the release configuration, told of
// the life cycle, and refreshed.
QCoro::Task<void> AppServices::wireMessages()
{
    step("messageCenter");
    AppServices *self = this;
    QPointer<AppLifecycle> lifecycle = host.lifecycle;
    MessageCenterInputs inputs;
    inputs.endpoint = endpoint;
    inputs.dueAnnouncements = [self] {
        std::vector<DueAnnouncement> due;
        // Every due announcement counts, whether or not the update prompt showed it already.
        const QString language = currentUiLocale();
        for (const Announcement &a : dueAnnouncements(self->releases->release(), self->clock->nowMs(),
                                                      self->releases->inputs().platform, {}, self->endpoint.version))
            due.push_back({a.id, a.textFor(language), a.actionUrl});
        return due;
    };
    inputs.foreground = [lifecycle] { return !lifecycle || lifecycle->inForeground(); };
    inputs.stateFile = supportFolder + QLatin1Char('/') + QLatin1String(kMessagesFileName);
    messages = std::make_unique<MessageCenter>(
        std::move(inputs), std::make_shared<NetworkErrorClient>(std::make_shared<QtHttpClient>()), *clock);
    QCoro::Task<void> loading = messages->load();
    co_await std::move(loading);
    QPointer<MessageCenter> center = messages.get();
    analytics->setMessageObserver([center](const QString &name, const MetricProps &props) {
        if (center)
            center->observe(name, props);
    });
    analytics->setAttemptStartedHook([center](std::shared_ptr<AnalyticsAttempt> attempt) {
        if (center && attempt)
            center->attemptStarted(attempt->id(), attempt->source(), std::nullopt);
    });
    QObject::connect(releases.get(), &ChangeNotifier::changed, center, &MessageCenter::configurationChanged);
    if (host.lifecycle)
        _lifecycleObservers.push_back(host.lifecycle->addObserver([center](AppLifecycleState state) {
            if (center)
                center->didChangeAppLifecycleState(state == AppLifecycleState::resumed);
        }));
}

// Whole-video runs and offline captions follow the window's life cycle.
void AppServices::hookLifecycle()
{
    step("lifecycleObservers");
    if (!host.lifecycle)
        return;
    QPointer<WholeVideoRuns> runs = wholeVideoRuns.get();
    _lifecycleObservers.push_back(host.lifecycle->addObserver([runs](AppLifecycleState state) {
        if (!runs)
            return;
        // Unfocused is still the foreground; only a minimised or hidden window is away.
        runs->didChangeAppLifecycleState(state == AppLifecycleState::hidden         ? Qt::ApplicationHidden
                                             : state == AppLifecycleState::detached ? Qt::ApplicationSuspended
                                                                                    : Qt::ApplicationActive);
    }));
    std::weak_ptr<OfflineCaptions> captions = offlineCaptions;
    _lifecycleObservers.push_back(host.lifecycle->addObserver([captions](AppLifecycleState state) {
        // Cues of a finished window are written at once when the window leaves the foreground or
        // the application closes, not 2 s later.
        if (auto store = captions.lock(); store && isBackground(state))
            store->flush();
    }));
}

bool AppServices::sessionInMemoryOnly() const
{
    return _keyring && _keyring->isMemoryOnly();
}

std::optional<QString> AppServices::token() const
{
    return auth->token();
}

bool AppServices::canTranslate() const
{
    const auto current = token();
    return current && !current->isEmpty();
}

QString AppServices::targetLanguage() const
{
    return settings->targetLanguage();
}

bool AppServices::needsTargetLanguageChoice() const
{
    return !settings->hasStartedTranslation() && !settings->targetLanguageChosen();
}

AppTranslationApi &AppServices::translationApi()
{
    if (!_translationApi) {
        _translationApi = std::make_unique<AppTranslationApi>(
            endpoint.origin, [this] { return token().value_or(QString()); },
            [this] { return auth->sessionChanges().value(); }, [this] { return releases->runtimePolicy(); },
            endpoint.clientHeaders,
            [this](const std::optional<QString> &minimum) { releases->upgradeRequired(minimum); },
            [this] { return _identity.header(); }, maintenance);
    }
    return *_translationApi;
}

VxApiClient AppServices::api()
{
    // A refresh already in flight is joined, not repeated.
    spawn(releases->refresh());
    return translationApi().api();
}

SituationCopyReader &AppServices::situationCopy()
{
    if (!_situationCopy)
        _situationCopy = std::make_unique<SituationCopyReader>(endpoint.origin, endpoint.clientHeaders,
                                                               std::make_shared<QtHttpClient>(), *clock);
    return *_situationCopy;
}

DemoSample &AppServices::demoSample()
{
    if (!_demoSample)
        _demoSample = std::make_unique<DemoSample>([root = assetRoot] { return root; });
    return *_demoSample;
}

void AppServices::mark(const QString &name, const MetricProps &props)
{
    metrics->mark(name, props);
}

void AppServices::track(const QString &name, const MetricProps &props)
{
    analytics->track(name, props);
}

void AppServices::reportError(std::exception_ptr error, const QString &kind)
{
    reportHookError(errors.get(), std::move(error), kind);
}

SessionReports AppServices::sessionReports(const QString &source, bool automatic,
                                           const std::optional<QString> &siteHost,
                                           const std::optional<QString> &mediaId)
{
    SessionReports reports;
    reports.attempt
        = std::make_shared<AttemptReportsAdapter>(startAttempt(*analytics, source, automatic, siteHost, mediaId));
    reports.failureScenes = std::make_shared<SceneReportsAdapter>(*scenes);
    return reports;
}

void AppServices::onSessionChanged()
{
    // The feed and the account's messages belong to whoever is signed in now.
    spawn(messages->refresh(true));
    translationApi().invalidate();
    // Runs of the old session must not go on under the new one.
    for (const auto &run : wholeVideoRuns->runs())
        wholeVideoRuns->remove(run->key);
}

} // namespace vx
