// The page of the root view that plays one local file at a time in a player screen, with the
// screen's services taken from the composition root. The page stays in its parent for its whole
// life and the screen in the page: a video view must never change parents.
// Thread contract: UI thread only. The page must go before the services it was made with.
#pragma once

#include "src/ui/player/player_view.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QVBoxLayout;

namespace vx {

class AppServices;
class DisplayKeepAwake;
class Navigator;
class NavigatorNotices;

class PlayerPage : public QWidget {
    Q_OBJECT
public:
    // `onLeave` runs when the screen asks to go back (the library shows again).
    PlayerPage(AppServices &services, Navigator &navigator, std::function<void()> onLeave, QWidget *parent = nullptr);
    ~PlayerPage() override;

    // Disposes the screen shown (its position saved) and opens `path` in a new one.
    void open(const QString &path, const QString &via);
    // Disposes the screen shown, if any.
    void close();
    PlayerView *view() const { return _view; }
    void setForeground(bool foreground);
    // Offers the update that fixes a translation failure the screen just met (the window's
    // failure-update notice); screens opened from now on use it.
    void setFailureUpdate(std::function<void(const PendingFix &fix)> show) { _showFailureUpdate = std::move(show); }

private:
    PlayerScreenServices screenServices();

    AppServices &_services;
    Navigator &_navigator;
    std::function<void()> _onLeave;
    std::unique_ptr<PlayerAuth> _auth;
    std::unique_ptr<PlayerReports> _reports;
    std::unique_ptr<DisplayKeepAwake> _displayAwake;
    QVBoxLayout *_layout;
    NavigatorNotices *_notices;
    QPointer<PlayerView> _view;
    bool _foreground = true;
    std::function<void(const PendingFix &fix)> _showFailureUpdate;
};

} // namespace vx
