#include "src/ui/shell/desktop_about.h"

namespace vx {

void showDesktopAbout(QWidget *, ShellServices &) {}

} // namespace vx
