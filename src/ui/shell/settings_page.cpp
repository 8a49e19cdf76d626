#include "src/ui/shell/settings_page.h"

namespace vx {

void showDesktopSettings(QWidget *, ShellServices &) {}

} // namespace vx
