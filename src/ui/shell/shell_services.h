// What the shell's views need of the application, handed down by the root view: the shell room
// stands before the composition root, so it sees the services through this, never the root.
// Thread contract: UI thread only; everything pointed at outlives the views.
#pragma once

#include "base/clock.h"
#include "protocol/maintenance.h"
#include "src/ui/kit/file_picker.h"

#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class QWidget;

namespace vx {

class Analytics;
class AppSettings;
class AuthService;
class BinaryMessenger;
class ChangeNotifier;
class FailureFixes;
class Library;
class PreferencesStore;
class ReleaseService;
class WholeVideoRuns;
struct PlayerScreenServices;

// Sign-in and the account as the shell's entries see them (the root fills it from the
// authentication service).
struct ShellAccount {
    // Notifies on every change of the session and of a sign-in under way; none: never.
    ChangeNotifier *changes = nullptr;
    std::function<bool()> signedIn;
    std::function<bool()> signingIn;
    // Starts the browser sign-in over `context` without waiting for its outcome.
    std::function<void(QWidget *context)> signIn;
    std::function<void()> cancelSignIn;
    // The account page over `context`; nothing when empty.
    std::function<void(QWidget *context)> openAccountPage;
};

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

    AppSettings *settings = nullptr;
    AuthService *auth = nullptr;
    Library *library = nullptr; // no cards when empty
    WholeVideoRuns *wholeVideoRuns = nullptr; // no tasks when empty
    // The host's messenger: files dropped on the window and forwarded by later starts arrive
    // through it, and the desktop shortcut is asked for over it (none: the shell hears of no
    // file but its own open dialogs, and the shortcut offer and tile stay quiet).
    BinaryMessenger *messenger = nullptr;
    ShellAccount account;
    // Where "联系支持" writes to (the service's support mailbox).
    QString supportMail;
    // The services of one new player screen (each screen gets its own reports and sign-in).
    std::function<PlayerScreenServices()> playerScreen;
    // The open dialog for one file of any type (FilePicker when empty); none when cancelled.
    std::function<QCoro::Task<std::optional<PlatformFile>>(QWidget *context)> pickFile;
    QString buildNumber;
    // The store-rating address for the signed-in account; none (or no function): no rating entry.
    std::function<std::optional<QString>()> storeReviewEntryUrl;
    std::function<void(const QString &url)> openStoreReview;
};

} // namespace vx
