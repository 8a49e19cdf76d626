/*
 * Adapts the composition root's services to the two structs the player screen and the shell take.
 * The wiring owns small adapters (sign-in, reports, notices, keep-awake) and hands out raw
 * pointers to them, while everything else is passed as service pointers or as closures that ask
 * the service when they are called. Flows that wait for a person or the network are free
 * coroutines started through these closures. They hold widgets and settings in QPointers, since
 * those can be destroyed while the flow is suspended.
 */
#include "src/app/player_screen_wiring.h"

#include "base/spawn.h"
#include "platform/power_request/keep_awake.h"
#include "src/app/app_services.h"
#include "src/app/sign_in_outcome.h"
#include "src/auth/auth_service.h"
#include "src/release/release_service.h"
#include "src/store/app_settings.h"
#include "src/telemetry/analytics.h"
#include "src/store/situation_copy.h"
#include "src/translate/whole_video_runs.h"
#include "src/ui/account/account_page.h"
#include "src/ui/account/sign_in.h"
#include "src/ui/kit/language_pickers.h"
#include "src/ui/kit/navigator.h"
#include "src/telemetry/analytics.h"
#include "src/ui/player/analytics_player_reports.h"
#include "src/ui/player/navigator_notices.h"
#include "src/ui/player/player_caption_services.h"


