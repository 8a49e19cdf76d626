// The desktop window as the player screen changes it, for tests: records every change and can
// hold a full-screen change open until released.
#pragma once

#include "base/change_notifier.h"
#include "src/ui/player/fullscreen_switch.h"

#include <QCoro/QCoroSignal>
#include <QStringList>

namespace vx::test {

class FakeDesktopWindow final : public DesktopWindowHost {
public:
    QCoro::Task<void> setFullscreen(bool on) override
    {
        calls << (on ? QStringLiteral("fullscreen") : QStringLiteral("normal"));
        if (hold)
            co_await qCoro(&released, &ChangeNotifier::changed);
        fullscreen = on;
    }
    void setTitle(const std::optional<QString> &title) override { titles << title.value_or(QStringLiteral("<none>")); }

    QStringList calls;
    QStringList titles;
    bool fullscreen = false;
    bool hold = false;
    ValueNotifier<int> released{0};
};

} // namespace vx::test
