// The application's desktop window: its set-up at start, the title and full-screen state the
// screens change, bringing it to the front, and the launch file named on the command line.
// Window failures are ignored everywhere: the window keeps whatever state it had.
// Thread contract: UI thread only.
#pragma once

#include "base/change_notifier.h"

#include <QCoro/QCoroTask>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace vx {

class BinaryMessenger;
class ChannelValue;
class WindowControl;

inline constexpr char kAppTitle[] = "Veltrano";
inline constexpr QSize kMinimumWindowSize{480, 360};
inline constexpr QSize kMaximumInitialWindowSize{1280, 800};
inline constexpr double kInitialWindowShare = 0.9;
inline constexpr int kTitleBarHeight = 32;

// The window control the functions below act on (the host's "window_manager" plug-in, or a
// tool's own). None: every window call is skipped.
void setDesktopWindowControl(WindowControl *control);
WindowControl *desktopWindowControl();

// The window title and the full-screen flag, as the title bar frame shows them.
ValueNotifier<QString> &desktopTitle();
ValueNotifier<bool> &desktopFullscreen();

// 90 % of the display, at most 1280 × 800 and at least 480 × 360.
QSizeF desktopWindowSize(QSizeF display);

// Minimum size, title, our own title bar (no system frame), then the size and centring. A
// failure of the last step is ignored.
QCoro::Task<void> initDesktopWindow();
// "<title> - Veltrano", or "Veltrano" for no title or an empty one.
QString desktopTitleText(const std::optional<QString> &title);
QCoro::Task<void> setDesktopTitle(const std::optional<QString> &title);
QCoro::Task<void> setDesktopFullscreen(bool on);
QCoro::Task<void> focusDesktopWindow();

// Launch files.
using FileExists = std::function<bool(const QString &path)>;
// A file (not a folder) exists at the path, which is absolute.
bool fileExists(const QString &path);
// The first argument that, trimmed, is not empty, does not begin with "-" and names a file.
std::optional<QString> launchFileOf(const QStringList &arguments, const FileExists &exists);
// The command line of a later start, as the host forwards it ("launch").
std::optional<QString> forwardedLaunchFile(const ChannelValue &arguments, const FileExists &exists);
// The first non-empty path of a drop ("drop").
std::optional<QString> droppedVideoPath(const ChannelValue &arguments);

// The launch file of this start, until the file-drop view takes it.
void rememberLaunchArguments(const QStringList &arguments, bool remember);
// The arguments of this start as the entry point got them (for the launch trace).
QStringList launchArgumentsOfThisStart();

// The launch events ("start", "launch", "drop", and "open" with the file a start or a later one
// opens) with their arguments, as they happen: the composition root writes them to the
// diagnostics log, where the host's process tests and developers follow the single-instance
// hand-over.
class LaunchEvents : public QObject {
    Q_OBJECT
public:
    static LaunchEvents &instance();
Q_SIGNALS:
    void happened(const QString &event, const QStringList &arguments);
};
void traceLaunchEvent(const char *event, const QStringList &arguments);
std::optional<QString> takePendingLaunchFile();
std::optional<QString> peekPendingLaunchFile();

// The desktop shortcut, asked of the host: none (exists) or false (create) on any failure.
QCoro::Task<std::optional<bool>> desktopShortcutExists(BinaryMessenger &messenger);
QCoro::Task<bool> createDesktopShortcut(BinaryMessenger &messenger);

} // namespace vx
