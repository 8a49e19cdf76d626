/*
 * Shows a maintenance dialog over the app when a notice is present, and offers an update that
 * fixes an earlier failure. For maintenance, a new notice holder, a changed notice or a new
 * navigator all lead to one queued check, which opens at most one dialog at a time and one for
 * each expected end time. Closing the dialog queues another check, so a notice that changed
 * meanwhile gets its turn. The failure-update functions below keep no state of their own and work
 * through the optional services they are given.
 */
#include "src/ui/shell/maintenance_gate.h"

#include "base/spawn.h"
#include "src/i18n/tr.h"
#include "src/i18n/ui_text.h"
#include "src/release/release_service.h"
#include "src/telemetry/analytics.h"
#include "src/ui/kit/dialogs.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/shell/release_gate.h"

#include <QTimer>
#include <QVBoxLayout>

namespace vx {

namespace {

// Matches by prefix, so zh, zh-CN and zh_Hant all count; every other locale gets the English text.
bool chinese(const QString &uiLocale)
{
    return uiLocale.startsWith(QLatin1String("zh"));
}

// Names a notice by its end time in UTC, so the same instant written in two time zones gives one
// key. All notices without an end time share one key.
QString etaKey(const MaintenanceInfo &info)
{
    return info.eta ? info.eta->toUTC().toString(Qt::ISODateWithMs) : QStringLiteral("unknown");
}

} // namespace

QString maintenanceTitle(const QString &uiLocale)
{
    return chinese(uiLocale) ? QStringLiteral("维护中") : QStringLiteral("Maintenance in progress");
}

QString maintenanceText(const MaintenanceInfo &info, const QDateTime &now, const QString &uiLocale)
{
    static const char *const kMonths[]
        = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const bool zh = chinese(uiLocale);
    QStringList lines;
    // Converted once, so that the comparison and the printed date and time both use UTC.
    const std::optional<QDateTime> eta = info.eta ? std::optional<QDateTime>(info.eta->toUTC()) : std::nullopt;
    // An end time equal to now already counts as passed, which adds the opening line and changes
    // the label of the time.
    const bool passed = eta && *eta <= now;
    if (passed)
        lines << (zh ? QStringLiteral("维护仍在继续。") : QStringLiteral("Maintenance is continuing."));
    lines << (zh ? QStringLiteral("翻译与账户服务暂时不可用。")
                 : QStringLiteral("Translation and account services are temporarily unavailable."));
    if (eta) {
        const QDate date = eta->date();
        const QString hhmm = eta->time().toString(QStringLiteral("HH:mm"));
        if (zh) {
            lines << QStringLiteral("%1：%2年%3月%4日 %5 UTC")
                         .arg(passed ? QStringLiteral("原预计恢复") : QStringLiteral("预计恢复"))
                         .arg(date.year())
                         .arg(date.month())
                         .arg(date.day())
                         .arg(hhmm);
        } else {
            // The month comes from the fixed English table, so it does not follow the system
            // locale. An end time of 14:30 at +08:00 on 5 March 2025 reads "Expected back Mar 5,
            // 2025 at 06:30 UTC."
            lines << QStringLiteral("%1 %2 %3, %4 at %5 UTC.")
                         .arg(passed ? QStringLiteral("Previously expected back") : QStringLiteral("Expected back"),
                              QLatin1String(kMonths[date.month() - 1]))
                         .arg(date.day())
                         .arg(date.year())
                         .arg(hhmm);
        }
    }
    lines << (zh ? QStringLiteral("请稍后重试。") : QStringLiteral("Please try again later."));
    return lines.join(QStringLiteral("\n\n"));
}

MaintenanceGate::MaintenanceGate(MaintenanceNotice *notice, Navigator *navigator, QWidget *child, Clock &clock,
                                 QWidget *parent)
    : QWidget(parent)
    , _navigator(navigator)
    , _clock(clock)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (child)
        layout->addWidget(child);
    setNotice(notice);
}

