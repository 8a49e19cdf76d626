#include "src/ui/shell/desktop_shortcut_offer.h"

namespace vx {

QCoro::Task<NoticeHandle> offerDesktopShortcut(QWidget *, AppSettings &, int) { co_return NoticeHandle{}; }

} // namespace vx
