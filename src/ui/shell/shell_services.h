// What the shell's views need of the application, handed down by the root view: the shell room
// stands before the composition root, so it sees the services through this, never the root.
// Thread contract: UI thread only; everything pointed at outlives the views.
#pragma once

#include "base/clock.h"
#include "protocol/maintenance.h"

#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace vx {

class Analytics;
class AppSettings;
class AuthService;
class BinaryMessenger;
class FailureFixes;
class PreferencesStore;
class ReleaseService;

// The application's foreground as the shell hears it: true when it comes back, false when it
// is minimised or hidden. Closing the window is not a change here: the root view sends what is
// pending itself before the process ends.
using ForegroundObserver = std::function<void(bool foreground)>;

struct ShellServices {
    ReleaseService *releases = nullptr;
    Analytics *analytics = nullptr;
    PreferencesStore *preferences = nullptr;
    FailureFixes *failureFixes = nullptr;
    MaintenanceNotice *maintenance = nullptr;
    Clock *clock = nullptr;
    QString appVersion;
    // The service's public site: its home page is the download page of last resort, and its
    // pages get the update source mark.
    QUrl site;
    // Registers an observer; returns what removes it.
    std::function<std::function<void()>(ForegroundObserver)> observeForeground;
    // Opens an address in the system's browser (tests record it).
    std::function<void(const QString &url)> openExternal;

    // The settings page, the About dialog and the desktop shortcut.
    AppSettings *settings = nullptr;
    AuthService *auth = nullptr;
    // The host's channels; none: no desktop-shortcut service (the offer and the tile stay quiet).
    BinaryMessenger *messenger = nullptr;
    QString buildNumber;
    // The store-rating address for the signed-in account; none (or no function): no rating entry.
    std::function<std::optional<QString>()> storeReviewEntryUrl;
    std::function<void(const QString &url)> openStoreReview;
};

} // namespace vx
