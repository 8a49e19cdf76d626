// Full screen of the player screen: one switch at a time, the window's full-screen state and
// title owned by the screen that applied them last, and given back when that screen goes.
// The desktop window sits behind a narrow seam, so the rule can be tested with a window that
// takes its time. UI thread only.
#pragma once

#include "base/change_notifier.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

namespace vx {

class Metrics;

inline constexpr char kFullscreenMetric[] = "player_fullscreen";
inline constexpr char kFullscreenExitControl[] = "fullscreen_exit";

// The desktop window as the player screen changes it. Failures of the window manager are the
// host's to swallow: the screen's own state changes regardless.
class DesktopWindowHost {
public:
    virtual ~DesktopWindowHost() = default;
    virtual QCoro::Task<void> setFullscreen(bool on) = 0;
    // "<title> - Veltrano", or the application's name alone for none.
    virtual void setTitle(const std::optional<QString>& title) = 0;
};

// The application's desktop window (setDesktopFullscreen, setDesktopTitle).
class AppDesktopWindow final : public DesktopWindowHost {
public:
    QCoro::Task<void> setFullscreen(bool on) override;
    void setTitle(const std::optional<QString>& title) override;
};

class FullscreenSwitch : public ChangeNotifier {
    Q_OBJECT
public:
    struct Hooks {
        // The player's counted controls (the "fullscreen_exit" action).
        std::function<void(const QString& action)> control;
        // Forgets pinch pointers: a switch ends any touch sequence.
        std::function<void()> resetPinch;
        // Hides the controls a while after the switch.
        std::function<void()> scheduleHide;
    };

    FullscreenSwitch(DesktopWindowHost& host, Metrics* metrics, Hooks hooks, QObject* parent = nullptr);
    // Gives the window back when this screen still owns it.
    ~FullscreenSwitch() override;

    bool fullscreen() const { return _fullscreen; }
    bool changing() const { return _changing; }
    void setTitle(const QString& title) { _title = title; }

    // Nothing while a switch runs or when already in that state. `via`: "button", "key" or
    // "double_click".
    QCoro::Task<void> setFullscreen(bool on, QString via = QStringLiteral("button"));
    // Makes this screen the owner and applies its state (or `forFullscreen`) and title.
    QCoro::Task<void> applySystemUi(std::optional<bool> forFullscreen = std::nullopt);
    // Takes the window out of full screen and resets the title, only when this screen owns it.
    void leaveImmersive();

    // The screen that last applied the window's state, process-wide.
    static FullscreenSwitch* immersiveOwner();

private:
    DesktopWindowHost& _host;
    QPointer<Metrics> _metrics;
    Hooks _hooks;
    QString _title;
    bool _fullscreen = false;
    bool _changing = false;
};

} // namespace vx