namespace vx {

namespace {

// The sign-in flow from the screen, over the page: the dialogs open over the navigator the page
// stands in.
QCoro::Task<SignInOutcome> signInToTranslate(QPointer<QWidget> context, AuthService *auth)
{
    QCoro::Task<LoginOutcome> flow = signIn(context.data(), *auth, true);
    const LoginOutcome outcome = co_await std::move(flow);
    co_return signInOutcomeOf(outcome);
}

// Sign-in as the screen sees it, over the authentication service of the composition root.
class ServicesAuth final : public PlayerAuth {
public:
    ServicesAuth(AuthService &auth, QWidget *context) : _auth(auth), _context(context)
    {
        // Listeners of the screen subscribe to this adapter, not to the service, so each change is
        // passed on. With `this` as the context object the connection ends when the adapter does.
        connect(&_auth, &ChangeNotifier::changed, this, [this] { notifyChanged(); });
    }
    std::optional<QString> token() const override { return _auth.token(); }
    bool signInInProgress() const override { return _auth.loggingIn(); }
    ValueNotifier<int64_t> &sessionCounter() override { return _auth.sessionChanges(); }
    // Started without waiting: a failure goes to the spawn error reporter and not to the screen.
    void refreshAccount() override { spawn(_auth.refreshAccount()); }
    // The `vx::` is required: inside the class the plain name finds this member, which takes no
    // arguments, and hides the free function.
    QCoro::Task<SignInOutcome> signInToTranslate() override { return vx::signInToTranslate(_context, &_auth); }

private:
    AuthService &_auth;
    QPointer<QWidget> _context;
};

// A free coroutine: a capturing lambda coroutine would keep its captures in a closure that the
// screen may destroy while the question is open. The answer is the profile's: it is kept even when
// the screen that asked was replaced meanwhile.
QCoro::Task<std::optional<QString>> askTargetLanguage(QPointer<Navigator> navigator, QPointer<AppSettings> settings,
                                                      QStringList options)
{
    // The navigator may already be gone when the body runs, and the question needs a live one to
    // open over.
    if (!navigator)
        co_return std::nullopt;
    QCoro::Task<std::optional<QString>> question = confirmTargetLanguage(*navigator, options);
    const std::optional<QString> chosen = co_await std::move(question);
    // Checked after the wait because the settings may have gone while the question was open.
    // Without an answer nothing is stored, so the earlier choice stands.
    if (chosen && settings)
        settings->setTargetLanguage(*chosen);
    co_return chosen;
}

// The sign-in of the shell's account entries: the outcome is the sign-in flow's own to explain,
// the entry only starts it.
QCoro::Task<void> startSignIn(QPointer<QWidget> context, AuthService *auth)
{
    QCoro::Task<LoginOutcome> flow = signIn(context.data(), *auth);
    co_await std::move(flow);
}

// A refresh nobody waits for: its answer changes the configuration, which is all that counts.
QCoro::Task<void> refreshQuietly(ReleaseService *releases)
{
    QCoro::Task<bool> refresh = releases->refresh();
    co_await std::move(refresh);
}

} // namespace

// The authentication and analytics services are dereferenced here, so the composition root must
// have created both before it builds a wiring.
PlayerScreenWiring::PlayerScreenWiring(AppServices &services, Navigator &navigator)
    : _services(services)
    , _navigator(&navigator)
    , _auth(std::make_unique<ServicesAuth>(*services.auth, &navigator))
    , _reports(std::make_unique<AnalyticsPlayerReports>(*services.analytics, services.scenes.get()))
    , _displayAwake(std::make_unique<DisplayKeepAwake>())
    , _notices(std::make_unique<NavigatorNotices>(&navigator))
{
}

// Defined here because the header only forward-declares some of the types its unique_ptr members
// delete.
PlayerScreenWiring::~PlayerScreenWiring() = default;

// The closures capture the services' own pointers and not the wiring, so they depend on the
// services' lifetime alone.
ShellAccount PlayerScreenWiring::shellAccount()
{
    AuthService *auth = _services.auth.get();
    ShellAccount account;
    account.changes = auth;
    account.signedIn = [auth] { return auth->isSignedIn(); };
    account.signingIn = [auth] { return auth->loggingIn(); };
    // The widget is wrapped in a QPointer before the coroutine starts, so a context closed in the
    // meantime reads as null instead of dangling.
    account.signIn = [auth](QWidget *context) { spawn(startSignIn(QPointer<QWidget>(context), auth)); };
    account.cancelSignIn = [auth] { auth->cancelLogin(); };
    Analytics *analytics = _services.analytics.get();
    account.openAccountPage = [auth, analytics](QWidget *context) {
        openAccountPage(context, *auth, [analytics](const QString &name, const MetricProps &props) {
            analytics->track(name, props);
        });
    };
    return account;
}

// Every call fills a new struct, but the adapters behind it are shared by all screens of this
// wiring: two screens use the same sign-in, reports, notices and keep-awake objects.
PlayerScreenServices PlayerScreenWiring::screenServices()
{
    // Closures below capture `s` by reference and outlive this call. That works because they bind
    // to the AppServices object itself, not to this local name for it.
    AppServices &s = _services;
    PlayerScreenServices screen;
    screen.settings = s.settings.get();
    screen.preferences = s.preferences;
    screen.library = s.library.get();
    screen.metrics = s.metrics.get();
    screen.offline = s.offlineCaptions;
    screen.extractor = s.extractor;
    screen.auth = _auth.get();
    screen.reports = _reports.get();
    // Asked again at each call, so a screen already open sees a policy that a refresh has
    // replaced.
    screen.policy = [&s] { return s.releases->runtimePolicy(); };
    screen.api = [&s]() -> std::optional<VxApiClient> { return s.api(); };
    screen.needsTargetLanguageChoice = [&s] { return s.needsTargetLanguageChoice(); };
    QPointer<Navigator> navigator = _navigator;
    QPointer<AppSettings> settings = s.settings.get();
    screen.askTargetLanguage = [navigator, settings](QStringList options) {
        return askTargetLanguage(navigator, settings, std::move(options));
    };
    screen.notify = [navigator](const QString &text) {
        if (navigator)
            navigator->showNotice(text);
    };
    screen.notices = _notices.get();
    screen.reportError = [&s](std::exception_ptr error) { s.reportError(error, QStringLiteral("player")); };
    DisplayKeepAwake *awake = _displayAwake.get();
    screen.keepDisplayAwake = [awake](bool on) { return awake->set(on); };
    screen.wholeVideoRuns = s.wholeVideoRuns.get();
    screen.failureFixes = &s.failureFixes();
    // Copied at this moment, which is why a later setFailureUpdate does not reach screens that
    // already hold their services.
    screen.showFailureUpdate = _showFailureUpdate;
    screen.routeGate = &s.routeGate;
    screen.audioGate = &s.playbackAudio;
    screen.clock = s.clock;
    auto captions = std::make_shared<PlayerCaptionServices>();
    ReleaseService *releases = s.releases.get();
    captions->presets = [releases] { return releases->captionPresets(); };
    captions->presetsChanged = releases;
    captions->exportServices = subtitleExportServices(*s.settings, *s.auth, s.analytics.get());
    Analytics *analytics = s.analytics.get();
    captions->sheetControl = [analytics](const QString &action, const std::optional<QString> &option,
                                         const std::shared_ptr<AnalyticsAttempt> &attempt, std::optional<int> level,
                                         std::optional<QString> choice) {
        ControlReport report;
        report.action = action;
        report.attempt = attempt;
        report.option = option;
        // An absent level leaves the report's own default in place.
        if (level)
            report.level = *level;
        report.choice = std::move(choice);
        analytics->control(report);
    };
    screen.captions = std::move(captions);
    screen.refreshRelease = [releases] { spawn(refreshQuietly(releases)); };
    screen.wholeVideoLanes = [releases] { return releases->wholeVideoLaneCount(); };
    screen.prefetch = [releases] { return releases->watchPrefetch(); };
    screen.readSituationCopy = [&s] { return s.situationCopy().read(); };
    screen.demoSample = [&s] { return &s.demoSample(); };
    return screen;
}

} // namespace vx
