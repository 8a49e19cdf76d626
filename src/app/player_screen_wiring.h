// What the root gives each tab's player screen of the composition root: the screen services
// (sign-in, reports through the application's pipeline and failure scenes, the display kept
// awake, the target-language question, notices, known-issue fixes with the failure-update
// notice), and the shell's view of sign-in and the account.
// Thread contract: UI thread only. The wiring must go after every screen it served and before
// the services it was made with.
#pragma once

#include "src/ui/player/player_screen_services.h"
#include "src/ui/shell/shell_services.h"

#include <QPointer>

#include <functional>
#include <memory>

class QWidget;

namespace vx {

class AppServices;
class DisplayKeepAwake;
class Navigator;
class NavigatorNotices;

class PlayerScreenWiring {
public:
    // Dialogs of the screens (sign-in, the language question) and their notices open over
    // `navigator`.
    PlayerScreenWiring(AppServices &services, Navigator &navigator);
    ~PlayerScreenWiring();

    PlayerScreenServices screenServices();
    // Offers the update that fixes a translation failure a screen just met (the window's
    // failure-update notice); screens opened from now on use it.
    void setFailureUpdate(std::function<void(const PendingFix &fix)> show) { _showFailureUpdate = std::move(show); }
    // Sign-in and the account for the shell's entries.
    ShellAccount shellAccount();

private:
    AppServices &_services;
    QPointer<Navigator> _navigator;
    std::unique_ptr<PlayerAuth> _auth;
    std::unique_ptr<PlayerReports> _reports;
    std::unique_ptr<DisplayKeepAwake> _displayAwake;
    std::unique_ptr<NavigatorNotices> _notices;
    std::function<void(const PendingFix &fix)> _showFailureUpdate;
};

} // namespace vx
