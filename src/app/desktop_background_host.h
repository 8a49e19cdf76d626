// The desktop's background host of whole-video runs: while a run makes progress the computer is
// kept awake (the display may still turn off); nothing is shown. Results and notification
// requests have no effect on the desktop.
// Thread contract: UI thread.
#pragma once

#include "platform/power_request/keep_awake.h"
#include "src/translate/whole_video_runs.h"

namespace vx {

class DesktopBackgroundHost final : public WholeVideoBackgroundHost {
public:
    // `keepAwake` must outlive the host (the composition root keeps both for the process).
    explicit DesktopBackgroundHost(KeepAwake &keepAwake) : _keepAwake(keepAwake) {}

    // Keeps the computer awake and answers true, whatever the system said: the work goes on.
    bool progress(const QString &title, const std::optional<QString> &actionLabel, int64_t percent,
                  const QString &notice, const QString &runTitle) override;
    void stop() override;
    void result(const QString &, const QString &, const QString &) override {}
    void requestNotifications() override {}

private:
    KeepAwake &_keepAwake;
};

} // namespace vx
