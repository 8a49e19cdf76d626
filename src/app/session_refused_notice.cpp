#include "src/app/session_refused_notice.h"

#include "src/auth/auth_service.h"
#include "src/i18n/tr.h"
#include "src/i18n/ui_text.h"
#include "src/ui/kit/navigator.h"

#include <QPointer>

#include <memory>

namespace vx {

void watchRefusedSessions(AuthService &auth, Navigator &navigator, std::function<void(QWidget *context)> signIn,
                          QObject *owner)
{
    QPointer<Navigator> shown(&navigator);
    auto handle = std::make_shared<NoticeHandle>();
    auto tell = [shown, signIn = std::move(signIn), handle] {
        if (!shown)
            return;
        auto again = [shown, signIn] {
            if (shown && signIn)
                signIn(shown);
        };
        shown->showNotice(vx::tr(u"登录已失效，请重新登录"), UiText::signIn(), std::move(again),
                          int(kSessionRefusedNoticeTime.count()));
        *handle = NoticeHandle(shown, shown->noticeSerial());
    };
    if (auth.sessionWasRefused() && !auth.isSignedIn())
        tell();
    // Told once the screens have followed the sign-out: an account page that closes itself
    // then would bring its navigator's pages back over a notice shown before.
    QObject::connect(&auth, &AuthService::sessionRefused, owner, tell, Qt::QueuedConnection);
    QPointer<AuthService> watched(&auth);
    QObject::connect(&auth, &ChangeNotifier::changed, owner, [watched, handle] {
        if (watched && watched->isSignedIn())
            handle->close();
    });
}

} // namespace vx
