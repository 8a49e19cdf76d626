/*
 * Connects the acquisition prompt to the live services, the navigator and the analytics events.
 * The closures in its inputs answer whether the app is in front and the account is eligible, and
 * carry out the presenting, showing and tracking. The analytics observer is then wrapped so that
 * events reach the prompt as well.
 */
#include "src/app/acquisition_wiring.h"

#include "src/app/app_lifecycle.h"
#include "src/app/app_services.h"
#include "src/auth/auth_service.h"
#include "src/messages/acquisition.h"
#include "src/telemetry/analytics.h"
#include "src/ui/account/acquisition_survey.h"
#include "src/ui/kit/navigator.h"

#include <QPointer>

namespace vx {

std::unique_ptr<AcquisitionPrompt> acquisitionPrompt(AppServices &services, Navigator *navigator,
                                                     AppLifecycle *lifecycle)
{
    // These pointers turn null when their objects are destroyed, so a closure that outlives one of
    // them takes its fallback instead of using a dead object.
    QPointer<AppServices> s(&services);
    QPointer<AuthService> auth(services.auth.get());
    QPointer<Navigator> nav(navigator);
    QPointer<AppLifecycle> life(lifecycle);
    // Shared by the present and show closures. services.auth is dereferenced here and must already
    // exist.
    auto api = std::make_shared<AcquisitionApi>(*services.auth, kAcquisitionTimeout);
    AcquisitionTrack track = [s](const QString &name, const MetricProps &props) {
        if (s)
            s->track(name, props);
    };

    AcquisitionPromptInputs inputs;
    inputs.foreground = [life] { return !life || life->inForeground(); };
    inputs.eligible = [auth] {
        return auth && auth->account() && auth->account()->acquisition && auth->account()->acquisition->promptPending;
    };
    inputs.present = [api] { return api->present(); };
    // Gives false without showing anything when the navigator is gone or not visible; without an
    // account the survey opens with an empty state.
    inputs.show = [nav, auth, api, track]() -> QCoro::Task<bool> {
        if (!nav || !nav->isVisible())
            co_return false;
        std::optional<AcquisitionState> state;
        if (auth && auth->account())
            state = auth->account()->acquisition;
        auto showing = showAcquisitionSurvey(QPointer<QWidget>(nav.data()), api, state, track,
                                             QString::fromLatin1(kAcquisitionAfterCue));
        co_return co_await std::move(showing);
    };
    inputs.track = track;
    inputs.clock = services.clock;
    auto prompt = std::make_unique<AcquisitionPrompt>(std::move(inputs));

    // The observer installed before (install telemetry, the review prompt) hears every event first.
    QPointer<AcquisitionPrompt> watcher(prompt.get());
    // Copied out first because the new observer has to call it. Each call of this function adds
    // another link to that chain, and once the prompt is destroyed its link just passes events on.
    Analytics::EventHook kept = services.analytics->observer();
    services.analytics->setObserver([kept, watcher](const QString &name, const MetricProps &props) {
        if (kept)
            kept(name, props);
        if (watcher)
            watcher->observe(name, props);
    });
    return prompt;
}

} // namespace vx
