#include "src/app/app_services.h"

#include "base/clock.h"
#include "base/qt_http_client.h"
#include "protocol/client_headers.h"
#include "src/app/app_lifecycle.h"
#include "src/audio/audio_extractor.h"
#include "src/audio/extract_scratch.h"
#include "src/store/app_settings.h"
#include "src/store/history.h"
#include "src/store/library.h"
#include "src/store/offline_captions.h"
#include "src/store/preferences_store.h"
#include "src/store/situation_copy.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QStandardPaths>

namespace vx {

namespace {

constexpr const char *kSteps[] = {
    "metrics", "diagnosticsLog", "packageInfo", "preferences", "clientHeaders", "session", "settings",
    "extractScratch", "library", "favorites", "history", "offlineCaptions", "extractor", "construct",
    "lifecycleObservers"};

QString describe(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace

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
    s->supportFolder =
        options.supportFolder.value_or(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    // On a first start nothing has made the folder yet, and the log would be dropped for the run.
    QDir().mkpath(s->supportFolder);
    s->metrics->setLogFile(s->supportFolder + QLatin1Char('/') + QLatin1String(kDiagnosticsLogName));
    step("packageInfo");
    s->appVersion = QStringLiteral(VX_APP_VERSION);
    s->buildNumber = s->appVersion.section(QLatin1Char('.'), -1);
    step("preferences");
    s->preferences = PreferencesStore::open(options.preferencesFile.value_or(PreferencesStore::defaultFile()));
    // Device identity ("vx.device" and the host's veltrano/device_identity): wired in by its issue.
    step("clientHeaders");
    s->clientHeaders = vx::clientHeaders(s->appVersion);
    step("session");
    // Sign-in (AuthService.load) takes this place; until then the session is signed out.
    // Media gateway (start, resume check, revive hook): wired in by its issue.
    // Analytics ("identity_init", the metrics' mark sink): wired in by the telemetry issue.
    step("settings");
    s->settings = co_await AppSettings::load(s->preferences);
    // Install telemetry, review prompt, event observer, release service, login hooks and the
    // failure-scene reporter: each wired in here by its issue, in that order.
    step("extractScratch");
    s->extractScratch = windowsExtractScratch();
    step("library");
    s->library = Library::loadFrom(s->supportFolder + QStringLiteral("/library.json"));
    step("favorites");
    s->favorites = Favorites::loadFrom(s->supportFolder + QLatin1Char('/') + QLatin1String(kFavoritesFileName));
    step("history");
    s->history = History::loadFrom(s->supportFolder + QLatin1Char('/') + QLatin1String(kHistoryFileName));
    step("offlineCaptions");
    s->offlineCaptions = std::make_shared<OfflineCaptions>(s->supportFolder + QStringLiteral("/offline-captions"),
                                                           *s->clock);
    step("extractor");
    AppServices *self = s.get();
    s->extractor = AudioExtractor::create(
        s->extractScratch->path(), [self](const QString &name, const MetricProps &props) { self->mark(name, props); },
        [](const QString &source) {
            // Only sources served by the media gateway (http addresses) are released; local
            // paths have nothing to release. The gateway's issue adds the release here.
            Q_UNUSED(source);
        },
        *s->clock);
    // Error reporter: wired in by the telemetry issue (reportError stands in for it).
    step("construct");
    // Keep-awake, background host and whole-video runs: wired in by their issue.
    // Metrics' and analytics' error hook, failure fixes, message center: wired in by their issues.
    s->metrics->setErrorSink([self](std::exception_ptr error, const QString &) {
        self->reportError(error, QStringLiteral("metrics"));
    });
    // Session-change hook: the sign-in issue connects AuthService to onSessionChanged.
    QObject::connect(&s->session.sessionChanges(), &ChangeNotifier::changed, s.get(), [self] { self->onSessionChanged(); });
    step("lifecycleObservers");
    // Whole-video runs register before the offline captions when they exist.
    if (s->host.lifecycle) {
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

std::optional<QString> AppServices::token() const
{
    return session.token();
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

SituationCopyReader &AppServices::situationCopy()
{
    if (!_situationCopy)
        _situationCopy = std::make_unique<SituationCopyReader>(serviceBase, clientHeaders,
                                                               std::make_shared<QtHttpClient>(), *clock);
    return *_situationCopy;
}

void AppServices::mark(const QString &name, const MetricProps &props)
{
    metrics->mark(name, props);
}

void AppServices::track(const QString &name, const MetricProps &props)
{
    // Analytics.track takes this place with the telemetry issue.
    metrics->mark(name, props);
}

void AppServices::reportError(std::exception_ptr error, const QString &kind)
{
    // ErrorReporter.report takes this place with the telemetry issue; until then the failure
    // goes to the diagnostics log, cut short as every native text that is kept.
    metrics->mark(QStringLiteral("client_error"), {{QStringLiteral("kind"), kind},
                                                   {QStringLiteral("error"), describe(error).left(200)}});
}

void AppServices::onSessionChanged()
{
    // Message refresh, translation client invalidation and removing whole-video runs are
    // wired in by their issues.
}

} // namespace vx
