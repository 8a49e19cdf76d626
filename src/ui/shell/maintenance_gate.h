// Two notices the service's state raises over the whole application: the maintenance dialog
// (once per expected end) over whatever route is open, and the short notice offering the update
// that fixes a translation failure the user just met.
// Thread contract: UI thread only.
#pragma once

#include "src/release/update_fix.h"
#include "src/ui/shell/shell_services.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QPointer>
#include <QSet>
#include <QWidget>

namespace vx {

class Navigator;

// The dialog's body, in Chinese when the UI locale begins with "zh", else English; never from
// the text table. `now` decides whether the expected end has passed.
QString maintenanceText(const MaintenanceInfo &info, const QDateTime &now, const QString &uiLocale);
QString maintenanceTitle(const QString &uiLocale);

class MaintenanceGate : public QWidget {
    Q_OBJECT
public:
    // `navigator` is where the dialog opens; it may come later (setNavigator) or go away. The
    // notice holder may come later too (setNotice): the root view has it once the services exist.
    MaintenanceGate(MaintenanceNotice *notice, Navigator *navigator, QWidget *child, Clock &clock = systemClock(),
                    QWidget *parent = nullptr);

    void setNavigator(Navigator *navigator);
    void setNotice(MaintenanceNotice *notice);
    bool showing() const { return _showing; }
    const QSet<QString> &shownEtas() const { return _shownEtas; }

private:
    void _notice();
    void _check();
    QCoro::Task<void> _show(QString text, QString title);

    MaintenanceNotice *_holder = nullptr;
    QPointer<Navigator> _navigator;
    Clock &_clock;
    bool _showing = false;
    bool _checkQueued = false;
    QSet<QString> _shownEtas;
};

// The failure-update notice in `messages` (the navigator of the window); nothing without one,
// and the fix then stays unmarked so it can be offered again.
void showFailureUpdate(Navigator *messages, const ShellServices &services, const PendingFix &fix);
void markFailureUpdateShown(const ShellServices &services, const PendingFix &fix);
void failureUpdateAction(const ShellServices &services, const PendingFix &fix);
// The version the notice names: the latest platform release, or empty.
QString failureUpdateVersion(const ShellServices &services);
QString failureUpdateText(const ShellServices &services, const PendingFix &fix);

inline constexpr int kFailureUpdateNoticeMs = 8000;

} // namespace vx
