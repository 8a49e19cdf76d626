#include "src/app/app_root.h"

#include "base/after_queued.h"
#include "base/spawn.h"
#include "platform/system_proxy/system_proxy.h"
#include "player/native_players.h"
#include "protocol/client_headers.h"
#include "src/app/acquisition_wiring.h"
#include "src/app/app_lifecycle.h"
#include "src/app/error_hooks.h"
#include "src/app/player_screen_wiring.h"
#include "src/app/session_refused_notice.h"
#include "src/i18n/tr.h"
#include "src/messages/acquisition.h"
#include "src/messages/message_center.h"
#include "src/store/app_settings.h"
#include "src/store/local_paths.h"
#include "src/store/preferences_store.h"
#include "src/tabs/tabs_model.h"
#include "src/telemetry/analytics.h"
#include "src/telemetry/crash_reports.h"
#include "src/telemetry/telemetry_context.h"
#include "src/ui/kit/desktop_file_drop.h"
#include "src/ui/kit/desktop_title_bar.h"
#include "src/ui/kit/desktop_window.h"
#include "src/ui/kit/layout_direction.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/kit/theme.h"
#include "src/ui/shell/desktop_library.h"
#include "src/ui/shell/desktop_shell.h"
#include "src/ui/shell/maintenance_gate.h"
#include "src/ui/shell/release_gate.h"
#include "src/ui/shell/shell_open.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QDebug>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace vx {

namespace {

// A centred circular progress indicator in the primary colour.
class ProgressRing : public QWidget {
public:
    explicit ProgressRing(QWidget *parent = nullptr) : QWidget(parent), _timer(new QTimer(this))
    {
        _timer->setInterval(33);
        connect(_timer, &QTimer::timeout, this, [this] {
            _angle = (_angle + 12) % 360;
            // Only the ring: a whole page sent to the display server thirty times a second keeps
            // it (and every paint that must wait for it) busy while the start goes on.
            update(ring().toAlignedRect().adjusted(-kPen, -kPen, kPen, kPen));
        });
    }

protected:
    // It turns only while it shows: the stack keeps it for a retry after the start.
    void showEvent(QShowEvent *) override { _timer->start(); }
    void hideEvent(QHideEvent *) override { _timer->stop(); }
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(currentTheme().roles().primary, kPen, Qt::SolidLine, Qt::RoundCap);
        painter.setPen(pen);
        painter.drawArc(ring(), -_angle * 16, 270 * 16);
    }

private:
    static constexpr int kSide = 36;
    static constexpr int kPen = 4;

    QRectF ring() const { return QRectF((width() - kSide) / 2.0, (height() - kSide) / 2.0, kSide, kSide); }

    QTimer *_timer;
    int _angle = 0;
};

QLabel *centredLabel(QWidget *parent, int pixelSize, bool variant)
{
    auto *label = new QLabel(parent);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    label->setFont(font);
    if (variant)
        label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// The tag of the locale Qt reads from the system, as "language-Script-REGION".
QString systemTag()
{
    return QLocale::system().name().replace(QLatin1Char('_'), QLatin1Char('-'));
}

} // namespace

StartFailureView::StartFailureView(std::function<void()> retry, QWidget *parent) : QWidget(parent)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(48, 32, 48, 32);
    column->setSpacing(12);
    column->addStretch(1);
    _title = centredLabel(this, 22, false);
    _body = centredLabel(this, 14, true);
    _retry = new QPushButton(this);
    _retry->setObjectName(QStringLiteral("vxRetry"));
    setButtonRole(_retry, "filled");
    column->addWidget(_title);
    column->addWidget(_body);
    column->addSpacing(8);
    column->addWidget(_retry, 0, Qt::AlignHCenter);
    column->addStretch(1);
    connect(_retry, &QPushButton::clicked, this, [retry = std::move(retry)] {
        if (retry)
            retry();
    });
    retranslate();
}

void StartFailureView::retranslate()
{
    _title->setText(vx::tr(u"Veltrano 没能启动"));
    _body->setText(vx::tr(u"启动时出了问题。请重试；如果问题依旧，请重新安装 Veltrano。"));
    _retry->setText(vx::tr(u"重试"));
}

