/*
 * Runs a full-screen change as a coroutine: hooks and metric first, then the window, then the
 * recorded state and its notification. A file-wide pointer names the instance that applied the
 * window last, and leaveImmersive acts for that one alone, so a closing screen does not undo what
 * its successor set.
 */
#include "src/ui/player/fullscreen_switch.h"

#include "base/metrics.h"
#include "base/spawn.h"
#include "src/ui/kit/desktop_window.h"

namespace vx {
namespace {

FullscreenSwitch *g_immersiveOwner = nullptr;

} // namespace

QCoro::Task<void> AppDesktopWindow::setFullscreen(bool on)
{
    return setDesktopFullscreen(on);
}

void AppDesktopWindow::setTitle(const std::optional<QString> &title)
{
    spawn(setDesktopTitle(title));
}

FullscreenSwitch::FullscreenSwitch(DesktopWindowHost &host, Metrics *metrics, Hooks hooks, QObject *parent)
    : ChangeNotifier(parent), _host(host), _metrics(metrics), _hooks(std::move(hooks))
{}

FullscreenSwitch::~FullscreenSwitch()
{
    leaveImmersive();
}

FullscreenSwitch *FullscreenSwitch::immersiveOwner()
{
    return g_immersiveOwner;
}

QCoro::Task<void> FullscreenSwitch::setFullscreen(bool on, QString via)
{
    if (on == _fullscreen || _changing)
        co_return;
    // The switch can be destroyed while the window change is awaited, so this guard is checked
    // before members are touched again.
    QPointer<FullscreenSwitch> self(this);
    _changing = true;
    if (!on && _hooks.control)
        _hooks.control(QString::fromLatin1(kFullscreenExitControl));
    if (_hooks.resetPinch)
        _hooks.resetPinch();
    if (_metrics)
        _metrics->mark(QString::fromLatin1(kFullscreenMetric),
                       {{QStringLiteral("on"), on}, {QStringLiteral("via"), via}});
    QCoro::Task<void> apply = applySystemUi(on);
    co_await std::move(apply);
    if (!self)
        co_return;
    _changing = false;
    _fullscreen = on;
    notifyChanged();
    if (_hooks.scheduleHide)
        _hooks.scheduleHide();
}

QCoro::Task<void> FullscreenSwitch::applySystemUi(std::optional<bool> forFullscreen)
{
    // Taken before the wait, so a former owner destroyed meanwhile already finds itself replaced.
    g_immersiveOwner = this;
    const bool on = forFullscreen.value_or(_fullscreen);
    _host.setTitle(_title);
    QCoro::Task<void> change = _host.setFullscreen(on);
    co_await std::move(change);
}

void FullscreenSwitch::leaveImmersive()
{
    if (g_immersiveOwner != this)
        return;
    g_immersiveOwner = nullptr;
    // Spawned, not awaited, because the destructor also comes through here and cannot suspend.
    spawn(_host.setFullscreen(false));
    _host.setTitle(std::nullopt);
}

} // namespace vx