void MaintenanceGate::setNotice(MaintenanceNotice *notice)
{
    // The old holder is disconnected first, or its changes would go on queuing checks. Null is
    // accepted and leaves the gate with nothing to show.
    if (_holder)
        disconnect(_holder, nullptr, this, nullptr);
    _holder = notice;
    if (_holder)
        connect(_holder, &ChangeNotifier::changed, this, &MaintenanceGate::_notice);
    _notice();
}

void MaintenanceGate::setNavigator(Navigator *navigator)
{
    _navigator = navigator;
    _notice();
}

void MaintenanceGate::_notice()
{
    // After the next frame: the notice may arrive while the window is still being laid out.
    if (_checkQueued)
        return;
    // Several calls before the timer fires share one check. The flag is cleared before the check
    // runs, so that later calls can queue again.
    _checkQueued = true;
    QTimer::singleShot(0, this, [this] {
        _checkQueued = false;
        _check();
    });
}

void MaintenanceGate::_check()
{
    // A notice that arrives while a dialog is open is not lost: _show queues a new check once it
    // closes.
    if (_showing)
        return;
    if (!_holder)
        return;
    const std::optional<MaintenanceInfo> &info = _holder->value();
    // This must come before the key is recorded. A notice that arrives without a navigator stays
    // unmarked, and setNavigator queues the check that shows it.
    if (!info || !_navigator)
        return;
    const QString key = etaKey(*info);
    if (_shownEtas.contains(key))
        return;
    _shownEtas.insert(key);
    const QString locale = currentUiLocale();
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(_clock.nowMs(), Qt::UTC);
    spawn(_show(maintenanceText(*info, now, locale), maintenanceTitle(locale)));
}

// Text and title are taken by value because the coroutine is still suspended after the caller's
// temporaries have gone.
QCoro::Task<void> MaintenanceGate::_show(QString text, QString title)
{
    QPointer<MaintenanceGate> self(this);
    _showing = true;
    std::vector<std::pair<AppDialogAction, RouteResult>> actions{{{vx::tr("关闭"), {}, true}, std::nullopt}};
    auto dialog = showChoiceDialog(_navigator.data(), title, text, std::move(actions));
    co_await std::move(dialog);
    // The gate can be destroyed while the dialog is open, so no member may be touched before this
    // test.
    if (!self)
        co_return;
    self->_showing = false;
    // A notice that changed while the dialog was open is considered at once.
    self->_notice();
}

// ---------------------------------------------------------------- failure update

QString failureUpdateVersion(const ShellServices &services)
{
    // Empty when there is no release service or it has no release for this platform.
    if (services.releases && services.releases->release().platformRelease)
        return services.releases->release().platformRelease->latest;
    return {};
}

QString failureUpdateText(const ShellServices &services, const PendingFix &fix)
{
    const QString version = failureUpdateVersion(services);
    return fix.window ? UiText::fixesMissingSubtitles(version) : UiText::fixesLastFailure(version);
}

void showFailureUpdate(Navigator *messages, const ShellServices &services, const PendingFix &fix)
{
    // Returns before marking, so a fix that had nowhere to appear is not recorded as shown.
    if (!messages)
        return;
    // The action runs after this function has returned, so it holds its own copies of the services
    // and the fix.
    messages->showNotice(
        failureUpdateText(services, fix), UiText::update(), [services, fix] { failureUpdateAction(services, fix); },
        kFailureUpdateNoticeMs);
    markFailureUpdateShown(services, fix);
}

void markFailureUpdateShown(const ShellServices &services, const PendingFix &fix)
{
    // The record of shown fixes and the analytics event are independent: either service may be
    // absent without stopping the other.
    if (services.failureFixes)
        services.failureFixes->shown(fix.fix);
    if (services.analytics)
        services.analytics->track(QStringLiteral("update_notice_shown"),
                                  {{QStringLiteral("targetVersion"), failureUpdateVersion(services)},
                                   {QStringLiteral("required"), false},
                                   {QStringLiteral("trigger"), QStringLiteral("failure")},
                                   {QStringLiteral("code"), fix.fix.code}});
}

void failureUpdateAction(const ShellServices &services, const PendingFix &fix)
{
    // Passes on the failure's code, the same one the shown event reports.
    startUpdate(services, false, fix.fix.code);
}

} // namespace vx
