#include "src/ui/shell/desktop_shell.h"

#include "base/spawn.h"
#include "src/i18n/tr.h"
#include "src/tabs/tabs_model.h"
#include "src/translate/playback_source.h"
#include "src/ui/kit/desktop_file_drop.h"
#include "src/ui/kit/desktop_window.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/player/player_view.h"
#include "src/ui/shell/desktop_app_menu.h"
#include "src/ui/shell/desktop_library.h"
#include "src/ui/shell/settings_page.h"
#include "src/ui/shell/shell_open.h"

#include <QDebug>
#include <algorithm>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

namespace vx {

QString screenKey(const AppTab &tab)
{
    return QStringLiteral("local-") + QString::number(tab.id) + u'-' + tab.localPath.value_or(QString());
}

bool showsLocalVideo(const AppTab &tab)
{
    return tab.kind == TabKind::local && tab.localPath && !tab.localPath->isEmpty();
}

ShellScreenFactory playerScreenFactory(ShellServices services)
{
    return [services](const ShellScreenRequest &request, QWidget *parent) -> QWidget * {
        PlayerViewOptions options;
        options.via = request.via;
        options.onBack = request.leave;
        options.onLibrary = request.leave;
        options.snapshotter = request.tab->snapshotter;
        options.onWholeVideoRunning = request.onWholeVideoRunning;
        options.tab = QString::number(request.tab->id);
        options.opensUnseen = request.unseen;
        // The more menu's settings open over the content the screen stands in.
        options.onSettings = [services, context = QPointer<QWidget>(parent)] {
            if (context)
                spawn(showDesktopSettings(context, services));
        };
        PlayerScreenServices screen = services.playerScreen ? services.playerScreen() : PlayerScreenServices{};
        return new PlayerView(std::move(screen), PlaybackSource::localFile(request.path), std::move(options), parent);
    };
}

DesktopShell::DesktopShell(ShellServices services, TabsModel &tabs, ShellScreenFactory makeScreen, QWidget *parent)
    : QWidget(parent), _services(std::move(services)), _tabs(&tabs), _makeScreen(std::move(makeScreen))
{
    setObjectName(QStringLiteral("vxDesktopShell"));
    if (!_makeScreen)
        _makeScreen = playerScreenFactory(_services);
    _column = new QWidget;
    auto *column = new QVBoxLayout(_column);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    QPointer<DesktopShell> self(this);
    _menu = new DesktopAppMenu(_services, [self] {
        if (self && self->_tabs)
            spawn(pickLocal(QPointer<QWidget>(self->_menu), self->_tabs, self->_services));
    });
    column->addWidget(_menu);
    _content = new QStackedWidget;
    column->addWidget(_content, 1);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    const auto open = [self](const QString &path, const QString &via) {
        if (self)
            self->_open(path, via);
    };
    if (_services.messenger) {
        // The file named at launch opens from the event loop once the drop view is up (which
        // takes it): the start page would be built only to be thrown away unseen, so it waits
        // for that open.
        _launchOpening = peekPendingLaunchFile().has_value();
        _drop = new DesktopFileDrop(*_services.messenger, open, _column, this);
        layout->addWidget(_drop);
    } else {
        layout->addWidget(_column);
    }

    // Full screen hands the whole window to the content.
    connect(&desktopFullscreen(), &ChangeNotifier::changed, this,
            [this] { _menu->setVisible(!desktopFullscreen().value()); });
    _menu->setVisible(!desktopFullscreen().value());
    connect(&tabs, &ChangeNotifier::changed, this, &DesktopShell::rebuild);
    if (_services.observeForeground)
        _stopForeground = _services.observeForeground([self](bool foreground) {
            if (self)
                self->setForeground(foreground);
        });
    rebuild();
    if (_launchOpening) {
        // Queued after the launch's open: whatever that open did (a screen, or none it could
        // make), the tab shows its content from here on.
        QTimer::singleShot(0, this, [self] {
            if (!self)
                return;
            self->_launchOpening = false;
            if (!self->currentScreen() && !self->_library)
                self->rebuild();
        });
    }
}

DesktopShell::~DesktopShell()
{
    if (_stopForeground)
        _stopForeground();
    // The screens save their positions and let their players go while the services stand.
    for (auto &[id, screen] : _screens)
        delete screen.widget.data();
    _screens.clear();
}

void DesktopShell::_open(const QString &path, const QString &via)
{
    if (_tabs)
        openLocal(*_tabs, path, via);
}

bool DesktopShell::coveredByPage() const
{
    const Navigator *navigator = Navigator::of(const_cast<DesktopShell *>(this));
    const QWidget *page = navigator ? navigator->currentPage() : nullptr;
    return page && page != this && !page->isAncestorOf(this);
}

void DesktopShell::returnPagesTo(QWidget *screen)
{
    Navigator *navigator = Navigator::of(this);
    if (!navigator)
        return;
    // A page gives the keys back, when it goes, to the control it was opened from; a page opened
    // from the shell gives them to the video opened beneath it instead, as a dialog does. The
    // menu bar stays: a page its menu opened from the keyboard gives them back to its button.
    const std::vector<QWidget *> pages = navigator->pushedPages();
    for (QWidget *page : pages) {
        const QWidget *before = navigator->focusBefore(page);
        const bool intoAPage = before && std::any_of(pages.begin(), pages.end(), [before](const QWidget *other) {
                                   return other == before || other->isAncestorOf(before);
                               });
        const bool intoTheMenu
            = before && navigator->ringBefore(page) && (before == _menu || _menu->isAncestorOf(before));
        if (!intoAPage && !intoTheMenu)
            navigator->setFocusBefore(page, screen, false);
    }
}

void DesktopShell::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (std::exchange(_screenAwaitsFocus, false)) {
        if (QWidget *screen = currentScreen())
            screen->setFocus();
    }
}