AppRoot::AppRoot(AppHost host, AppRootOptions options, QWidget *parent)
    : QWidget(parent), _host(host), _options(std::move(options)), _lifecycle(std::make_unique<AppLifecycle>())
{
    _host.lifecycle = _lifecycle.get();
    if (!_options.createServices)
        _options.createServices = [](AppHost h) { return AppServices::create(h); };
    if (!_options.loadTabs) {
        _options.loadTabs = [](AppServices &services) {
            std::shared_ptr<PreferencesStore> store = services.preferences;
            return TabsModel::load(
                {[store] { return store->getString(QString::fromLatin1(kTabsPreferenceKey)); },
                 [store](const QString &text) { store->setString(QString::fromLatin1(kTabsPreferenceKey), text); }});
        };
    }
    if (!_options.systemLocaleTag)
        _options.systemLocaleTag = systemTag;
    // The services' first steps wait on things outside the process (the keyring above all):
    // they get going while the pages are built, and boot takes them up.
    startCreatingServices();

    _stack = new QStackedWidget;
    _progress = new ProgressRing;
    _failure = new StartFailureView([this] { retry(); });
    _stack->addWidget(_progress);
    _stack->addWidget(_failure);
    _navigator = new Navigator;
    _navigator->setHome(_stack);
    // The maintenance dialog opens over whatever route is showing; the notice arrives with the
    // services.
    _maintenance = new MaintenanceGate(nullptr, _navigator, _navigator);
    _frame = new DesktopTitleBarFrame(_maintenance);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_frame);
    setAutoFillBackground(true);

    rebuild();
    connect(qApp, &QCoreApplication::aboutToQuit, this, &AppRoot::prepareExit);
    spawn(boot(QPointer<AppRoot>(this)));
}

AppRoot::~AppRoot()
{
    // The player screens save their positions and let their players go while the services and
    // their wiring stand.
    delete _shell;
    _shell = nullptr;
    _screens.reset();
    // The reporter slot must not outlive the services it reports through.
    if (_services)
        setClientErrorReporter({});
    if (_services && _services->settings)
        disconnect(_services->settings.get(), nullptr, this, nullptr);
    if (_watchedWindow)
        _watchedWindow->removeEventFilter(this);
}

void AppRoot::setStage(Stage stage)
{
    _stage = stage;
    switch (stage) {
    case Stage::progress:
        _stack->setCurrentWidget(_progress);
        break;
    case Stage::failed:
        _stack->setCurrentWidget(_failure);
        showWindow();
        break;
    case Stage::shell:
        _stack->setCurrentWidget(_releaseGate);
        // After the work the start queued, the launch file's opening among it: the window's first
        // content is then the player screen of that file.
        afterQueuedWork(this, [this] { showWindow(); });
        break;
    }
    Q_EMIT stageChanged(stage);
}

void AppRoot::showWindow()
{
    // The host leaves its window hidden until its content is there (or its own deadline passed);
    // a root standing alone, in a tool or a test, is shown by whoever made it.
    QWidget *top = window();
    if (top != this && !top->isVisible())
        top->show();
}

void AppRoot::retry()
{
    if (_booting || _stage != Stage::failed)
        return;
    setStage(Stage::progress);
    spawn(boot(QPointer<AppRoot>(this)));
}

void AppRoot::failed(std::exception_ptr error)
{
    const QString text = describeError(error);
    qWarning().noquote() << "start-up failed:" << text;
    _bootFailures.push_back(text);
    if (_services)
        _services->reportError(error, QStringLiteral("boot"));
    else
        _unreported.push_back(error);
    setStage(Stage::failed);
}

