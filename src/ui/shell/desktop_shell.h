// The content of the main window: the application menu bar over the current tab's content, a
// player screen while the tab holds a local video, else the library home. The shell keeps no
// state of its own; it follows the tabs model. A player screen belongs to its tab: it is made
// in the content area once and stays in that parent for its whole life (a video view must never
// change parents), until its tab goes or the tab's path changes.
// Thread contract: UI thread only. The shell must go before the services it was given.
#pragma once

#include "src/ui/shell/shell_services.h"

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

class QStackedWidget;
class QVBoxLayout;

namespace vx {

class DesktopAppMenu;
class DesktopFileDrop;
class DesktopLibrary;
class PlayerView;
class TabsModel;
struct AppTab;

// What the shell hands the screen of one tab.
struct ShellScreenRequest {
    std::shared_ptr<AppTab> tab;
    QString path;
    QString via;
    // Back and library both return the tab to its start page.
    std::function<void()> leave;
    // Stores on the tab whether a whole-video preparation attached to the screen runs.
    std::function<void(bool running)> onWholeVideoRunning;
    // A page stands over the shell (the account): the screen opens unseen, and its video waits,
    // paused where it opens, until the page goes.
    bool unseen = false;
};
using ShellScreenFactory = std::function<QWidget *(const ShellScreenRequest &request, QWidget *parent)>;

// "local-<tab id>-<path>": the identity of a tab's player screen.
QString screenKey(const AppTab &tab);
// Whether the tab shows a video (local, with a path).
bool showsLocalVideo(const AppTab &tab);

// The player screen of the application: PlayerView over the services' screen services.
ShellScreenFactory playerScreenFactory(ShellServices services);

class DesktopShell : public QWidget {
    Q_OBJECT
public:
    // `makeScreen` is the player screen factory when empty.
    DesktopShell(ShellServices services, TabsModel &tabs, ShellScreenFactory makeScreen = {},
                 QWidget *parent = nullptr);
    ~DesktopShell() override;

    // The shell's open callback: the file opens in the current tab.
    void _open(const QString &path, const QString &via);

    DesktopAppMenu *menu() const { return _menu; }
    bool menuShown() const;
    DesktopLibrary *library() const { return _library; }
    // The current tab's screen, if it shows one.
    QWidget *currentScreen() const;
    PlayerView *playerView() const;
    int screenCount() const { return int(_screens.size()); }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void rebuild();
    // Another page of the navigator stands over the shell.
    bool coveredByPage() const;
    // The pages over the shell give the keys to `screen` when they go.
    void returnPagesTo(QWidget *screen);
    void setForeground(bool foreground);

    ShellServices _services;
    QPointer<TabsModel> _tabs;
    ShellScreenFactory _makeScreen;
    DesktopFileDrop *_drop = nullptr;
    QWidget *_column;
    DesktopAppMenu *_menu;
    QStackedWidget *_content;
    QPointer<DesktopLibrary> _library;
    struct Screen {
        QString key;
        QPointer<QWidget> widget;
        QString path;
    };
    std::map<int64_t, Screen> _screens; // by tab id
    std::function<void()> _stopForeground;
    bool _foreground = true;
    // The launch's file is about to open: no start page until it did.
    bool _launchOpening = false;
    // A screen opened while a page stood over the shell: it takes the keys when the shell shows.
    bool _screenAwaitsFocus = false;
};

} // namespace vx
