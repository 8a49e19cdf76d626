// signIn over a screen: its dialogs open over the navigator the screen stands in.
#include "src/ui/account/sign_in.h"

#include "src/auth/login_attempt.h"
#include "src/i18n/tr.h"
#include "src/i18n/ui_text.h"
#include "src/ui/kit/dialogs.h"
#include "src/ui/kit/navigator.h"

#include <QPointer>

#include <memory>

namespace vx {

// The UI texts cannot see the sign-in library, so they keep the port as a number of their own.
static_assert(kSignInLoopbackPort == kLoginPort, "the port the texts name is the one sign-in listens on");

namespace {

QCoro::Task<RouteResult> showAlert(QPointer<QWidget> view, const QString &text,
                                   std::vector<std::pair<AppDialogAction, RouteResult>> actions)
{
    return showChoiceDialog(std::move(view), UiText::signIn(), text, std::move(actions));
}

} // namespace

SignInDialogs signInDialogsOver(QWidget *context)
{
    QPointer<QWidget> view(context);
    SignInDialogs dialogs;
    dialogs.stillShown = [view] { return view && view->isVisible(); };
    dialogs.showPortInUse = [view]() -> QCoro::Task<void> {
        // Built before the wait: a braced list inside an awaited call is destroyed twice on g++ 12.
        std::vector<std::pair<AppDialogAction, RouteResult>> actions;
        actions.emplace_back(AppDialogAction{vx::tr(u"确定"), {}, true}, QVariant(true));
        co_await showAlert(view, UiText::loginPortInUse(kLoginPort), std::move(actions));
    };
    dialogs.askRetryOffline = [view]() -> QCoro::Task<bool> {
        std::vector<std::pair<AppDialogAction, RouteResult>> actions;
        actions.emplace_back(AppDialogAction{vx::tr(u"关闭"), {}}, QVariant(false));
        actions.emplace_back(AppDialogAction{UiText::retry(), {}, true}, QVariant(true));
        const RouteResult answer = co_await showAlert(view, UiText::signInOffline(), std::move(actions));
        co_return answer && answer->toBool();
    };
    return dialogs;
}

QCoro::Task<LoginOutcome> signIn(QWidget *context, AuthService &auth, bool toTranslate)
{
    // A named task: the dialogs (an aggregate of closures) built inside the awaited call would be
    // destroyed twice on g++ 12.
    auto flow = signIn(signInDialogsOver(context), auth, toTranslate);
    co_return co_await std::move(flow);
}

} // namespace vx
