/*
 * Progress arguments are ignored: every report just switches keep-awake on, and stop switches it
 * off again.
 */
#include "src/app/desktop_background_host.h"

namespace vx {

bool DesktopBackgroundHost::progress(const QString &, const std::optional<QString> &, int64_t, const QString &,
                                     const QString &)
{
    _keepAwake.set(true);
    return true;
}

void DesktopBackgroundHost::stop()
{
    _keepAwake.set(false);
}

} // namespace vx