bool DesktopShell::menuShown() const
{
    return !_menu->isHidden();
}

QWidget *DesktopShell::currentScreen() const
{
    if (!_tabs)
        return nullptr;
    const AppTab &tab = _tabs->activeTab();
    const auto it = _screens.find(tab.id);
    return it == _screens.end() ? nullptr : it->second.widget.data();
}

PlayerView *DesktopShell::playerView() const
{
    return qobject_cast<PlayerView *>(currentScreen());
}

void DesktopShell::setForeground(bool foreground)
{
    _foreground = foreground;
    for (auto &[id, screen] : _screens) {
        if (auto *player = qobject_cast<PlayerView *>(screen.widget.data()))
            player->setForeground(foreground);
    }
}

void DesktopShell::rebuild()
{
    if (!_tabs)
        return;
    const auto &tabs = _tabs->tabs();
    // The video whose screen the user is on, if any: back in the library, its card has the focus.
    QString left;
    QWidget *focus = window()->focusWidget();
    for (const auto &[id, screen] : _screens) {
        if (screen.widget && screen.widget == _content->currentWidget()
            && (!focus || screen.widget == focus || screen.widget->isAncestorOf(focus)))
            left = screen.path;
    }
    // A screen whose tab went or now holds another path ends; its player goes with it.
    for (auto it = _screens.begin(); it != _screens.end();) {
        const auto tab = std::find_if(tabs.begin(), tabs.end(), [&](const auto &t) { return t->id == it->first; });
        if (tab == tabs.end() || !showsLocalVideo(**tab) || screenKey(**tab) != it->second.key || !it->second.widget) {
            // What stands over the screen about its video goes with it, before it does.
            closeRoutesOf(it->second.widget);
            delete it->second.widget.data();
            it = _screens.erase(it);
        } else {
            ++it;
        }
    }
    const std::shared_ptr<AppTab> current = tabs.at(size_t(_tabs->active()));
    QWidget *shown = nullptr;
    if (showsLocalVideo(*current)) {
        auto found = _screens.find(current->id);
        if (found == _screens.end()) {
            QPointer<DesktopShell> self(this);
            std::weak_ptr<AppTab> weakTab = current;
            ShellScreenRequest request;
            request.tab = current;
            request.path = *current->localPath;
            request.via = current->via.value_or(QString());
            request.unseen = coveredByPage();
            request.leave = [self, weakTab] {
                const auto tab = weakTab.lock();
                if (self && self->_tabs && tab)
                    self->_tabs->reset(*tab);
            };
            request.onWholeVideoRunning = [weakTab](bool running) {
                if (const auto tab = weakTab.lock())
                    tab->wholeVideoRunning = running;
            };
            QWidget *screen = nullptr;
            try {
                screen = _makeScreen(request, _content);
            } catch (const std::exception &e) {
                // No player can be made on this machine now: the tab goes back to its start page.
                qWarning().noquote() << "the player screen could not be made:" << e.what();
                showShellNotice(this, vx::tr(u"没能读取所选文件，请重试或换一个文件"));
                QMetaObject::invokeMethod(
                    this,
                    [self, weakTab] {
                        const auto tab = weakTab.lock();
                        if (self && self->_tabs && tab)
                            self->_tabs->reset(*tab);
                    },
                    Qt::QueuedConnection);
            }
            if (screen) {
                _content->addWidget(screen);
                found = _screens.emplace(current->id, Screen{screenKey(*current), screen, *current->localPath}).first;
                if (auto *player = qobject_cast<PlayerView *>(screen))
                    player->setForeground(_foreground);
            }
        }
        if (found != _screens.end())
            shown = found->second.widget;
    }
    if (shown) {
        _content->setCurrentWidget(shown);
        // Under a page pushed over the shell (the account), the screen opens unseen and the page
        // keeps its keys; the screen has them once the page goes.
        _screenAwaitsFocus = coveredByPage();
        if (!_screenAwaitsFocus)
            shown->setFocus();
        else
            returnPagesTo(shown);
        if (_library) {
            // The home may be the one that asked for the open: it goes from the event loop.
            _library->hide();
            _library->deleteLater();
            _library = nullptr;
        }
        _menu->setOnLibrary([self = QPointer<DesktopShell>(this)] {
            if (self && self->_tabs)
                self->_tabs->reset(self->_tabs->activeTab());
        });
    } else {
        _menu->setOnLibrary({});
        if (_launchOpening)
            return;
        if (!_library) {
            QPointer<DesktopShell> self(this);
            _library = new DesktopLibrary(_services, [self](const QString &path, const QString &via) {
                if (self)
                    self->_open(path, via);
            });
            _content->addWidget(_library);
        }
        _content->setCurrentWidget(_library);
        if (!left.isEmpty())
            _library->focusCard(left, true);
    }
    // Screens of tabs not shown stay where they are, hidden.
}

} // namespace vx
