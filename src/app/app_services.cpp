#include "src/app/app_services.h"

#include "base/clock.h"
#include "base/network_error_client.h"
#include "base/qt_http_client.h"
#include "base/spawn.h"
#include "engine/binary_messenger.h"
#include "src/messages/review_prompt.h"
#include "engine/host_channels.h"
#include "engine/method_channel.h"
#include "engine/window_control.h"
#include "gateway/media_gateway.h"
#include "platform/power_request/keep_awake.h"
#include "platform/secure_store/secure_store.h"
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
    = {"metrics",          "diagnosticsLog", "packageInfo", "preferences",     "deviceIdentity",
       "clientHeaders",    "session",        "gateway",     "analytics",       "settings",
       "installTelemetry", "eventObserver",  "releases",    "failureScenes",   "extractScratch",
       "library",          "favorites",      "history",     "offlineCaptions", "extractor",
       "errorReporter",    "construct",      "errorSinks",  "failureFixes",    "messageCenter",
       "lifecycleObservers"};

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
    if (host.lifecycle) {
        for (int id : _lifecycleObservers)
            host.lifecycle->removeObserver(id);
    }
}

QCoro::Task<std::unique_ptr<AppServices>> AppServices::create(AppHost host, AppServicesOptions options)
{
    auto step = [&options](const char *name) {
        if (options.onStep)
            options.onStep(QString::fromLatin1(name));
    };
    std::unique_ptr<AppServices> s(new AppServices);
    s->host = host;
    s->clock = options.clock ? options.clock : &systemClock();
    s->serviceBase = options.serviceBase.value_or(serviceBaseUrl());

    step("metrics");
    s->metrics = std::make_unique<Metrics>(*s->clock);
    step("diagnosticsLog");
    s->supportFolder
        = options.supportFolder.value_or(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    // On a first start nothing has made the folder yet, and the log would be dropped for the run.
    QDir().mkpath(s->supportFolder);
    s->assetRoot = options.assetRoot.value_or(QCoreApplication::applicationDirPath() + QStringLiteral("/data"));
    s->metrics->setLogFile(s->supportFolder + QLatin1Char('/') + QLatin1String(kDiagnosticsLogName));
    {
        // State files refused at start (too large, not a file, damaged) are named in the log;
        // the notice may come from the state-file writer's thread.
        QPointer<AppServices> services(s.get());
        setStateFileNoticeSink([services](const QString &file, const QString &problem, const QString &action) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [services, file, problem, action] {
                    if (services)
                        services->mark(QStringLiteral("state_file_refused"), {{QStringLiteral("file"), file},
                                                                              {QStringLiteral("problem"), problem},
                                                                              {QStringLiteral("action"), action}});
                },
                Qt::QueuedConnection);
        });
    }
    step("packageInfo");
    s->appVersion = QStringLiteral(VX_APP_VERSION);
    s->buildNumber = s->appVersion.section(QLatin1Char('.'), -1);
    step("preferences");
    s->preferences = PreferencesStore::open(options.preferencesFile.value_or(PreferencesStore::defaultFile()));
    step("deviceIdentity");
    // The device identity and the stored session (the keyring) each wait on something outside
    // the process; they run side by side rather than one after the other.
    DeviceIdentityLoader identityLoader(readInstallationFrom(s->preferences), writeInstallationTo(s->preferences),
                                        resolveThrough(host.messenger));
    QCoro::Task<ClientDeviceIdentity> identifying = identityLoader.load();
    step("clientHeaders");
    s->clientHeaders = vx::clientHeaders(s->appVersion);
    step("session");
    {
        AuthServiceOptions auth;
        auth.maintenance = &s->maintenance;
        auth.loopback = options.loopback;
        if (options.secureStore) {
            auth.store = options.secureStore;
        } else {
            auto keyring = std::make_shared<KeychainSecureStore>();
            QObject::connect(keyring.get(), &KeychainSecureStore::memoryOnlyStarted, s.get(),
                             &AppServices::sessionKeptInMemoryOnly);
            auth.store = keyring;
            s->_keyring = keyring;
        }
        QPointer<WindowControl> window = host.window;
        auth.focusWindow = [window] {
            if (window)
                window->focus();
        };
        s->auth = std::make_unique<AuthService>(s->serviceBase, s->clientHeaders, std::move(auth));
    }
    // Bounded inside: a service that never answers the account request does not hold the start.
    QCoro::Task<void> sessionLoading = s->auth->load();
    s->identity = co_await std::move(identifying);
    co_await std::move(sessionLoading);
    step("gateway");
    AppServices *self = s.get();
    // Remote media reaches the player and the extractor through this one loopback server; a
    // failure to bind fails the start like any other service.
    s->gateway = MediaGateway::create(
        [self](const QString &name, const MetricProps &props) { self->mark(name, props); }, *s->clock);
    {
        const auto started = s->gateway->start();
        co_await started;
    }
    if (s->host.lifecycle) {
        std::weak_ptr<MediaGateway> weak = s->gateway;
        s->gatewayResumeCheck = std::make_unique<GatewayResumeCheck>([weak](std::chrono::milliseconds probe) {
            auto gateway = weak.lock();
            return gateway ? gateway->ensureListening(probe) : noGatewayCheck();
        });
        GatewayResumeCheck *check = s->gatewayResumeCheck.get();
        s->_lifecycleObservers.push_back(s->host.lifecycle->addObserver([check](AppLifecycleState state) {
            if (state == AppLifecycleState::resumed)
                check->resumed();
        }));
    }
    s->gatewayRevive = vx::gatewayRevive(s->gateway);
    step("analytics");
    {
        AnalyticsConfig config;
        config.serviceOrigin = s->serviceBase;
        config.installationId = s->identity.installationId;
        config.form = QString::fromLatin1(wire::kTelemetryForm);
        config.os = QString::fromLatin1(wire::kOperatingSystem);
        config.clientVersion = s->appVersion;
        config.clientHeaders = s->clientHeaders;
        config.tokenGetter = [self] { return self->token(); };
        config.breadcrumbSink = [self](const QString &name, const MetricProps &props) { self->mark(name, props); };
        s->analytics = std::make_unique<Analytics>(std::move(config), *s->clock);
    }
    s->analytics->track(QStringLiteral("identity_init"), s->identity.observation());
    s->metrics->setEventHook(
        [self](const QString &name, const MetricProps &props) { self->analytics->fromMetric(name, props); });
    step("settings");
    s->settings = co_await AppSettings::load(s->preferences);
    step("installTelemetry");
    s->installTelemetry
        = std::make_unique<InstallTelemetry>(s->preferences, *s->analytics, s->settings.get(), *s->clock);
    // Only an install with a package identity asks the store for a rating; this platform's
    // installs have none, so the prompt stays absent unless a test swaps the identity layer.
    if (windowsPackaged()) {
        QPointer<BinaryMessenger> messenger(s->host.messenger);
        s->reviewPrompt = std::make_unique<ReviewPrompt>(
            s->preferences, [messenger] { return requestStoreReview(messenger); },
            [self](const MetricProps &props) { self->track(QString::fromLatin1(kReviewPromptEvent), props); },
            *s->clock, kReviewDelayMs);
    }
    step("eventObserver");
    s->analytics->setObserver([self](const QString &name, const MetricProps &props) {
        self->installTelemetry->observe(name, props);
        if (self->reviewPrompt)
            self->reviewPrompt->observe(name, props);
    });
    step("releases");
    {
        ReleaseServiceInputs inputs;
        inputs.configUrl = ReleaseService::configAddress(s->serviceBase);
        inputs.headers = s->clientHeaders;
        inputs.appVersion = s->appVersion;
        inputs.zipInstall = !windowsPackaged();
        QCoro::Task<std::shared_ptr<const ParsedReleaseCache>> parsing = ReleaseService::parseCache(s->preferences);
        inputs.parsedCache = co_await std::move(parsing);
        auto http = std::make_shared<MaintenanceWatchClient>(
            std::make_shared<NetworkErrorClient>(std::make_shared<QtHttpClient>()), s->maintenance);
        s->releases = std::make_unique<ReleaseService>(std::move(inputs), s->preferences, std::move(http), *s->clock);
    }
    installLoginTelemetry(
        *s->auth, [self](const QString &name, const MetricProps &props) { self->mark(name, props); },
        [self](const QString &name, const MetricProps &props) { self->track(name, props); });
    step("failureScenes");
    {
        FailureSceneConfig config;
        config.serviceOrigin = s->serviceBase;
        config.appVersion = s->appVersion;
        config.appBuild = s->buildNumber;
        config.installationId = s->identity.installationId;
        config.clientHeaders = s->clientHeaders;
        config.lossSink = [self](const QString &reason, int count) {
            self->mark(QStringLiteral("failure_scene_loss"),
                       {{QStringLiteral("reason"), reason}, {QStringLiteral("count"), count}});
        };
        config.platform = QString::fromLatin1(wire::kOperatingSystem);
        config.tokenGetter = [self] { return self->token(); };
        // The queue of an earlier run is restored here and delivered by the reporter itself.
        s->sceneStore = std::make_unique<JsonFilePreferences>(s->supportFolder + QLatin1Char('/')
                                                              + QLatin1String(kFailureScenesFileName));
        s->scenes = std::make_unique<FailureSceneReporter>(std::move(config), *s->sceneStore, *s->clock);
    }
    step("extractScratch");
    s->extractScratch = windowsExtractScratch();
    step("library");
    s->library = Library::loadFrom(s->supportFolder + QStringLiteral("/library.json"));
    step("favorites");
    s->favorites = Favorites::loadFrom(s->supportFolder + QLatin1Char('/') + QLatin1String(kFavoritesFileName));
    step("history");
    s->history = History::loadFrom(s->supportFolder + QLatin1Char('/') + QLatin1String(kHistoryFileName));
    step("offlineCaptions");
    s->offlineCaptions
        = std::make_shared<OfflineCaptions>(s->supportFolder + QStringLiteral("/offline-captions"), *s->clock);
    step("extractor");
    s->extractor = AudioExtractor::create(
        s->extractScratch->path(), [self](const QString &name, const MetricProps &props) { self->mark(name, props); },
        [self](const QString &source) {
            // Only sources served by the media gateway (http addresses) are released; local
            // paths have nothing to release.
            const QUrl url(source, QUrl::StrictMode);
            if (url.isValid() && url.scheme() == QLatin1String("http"))
                self->gateway->release(url);
        },
        *s->clock);
    step("errorReporter");
    {
        ErrorReporterConfig config;
        config.serviceOrigin = s->serviceBase;
        config.installationId = s->identity.installationId;
        config.form = QString::fromLatin1(wire::kTelemetryForm);
        config.clientHeaders = s->clientHeaders;
        config.platform = QString::fromLatin1(wire::kOperatingSystem);
        config.tokenGetter = [self] { return self->token(); };
        config.appVersion = s->appVersion;
        // Also takes the scene reporter's unexpected failures from here on.
        s->errors = std::make_unique<ErrorReporter>(std::move(config), s->scenes.get(), *s->clock);
    }
    step("construct");
    s->_fixes = std::make_unique<FailureFixes>(*s->clock);
    s->keepAwake = KeepAwake::platform();
    s->backgroundHost = std::make_unique<DesktopBackgroundHost>(*s->keepAwake);
    s->wholeVideoRuns = std::make_unique<WholeVideoRuns>(*s->backgroundHost);
    step("errorSinks");
    s->metrics->setErrorSink(s->errors->sink());
    s->analytics->setErrorHook(s->errors->sink());
    step("failureFixes");
    s->_fixes->setLookup(
        [self](const QString &code, const std::optional<QString> &source, const std::optional<QString> &reason) {
            return self->releases->fixFor(code, source, reason);
        });
    {
        QPointer<FailureFixes> fixes = s->_fixes.get();
        s->analytics->setFailureFixesHook([fixes](bool window, const QString &code,
                                                  const std::optional<QString> &source,
                                                  const std::optional<QString> &reason) {
            if (fixes)
                fixes->failed(window, code, source, reason);
        });
    }
    step("messageCenter");
    {
        QPointer<AppLifecycle> lifecycle = s->host.lifecycle;
        MessageCenterInputs inputs;
        inputs.origin = s->serviceBase;
        inputs.headers = s->clientHeaders;
        inputs.osName = QString::fromLatin1(wire::kOperatingSystem);
        inputs.clientVersion = s->appVersion;
        inputs.token = [self] { return self->token(); };
        inputs.dueAnnouncements = [self] {
            std::vector<DueAnnouncement> due;
            // Every due announcement counts, whether or not the update prompt showed it already.
            const QString language = currentUiLocale();
            for (const Announcement &a : dueAnnouncements(self->releases->release(), self->clock->nowMs(),
                                                          self->releases->inputs().platform, {}, self->appVersion))
                due.push_back({a.id, a.textFor(language), a.actionUrl});
            return due;
        };
        inputs.foreground = [lifecycle] { return !lifecycle || lifecycle->inForeground(); };
        inputs.stateFile = s->supportFolder + QLatin1Char('/') + QLatin1String(kMessagesFileName);
        s->messages = std::make_unique<MessageCenter>(
            std::move(inputs), std::make_shared<NetworkErrorClient>(std::make_shared<QtHttpClient>()), *s->clock);
        co_await s->messages->load();
        QPointer<MessageCenter> messages = s->messages.get();
        s->analytics->setMessageObserver([messages](const QString &name, const MetricProps &props) {
            if (messages)
                messages->observe(name, props);
        });
        s->analytics->setAttemptStartedHook([messages](std::shared_ptr<AnalyticsAttempt> attempt) {
            if (messages && attempt)
                messages->attemptStarted(attempt->id(), attempt->source(), std::nullopt);
        });
        QObject::connect(s->releases.get(), &ChangeNotifier::changed, messages, &MessageCenter::configurationChanged);
        if (s->host.lifecycle)
            s->_lifecycleObservers.push_back(s->host.lifecycle->addObserver([messages](AppLifecycleState state) {
                if (messages)
                    messages->didChangeAppLifecycleState(state == AppLifecycleState::resumed);
            }));
        spawn(s->messages->refresh(true));
    }
    // Last: every change of user from now on reaches the services that depend on it.
    s->auth->setOnSessionChanged([self] { self->onSessionChanged(); });
    step("lifecycleObservers");
    if (s->host.lifecycle) {
        QPointer<WholeVideoRuns> runs = s->wholeVideoRuns.get();
        s->_lifecycleObservers.push_back(s->host.lifecycle->addObserver([runs](AppLifecycleState state) {
            if (!runs)
                return;
            // Unfocused is still the foreground; only a minimised or hidden window is away.
            runs->didChangeAppLifecycleState(state == AppLifecycleState::hidden         ? Qt::ApplicationHidden
                                                 : state == AppLifecycleState::detached ? Qt::ApplicationSuspended
                                                                                        : Qt::ApplicationActive);
        }));
        std::weak_ptr<OfflineCaptions> captions = s->offlineCaptions;
        s->_lifecycleObservers.push_back(s->host.lifecycle->addObserver([captions](AppLifecycleState state) {
            // Cues of a finished window are written at once when the window leaves the
            // foreground or the application closes, not 2 s later.
            if (auto store = captions.lock(); store && isBackground(state))
                store->flush();
        }));
    }
    co_return s;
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
            serviceBase, [this] { return token().value_or(QString()); },
            [this] { return auth->sessionChanges().value(); }, [this] { return releases->runtimePolicy(); },
            clientHeaders, [this](const std::optional<QString> &minimum) { releases->upgradeRequired(minimum); },
            [this] { return identity.header(); }, maintenance);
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
        _situationCopy = std::make_unique<SituationCopyReader>(serviceBase, clientHeaders,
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
