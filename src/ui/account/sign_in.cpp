#include "src/ui/account/sign_in.h"

#include "src/auth/auth_service.h"
#include "src/i18n/tr.h"

#include <QPointer>

namespace vx {

QString signInTitle()
{
    return vx::tr(u"登录 / 注册");
}

QString loginPortInUseText(int port)
{
    return vx::tr(u"登录需要用到本机端口 {0}，但它正被占用：可能是另一个 Veltrano 窗口还在等浏览器登录，也可能是其他程序。"
                  u"请关闭其他 Veltrano 窗口（必要时在任务管理器里结束），或关闭占用这个端口的程序，然后重新登录。",
                  {port});
}

QString signInOfflineText()
{
    return vx::tr(u"连不上 Veltrano，请检查网络连接后重试。");
}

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
