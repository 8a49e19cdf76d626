// The one-time offer of a desktop shortcut, shown as a notice over the content area.
// Thread contract: UI thread only.
#pragma once

#include <QCoro/QCoroTask>

#include <functional>

class QWidget;

namespace vx {

class AppSettings;

// Closes the offer's notice when it still shows; empty when no notice was shown.
using NoticeHandle = std::function<void()>;

// Answers the handle of the notice it showed, if any.
QCoro::Task<NoticeHandle> offerDesktopShortcut(QWidget *context, AppSettings &settings, int sidebarWidth);

} // namespace vx