QCoro::Task<void> AppRoot::boot(QPointer<AppRoot> self)
{
    self->_booting = true;
    ++self->_bootAttempts;
    try {
        if (!self->_services) {
            if (!self->_creating && !self->_creationFailure)
                self->startCreatingServices();
            if (std::exception_ptr failure = std::exchange(self->_creationFailure, nullptr))
                std::rethrow_exception(failure);
            auto create = std::move(*std::exchange(self->_creating, std::nullopt));
            std::unique_ptr<AppServices> services = co_await std::move(create);
            if (!self)
                co_return;
            self->_services = std::move(services);
            AppServices *s = self->_services.get();
            setClientErrorReporter([s](std::exception_ptr error, const QString &kind) { s->reportError(error, kind); });
            // Failures of earlier attempts go out now that there is somewhere to send them.
            for (std::exception_ptr error : std::exchange(self->_unreported, {}))
                s->reportError(error, QStringLiteral("boot"));
        }
        if (!self->_tabs) {
            auto load = self->_options.loadTabs(*self->_services);
            std::unique_ptr<TabsModel> tabs = co_await std::move(load);
            if (!self)
                co_return;
            self->_tabs = std::move(tabs);
        }
        AppServices &s = *self->_services;
        if (!self->_opened) {
            self->_opened = true;
            const QString key = QString::fromLatin1(kOpenedPreferenceKey);
            const bool firstOpen = s.preferences->getBool(key) != true;
            if (firstOpen)
                s.preferences->setBool(key, true);
            const QString distribution = QString::fromLatin1(
                s.endpoint.clientHeaders.value(wire::kHeaderClientDistribution).value_or(QByteArray()));
            const std::optional<SystemProxy> proxy = readDesktopSystemProxy();
            MetricProps props = openEventProps(*s.preferences, firstOpen, s.endpoint.version, *s.clock);
            props += openContextProps(distribution, proxy && proxy->httpProxy().has_value());
            s.track(QStringLiteral("app_open"), props);
            // Crashes of earlier runs go out alongside boot; a failing scan never stops it.
            QPointer<AppServices> services = &s;
            startCrashReports(
                s.preferences,
                [services](const QString &name, const MetricProps &crash) {
                    if (services)
                        services->track(name, crash);
                },
                QPointer<Metrics>(s.metrics.get()));
        }
        if (!self->_listening) {
            self->_listening = true;
            self->_uiLanguage = s.settings->uiLanguage();
            connect(s.settings.get(), &ChangeNotifier::changed, self.data(), &AppRoot::onSettings);
        }
        // The settings' look and language before the shell is built: its pages are made in them
        // once, not made and then remade.
        self->rebuild();
        if (!std::exchange(self->_keyringNoticeWired, true)) {
            // Said once, in the interface language (applied just above, so a keyring found missing
            // while the services were made is not told in the system's): a session no keyring
            // keeps ends with this run.
            auto memoryOnly = [navigator = QPointer<Navigator>(self->_navigator)] {
                if (navigator)
                    navigator->showNotice(vx::tr(u"没有可用的系统钥匙串：这次登录只保留到 Veltrano 关闭为止。"));
            };
            if (s.sessionInMemoryOnly())
                memoryOnly();
            else
                QObject::connect(&s, &AppServices::sessionKeptInMemoryOnly, self.data(), memoryOnly,
                                 Qt::SingleShotConnection);
        }
        if (!self->_shell) {
            if (!self->_host.messenger)
                throw std::logic_error("the root view needs the host's messenger");
            QPointer<AppRoot> root = self;
            self->_screens = std::make_unique<PlayerScreenWiring>(s, *self->_navigator);
            watchRefusedSessions(
                *s.auth, *self->_navigator,
                [root](QWidget *context) {
                    if (root && root->_screens)
                        root->_screens->shellAccount().signIn(context);
                },
                self.data());
            self->_screens->setFailureUpdate(
                [shell = self->shellServices(), navigator = QPointer<Navigator>(self->_navigator)](
                    const PendingFix &fix) { showFailureUpdate(navigator, shell, fix); });
            // Launch events go to the diagnostics log (from the drop view's start on).
            QPointer<Metrics> metrics(s.metrics.get());
            connect(&LaunchEvents::instance(), &LaunchEvents::happened, self.get(),
                    [metrics](const QString &event, const QStringList &arguments) {
                        if (metrics)
                            metrics->mark(QStringLiteral("launch_event"),
                                          {{QStringLiteral("kind"), event}, {QStringLiteral("arguments"), arguments}});
                    });
            self->_shell = new DesktopShell(self->shellServices(), *self->_tabs);
            self->_releaseGate = new ReleaseGate(self->shellServices(), self->_shell);
            self->_stack->addWidget(self->_releaseGate);
            self->_maintenance->setNotice(&s.maintenance);
        }
        self->_booting = false;
        self->setStage(Stage::shell);
        if (!self->_acquisitionPrompt)
            self->_acquisitionPrompt = acquisitionPrompt(s, self->_navigator, self->_lifecycle.get());
    } catch (...) {
        if (!self)
            co_return;
        self->_booting = false;
        self->failed(std::current_exception());
    }
}

void AppRoot::startCreatingServices()
{
    try {
        _creating.emplace(_options.createServices(_host));
    } catch (...) {
        _creationFailure = std::current_exception();
    }
}

void AppRoot::onSettings()
{
    if (!_services)
        return;
    const QString uiLanguage = _services->settings->uiLanguage();
    const QString appearance = _services->settings->appearance();
    if (_uiLanguage == uiLanguage && _appearance == appearance)
        return;
    _uiLanguage = uiLanguage;
    _appearance = appearance;
    rebuild();
}

