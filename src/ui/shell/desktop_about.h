// The About dialog over the window.
// Thread contract: UI thread only.
#pragma once

#include "src/ui/shell/shell_services.h"

class QWidget;

namespace vx {

void showDesktopAbout(QWidget *parent, ShellServices &services);

} // namespace vx
