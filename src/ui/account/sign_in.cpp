#include "src/ui/account/sign_in.h"

#include "src/auth/auth_service.h"

#include <QPointer>

namespace vx {

QCoro::Task<LoginOutcome> signIn(SignInDialogs dialogs, AuthService &auth, bool toTranslate)
{
    QPointer<AuthService> service(&auth);
    // A caller that joins a running sign-in shares its outcome but leaves the retry question
    // to the caller that started it.
    const bool joined = auth.loggingIn();
    const LoginOutcome outcome = co_await auth.login();
    if (!dialogs.stillShown || !dialogs.stillShown())
        co_return outcome;
    if (outcome == LoginOutcome::portInUse) {
        if (dialogs.showPortInUse)
            co_await dialogs.showPortInUse();
        co_return LoginOutcome::portInUse;
    }
    if (outcome == LoginOutcome::failed && !joined && service
        && (service->loginFailure() == LoginFailure::network || service->loginFailure() == LoginFailure::timeout)) {
        const bool retry = dialogs.askRetryOffline ? co_await dialogs.askRetryOffline() : false;
        if (retry && service && dialogs.stillShown()) {
            // A named task: a temporary aggregate inside an awaited call is destroyed twice on g++ 12.
            auto again = signIn(std::move(dialogs), *service, toTranslate);
            co_return co_await std::move(again);
        }
        co_return LoginOutcome::cancelled;
    }
    co_return outcome;
}

} // namespace vx
