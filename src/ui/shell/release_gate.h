// The release gate around the desktop shell: the forced-update page while this version is
// refused, otherwise the optional-update dialog when its schedule says so and then the due
// announcements; a configuration refresh when the application comes back to the foreground,
// and the analytics told about going away and coming back. Also the manual update check and the
// start of an update.
// Thread contract: UI thread only. Prompt passes await dialogs; every step after an await
// re-checks that the gate still stands.
#pragma once

#include "src/ui/shell/shell_services.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QStackedLayout;

namespace vx {

class ReleaseService;

// The version every update text and event names: the one the service demanded when it refused
// this version, else the latest release, else empty.
QString updateTargetVersion(const ReleaseService &releases);

// Reports "update_notice_download_click" and opens the download page (or the site's home page)
// marked with the update source.
void startUpdate(const ShellServices &services, bool required, const std::optional<QString> &failureCode = {});

// The optional-update dialog over `context`'s navigator; completes when it has closed.
QCoro::Task<void> showOptionalUpdate(QWidget *context, ShellServices services);

// The manual check: a forced refresh, then "up to date", the optional dialog, or the failure
// notice. Two checks at once share one refresh.
QCoro::Task<void> checkForUpdate(QWidget *context, ShellServices services);

class ForcedUpdatePage : public QWidget {
    Q_OBJECT
public:
    ForcedUpdatePage(ShellServices services, QWidget *parent = nullptr);
    // Rewrites the detail for the current target version.
    void refresh();
    QString detailText() const;

private:
    ShellServices _services;
    QLabel *_heading;
    QLabel *_detail;
    QPushButton *_update;
};

class ReleaseGate : public QWidget {
    Q_OBJECT
public:
    ReleaseGate(ShellServices services, QWidget *child, QWidget *parent = nullptr);
    ~ReleaseGate() override;

    QWidget *child() const { return _child; }
    bool showsForcedPage() const;
    bool prompting() const { return _prompting; }
    const QSet<QString> &shownThisRun() const { return _shownThisRun; }

private:
    void _onRelease();
    void _rebuild();
    QCoro::Task<void> _prompt();
    QCoro::Task<void> _promptPass();
    void _closeRoutesAbove();

    ShellServices _services;
    QWidget *_child;
    ForcedUpdatePage *_forced;
    QStackedLayout *_stack;
    bool _prompting = false;
    bool _rerun = false;
    bool _forcedTracked = false;
    QSet<QString> _shownThisRun;
    std::function<void()> _stopObserving;
};

} // namespace vx
