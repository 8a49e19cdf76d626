/*
 * Holds the state of the one desktop window for the whole process and works out which file a start
 * or a drop should open. The window control, title, full-screen flag, launch arguments and pending
 * file live in function-local statics, reached through the functions here. Setters update the
 * shared value first and then pass it to the control, if there is one. rememberLaunchArguments has
 * to run before takePendingLaunchFile for a launch file to be found.
 */
#include "src/ui/kit/desktop_window.h"

#include "base/local_path.h"
#include "engine/host_channels.h"
#include "engine/method_channel.h"
#include "engine/window_control.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>

#include <algorithm>
#include <cmath>

namespace vx {

namespace {

// A QPointer turns null when the control is destroyed, so callers that check
// desktopWindowControl() never reach a dead object.
QPointer<WindowControl> &controlSlot()
{
    static QPointer<WindowControl> control;
    return control;
}

std::optional<QString> &pendingLaunchFileSlot()
{
    static std::optional<QString> pending;
    return pending;
}

} // namespace

void setDesktopWindowControl(WindowControl *control)
{
    controlSlot() = control;
}

WindowControl *desktopWindowControl()
{
    return controlSlot();
}

// Allocated once and never deleted, so the reference stays valid until the process ends, even
// while other statics are being destroyed.
ValueNotifier<QString> &desktopTitle()
{
    static auto *title = new ValueNotifier<QString>(QString::fromLatin1(kAppTitle));
    return *title;
}

ValueNotifier<bool> &desktopFullscreen()
{
    static auto *fullscreen = new ValueNotifier<bool>(false);
    return *fullscreen;
}

// The lower bound is applied last and so wins, even over a small display. 1920 × 1080 gives 1728 ×
// 972, cut to 1280 × 800; 1000 × 700 gives 900 × 630; 400 × 300 gives 360 × 270, raised to 480 ×
// 360.
QSizeF desktopWindowSize(QSizeF display)
{
    const double width
        = std::max<double>(kMinimumWindowSize.width(),
                           std::min(kInitialWindowShare * display.width(), double(kMaximumInitialWindowSize.width())));
    const double height = std::max<double>(
        kMinimumWindowSize.height(),
        std::min(kInitialWindowShare * display.height(), double(kMaximumInitialWindowSize.height())));
    return {width, height};
}

QCoro::Task<void> initDesktopWindow()
{
    WindowControl *control = desktopWindowControl();
    if (!control)
        co_return;
    control->setMinimumSize(kMinimumWindowSize);
    control->setTitle(QString::fromLatin1(kAppTitle));
    control->setFrameless(true);
    const QSize display = control->primaryDisplaySize();
    // With no usable display size the window keeps its size and place; the minimum size, title and
    // frameless state are already set by then.
    if (!display.isValid() || display.isEmpty())
        co_return;
    const QSizeF size = desktopWindowSize(QSizeF(display));
    // Rounded to the nearest pixel: a display 1366 wide gives 1229.4, so 1229. Centring comes
    // after, since it depends on the final size.
    control->setSize(QSize(int(std::lround(size.width())), int(std::lround(size.height()))));
    control->centre();
}

QString desktopTitleText(const std::optional<QString> &title)
{
    if (title && !title->isEmpty())
        return *title + QStringLiteral(" - ") + QLatin1String(kAppTitle);
    return QString::fromLatin1(kAppTitle);
}

// Nothing is awaited here, so the referenced title is read before the call returns and a temporary
// may be passed.
QCoro::Task<void> setDesktopTitle(const std::optional<QString> &title)
{
    const QString text = desktopTitleText(title);
    desktopTitle().setValue(text);
    if (WindowControl *control = desktopWindowControl())
        control->setTitle(text);
    co_return;
}

QCoro::Task<void> setDesktopFullscreen(bool on)
{
    // The flag records what was asked for, with or without a control, and the title bar frame
    // follows it.
    desktopFullscreen().setValue(on);
    if (WindowControl *control = desktopWindowControl())
        control->setFullScreen(on);
    co_return;
}

QCoro::Task<void> focusDesktopWindow()
{
    if (WindowControl *control = desktopWindowControl())
        control->focus();
    co_return;
}

bool fileExists(const QString &path)
{
    // The host resolved every name in the folder its caller typed it in. One still relative is a
    // name it could not resolve, and this process's own folder is not the caller's: no file here.
    // By the path's own bytes: a name that is not UTF-8 is still found.
    return QDir::isAbsolutePath(path) && isLocalFile(path);
}

// The trimmed text is both tested and returned, and the search stops at the first hit. From "--x",
// " /a/b.mp4 " and "/a/c.mp4", when both files exist, the result is "/a/b.mp4". A relative name
// that begins with "-" is skipped even if such a file exists.
std::optional<QString> launchFileOf(const QStringList &arguments, const FileExists &exists)
{
    for (const QString &argument : arguments) {
        const QString trimmed = argument.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('-')))
            continue;
        if (exists(trimmed))
            return trimmed;
    }
    return std::nullopt;
}

