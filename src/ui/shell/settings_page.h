// The settings page in its dialog form over the window.
// Thread contract: UI thread only.
#pragma once

#include "src/ui/shell/shell_services.h"

class QWidget;

namespace vx {

void showDesktopSettings(QWidget *parent, ShellServices &services);

} // namespace vx
