// The root view: set once into the engine's root view slot, it never changes. Inside it, the
// title bar frame around the navigator, whose home is one stacked container that swaps its
// pages (progress, failure, shell): replacing the root view would delete a video view's GL
// context with it. Boot builds the services and the tabs, then shows the shell.
// Thread contract: UI thread only.
#pragma once

#include "src/app/app_services.h"
#include "src/ui/shell/shell_services.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace vx {

class AcquisitionPrompt;
class AppLifecycle;
class DesktopShell;
class DesktopTitleBarFrame;
class MaintenanceGate;
class Navigator;
class PlayerScreenWiring;
class PlayerView;
class ReleaseGate;
class TabsModel;

inline constexpr char kOpenedPreferenceKey[] = "vx.opened";
// The longest the exit waits for the last analytics batch.
inline constexpr int kExitFlushMs = 2000;

// The page shown when boot failed: what happened, in plain words, and a retry.
class StartFailureView : public QWidget {
    Q_OBJECT
public:
    explicit StartFailureView(std::function<void()> retry, QWidget *parent = nullptr);
    void retranslate();

private:
    QLabel *_title;
    QLabel *_body;
    QPushButton *_retry;
};

struct AppRootOptions {
    std::function<QCoro::Task<std::unique_ptr<AppServices>>(AppHost host)> createServices;
    std::function<QCoro::Task<std::unique_ptr<TabsModel>>(AppServices &services)> loadTabs;
    // The system's locale as a language tag; QLocale::system() when empty.
    std::function<QString()> systemLocaleTag;
};

class AppRoot : public QWidget {
    Q_OBJECT
public:
    enum class Stage { progress, failed, shell };

    // Starts boot at once (not awaited). `host.lifecycle` is ignored: the root owns the life
    // cycle of the window it stands in.
    AppRoot(AppHost host, AppRootOptions options = {}, QWidget *parent = nullptr);
    ~AppRoot() override;

    Stage stage() const { return _stage; }
    AppServices *services() const { return _services.get(); }
    TabsModel *tabs() const { return _tabs.get(); }
    AppLifecycle &lifecycle() const { return *_lifecycle; }
    Navigator *navigator() const { return _navigator; }
    DesktopTitleBarFrame *frame() const { return _frame; }
    ReleaseGate *releaseGate() const { return _releaseGate; }
    MaintenanceGate *maintenanceGate() const { return _maintenance; }
    QStackedWidget *stage_container() const { return _stack; }
    // The window's content once boot is done.
    DesktopShell *shell() const { return _shell; }
    // The player screen shown, if any.
    PlayerView *playerView() const;
    // The failures boot met, in order (each also reported once a reporter exists).
    const std::vector<QString> &bootFailures() const { return _bootFailures; }
    int bootAttempts() const { return _bootAttempts; }
    int rebuilds() const { return _rebuilds; }

    // Boot again after a failure; nothing that boot already made is made twice.
    void retry();
    // Theme and UI language from the settings (and the system), applied to every page.
    void rebuild();

Q_SIGNALS:
    void stageChanged(Stage stage);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    static QCoro::Task<void> boot(QPointer<AppRoot> self);
    void startCreatingServices();
    void setStage(Stage stage);
    void showWindow();
    void failed(std::exception_ptr error);
    void onSettings();
    void prepareExit();
    void flushAnalyticsBeforeExit();
    ShellServices shellServices();

    AppHost _host;
    AppRootOptions _options;
    std::unique_ptr<AppLifecycle> _lifecycle;
    std::unique_ptr<AppServices> _services;
    // The services being made, or why their making failed at once, until boot takes them up.
    std::optional<QCoro::Task<std::unique_ptr<AppServices>>> _creating;
    std::exception_ptr _creationFailure;
    std::unique_ptr<TabsModel> _tabs;
    DesktopTitleBarFrame *_frame = nullptr;
    Navigator *_navigator = nullptr;
    QStackedWidget *_stack = nullptr;
    QWidget *_progress = nullptr;
    StartFailureView *_failure = nullptr;
    MaintenanceGate *_maintenance = nullptr;
    // The release gate around the shell: the forced-update page, update and announcement prompts.
    ReleaseGate *_releaseGate = nullptr;
    DesktopShell *_shell = nullptr;
    std::unique_ptr<PlayerScreenWiring> _screens;
    Stage _stage = Stage::progress;
    bool _booting = false;
    bool _opened = false;
    bool _listening = false;
    bool _keyringNoticeWired = false;
    bool _exitPrepared = false;
    bool _themeApplied = false;
    int _bootAttempts = 0;
    int _rebuilds = 0;
    std::optional<QString> _uiLanguage;
    std::optional<QString> _appearance;
    std::vector<QString> _bootFailures;
    std::vector<std::exception_ptr> _unreported;
    QPointer<QWidget> _watchedWindow;
    // Offers the acquisition survey after a translated viewing; made once boot has the services.
    std::unique_ptr<AcquisitionPrompt> _acquisitionPrompt;
};

} // namespace vx
