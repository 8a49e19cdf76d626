/*
 * Carries the shell's actions to the tabs, the account and the mail program. Picking a file waits
 * for the dialog, checks that the window and tabs still exist, then either navigates the active
 * tab or shows a notice. Functions supplied in the services are preferred, with built-in fallbacks
 * for the picker, the mailbox and the browser.
 */
#include "src/ui/shell/shell_open.h"

#include "src/i18n/tr.h"
#include "src/store/local_paths.h"
#include "src/tabs/tabs_model.h"
#include "src/ui/kit/dialogs.h"
#include "src/ui/kit/file_picker.h"
#include "src/ui/kit/navigator.h"

#include <QUrl>

namespace vx {

QString supportMailbox()
{
    return QString::fromUtf8(VX_SUPPORT_MAIL);
}

void openLocal(TabsModel &tabs, const QString &path, const QString &via)
{
    tabs.navigate(tabs.activeTab(), path, via);
}

void showShellNotice(QWidget *context, const QString &text)
{
    if (Navigator *navigator = context ? Navigator::of(context) : nullptr)
        navigator->showNotice(text);
}

QCoro::Task<std::optional<PlatformFile>> pickOneFile(const ShellServices &services, QWidget *context)
{
    if (services.pickFile)
        return services.pickFile(context);
    return FilePicker::pickFile(context, FileType::any);
}

QCoro::Task<void> pickLocal(QPointer<QWidget> context, QPointer<TabsModel> tabs, ShellServices services)
{
    // Captures the coroutine's own parameter, which lives in its frame across the wait; the
    // QPointer turns null if the widget is destroyed meanwhile.
    const auto shown = [&context] { return context && context->isVisible(); };
    try {
        QCoro::Task<std::optional<PlatformFile>> dialog = pickOneFile(services, context.data());
        const std::optional<PlatformFile> picked = co_await std::move(dialog);
        // A cancelled dialog, an empty path, a hidden window or vanished tabs end quietly, before
        // anything is dereferenced.
        if (!picked || picked->path.isEmpty() || !shown() || !tabs)
            co_return;
        if (isKnownNonMediaFile(picked->path)) {
            showShellNotice(context, vx::tr(u"这个文件不是视频或音频，请选择视频或音频文件"));
            co_return;
        }
        openLocal(*tabs, picked->path, QString::fromLatin1(kViaPicker));
    } catch (...) {
        // An exception from the dialog or the opening stops here and becomes a notice, provided
        // there is still a visible window to show it in.
        if (shown())
            showShellNotice(context, vx::tr(u"没能读取所选文件，请重试或换一个文件"));
    }
}

void openDesktopAccount(QWidget *context, const ShellServices &services)
{
    const ShellAccount &account = services.account;
    // A missing function counts as signed out.
    const bool signedIn = account.signedIn && account.signedIn();
    if (!signedIn) {
        if (account.signIn)
            account.signIn(context);
        return;
    }
    if (account.openAccountPage)
        account.openAccountPage(context);
}

QString desktopFeedbackUrl(const QString &mail, const QString &appVersion)
{
    // Encoded in full, so that no "&", "+", blank or line break of the texts changes the address.
    const auto encode = [](const QString &text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); };
    // With version "1.2" the body becomes "%0A%0AVeltrano%201.2".
    return QStringLiteral("mailto:") + mail + QStringLiteral("?subject=")
        + encode(QStringLiteral("Veltrano App ") + vx::tr(u"联系支持")) + QStringLiteral("&body=")
        + encode(QStringLiteral("\n\nVeltrano ") + appVersion);
}

void sendDesktopFeedback(const ShellServices &services)
{
    const QString mail = services.supportMail.isEmpty() ? supportMailbox() : services.supportMail;
    const QString url = desktopFeedbackUrl(mail, services.appVersion);
    if (services.openExternal)
        services.openExternal(url);
    else
        openExternal(url);
}

} // namespace vx