void AppRoot::rebuild()
{
    ++_rebuilds;
    const QString appearance = _services ? _services->settings->appearance() : QString();
    // A style sheet set again repolishes every widget, the whole shell at the end of boot: the
    // same look is not applied twice.
    const Brightness brightness = resolveBrightness(themeModeFor(appearance), systemPrefersDark());
    if (!_themeApplied || currentTheme().roles().brightness != brightness) {
        applyTheme(brandTheme(brightness));
        _themeApplied = true;
    }
    const QString code
        = applyUiLanguage(_services ? _services->settings->uiLanguage() : QString(), _options.systemLocaleTag());
    // The feed's texts are per language: a switch may need a fresh feed.
    if (_services && _services->messages)
        _services->messages->localeChanged();
    const QStringList parts = code.split(QLatin1Char('-'));
    QLocale::setDefault(parts.size() >= 2 ? QLocale(parts[0] + QLatin1Char('_') + parts[1]) : QLocale(parts[0]));
    setLocale(QLocale());
    _failure->retranslate();
    if (_shell && _shell->library())
        _shell->library()->rebuild();
    update();
}

PlayerView *AppRoot::playerView() const
{
    return _shell ? _shell->playerView() : nullptr;
}

void AppRoot::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    QWidget *top = window();
    if (top != _watchedWindow) {
        if (_watchedWindow)
            _watchedWindow->removeEventFilter(this);
        _watchedWindow = top;
        top->installEventFilter(this);
        _lifecycle->watch(top);
    }
}

bool AppRoot::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _watchedWindow && event->type() == QEvent::Close)
        prepareExit();
    return QWidget::eventFilter(watched, event);
}

void AppRoot::prepareExit()
{
    if (_exitPrepared)
        return;
    _exitPrepared = true;
    // Observers (the offline captions among them) write what they hold, then no native player
    // may call back into objects that are about to go.
    _lifecycle->setState(AppLifecycleState::detached);
    NativePlayers::detachAll();
    flushAnalyticsBeforeExit();
}

ShellServices AppRoot::shellServices()
{
    AppServices &s = *_services;
    ShellServices shell;
    shell.releases = s.releases.get();
    shell.analytics = s.analytics.get();
    shell.preferences = s.preferences.get();
    shell.failureFixes = &s.failureFixes();
    shell.maintenance = &s.maintenance;
    shell.clock = s.clock;
    shell.appVersion = s.endpoint.version;
    shell.site = QUrl(siteRoot());
    shell.settings = s.settings.get();
    shell.auth = s.auth.get();
    shell.buildNumber = s.buildNumber;
    shell.library = s.library.get();
    shell.wholeVideoRuns = s.wholeVideoRuns.get();
    shell.messenger = _host.messenger;
    shell.supportMail = supportMailbox();
    if (_screens) {
        shell.account = _screens->shellAccount();
        PlayerScreenWiring *screens = _screens.get();
        shell.playerScreen = [screens] { return screens->screenServices(); };
    }
    QPointer<AppLifecycle> lifecycle = _lifecycle.get();
    shell.observeForeground = [lifecycle](ForegroundObserver observer) -> std::function<void()> {
        if (!lifecycle)
            return [] {};
        // Closing is not "the background" here: prepareExit sends what is pending itself.
        const int id = lifecycle->addObserver([observer](AppLifecycleState state) {
            if (state == AppLifecycleState::resumed)
                observer(true);
            else if (state == AppLifecycleState::hidden)
                observer(false);
        });
        return [lifecycle, id] {
            if (lifecycle)
                lifecycle->removeObserver(id);
        };
    };
    return shell;
}

void AppRoot::flushAnalyticsBeforeExit()
{
    if (!_services || !_services->analytics)
        return;
    // The process is about to end: what the analytics hold goes out now, but a dead service
    // must not hold the exit.
    struct Wait {
        bool done = false;
        QPointer<QEventLoop> loop;
    };
    auto wait = std::make_shared<Wait>();
    auto send = [](Analytics &analytics, std::shared_ptr<Wait> wait) -> QCoro::Task<void> {
        co_await analytics.backgrounded();
        wait->done = true;
        if (wait->loop)
            wait->loop->quit();
    };
    spawn(send(*_services->analytics, wait));
    if (wait->done)
        return;
    QEventLoop loop;
    wait->loop = &loop;
    QTimer::singleShot(kExitFlushMs, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}

} // namespace vx