// Items may be text or raw bytes; both go into one list in their order, so the first match is the
// same as on a command line. Items of other types are skipped, and a value that is not a list
// gives none.
std::optional<QString> forwardedLaunchFile(const ChannelValue &arguments, const FileExists &exists)
{
    const auto *list = arguments.as<ChannelList>();
    if (!list)
        return std::nullopt;
    QStringList texts;
    for (const ChannelValue &item : *list) {
        if (const auto *text = item.as<QString>())
            texts << *text;
        else if (const auto *bytes = item.as<QByteArray>())
            texts << localPathText(*bytes); // a file name that is not UTF-8
    }
    return launchFileOf(texts, exists);
}

// Takes the first non-empty text as it stands, neither trimmed nor checked for existence. Items
// that are not text are passed over.
std::optional<QString> droppedVideoPath(const ChannelValue &arguments)
{
    const auto *list = arguments.as<ChannelList>();
    if (!list)
        return std::nullopt;
    for (const ChannelValue &item : *list) {
        if (const auto *text = item.as<QString>(); text && !text->isEmpty())
            return *text;
    }
    return std::nullopt;
}

static QStringList &launchArgumentsSlot()
{
    static QStringList arguments;
    return arguments;
}

QStringList launchArgumentsOfThisStart()
{
    return launchArgumentsSlot();
}

LaunchEvents &LaunchEvents::instance()
{
    static LaunchEvents events;
    return events;
}

void traceLaunchEvent(const char *event, const QStringList &arguments)
{
    Q_EMIT LaunchEvents::instance().happened(QString::fromLatin1(event), arguments);
}

// The arguments are kept for the trace either way. With `remember` false the pending file stays as
// it was; with true it is replaced, by none when no argument names a file.
void rememberLaunchArguments(const QStringList &arguments, bool remember)
{
    launchArgumentsSlot() = arguments;
    if (remember)
        pendingLaunchFileSlot() = launchFileOf(arguments, fileExists);
}

std::optional<QString> takePendingLaunchFile()
{
    // Reads and empties the slot in one step, so a second call gives none; peekPendingLaunchFile
    // leaves it in place.
    return std::exchange(pendingLaunchFileSlot(), std::nullopt);
}

std::optional<QString> peekPendingLaunchFile()
{
    return pendingLaunchFileSlot();
}

// The channel lives in the coroutine's frame until the reply is in, but the messenger is only
// referenced and must outlive the wait. None means unknown, as distinct from a plain false: a
// failed call, a reply that is not a bool and an exception all end there.
QCoro::Task<std::optional<bool>> desktopShortcutExists(BinaryMessenger &messenger)
{
    MethodChannel channel(messenger, QString::fromLatin1(kDesktopShortcutChannel));
    try {
        auto asking = channel.invokeMethod(QString::fromLatin1(kShortcutExistsMethod));
        const MethodResult result = co_await std::move(asking);
        if (result.isSuccess()) {
            if (const bool *value = result.value().as<bool>())
                co_return *value;
        }
    } catch (...) {}
    co_return std::nullopt;
}

// Asks in the same way as desktopShortcutExists, but folds each failure into false, so the caller
// cannot tell a refusal from a lost call.
QCoro::Task<bool> createDesktopShortcut(BinaryMessenger &messenger)
{
    MethodChannel channel(messenger, QString::fromLatin1(kDesktopShortcutChannel));
    try {
        auto asking = channel.invokeMethod(QString::fromLatin1(kShortcutCreateMethod));
        const MethodResult result = co_await std::move(asking);
        if (result.isSuccess()) {
            if (const bool *value = result.value().as<bool>())
                co_return *value;
        }
    } catch (...) {}
    co_return false;
}

} // namespace vx
