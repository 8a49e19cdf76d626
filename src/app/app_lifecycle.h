// The application's life-cycle state as its services see it: in the background when the
// window is minimised or hidden (not merely unfocused), detached when it is closing. Observers
// hear every change in the order they were added. Thread contract: UI thread only.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>
#include <vector>

class QWidget;

namespace vx {

enum class AppLifecycleState { resumed, inactive, hidden, detached };

// Whether a service should treat the state as "left the foreground".
inline bool isBackground(AppLifecycleState state)
{
    return state == AppLifecycleState::hidden || state == AppLifecycleState::detached;
}

class AppLifecycle : public QObject {
    Q_OBJECT
public:
    using Observer = std::function<void(AppLifecycleState)>;

    explicit AppLifecycle(QObject *parent = nullptr);
    ~AppLifecycle() override;

    // Follows `window` (the top-level window the root view stands in) from now on.
    void watch(QWidget *window);

    // None until the window was first seen.
    std::optional<AppLifecycleState> state() const { return _state; }
    // True when the state is absent or resumed (the foreground test of the services).
    bool inForeground() const { return !_state || *_state == AppLifecycleState::resumed; }

    int addObserver(Observer observer);
    void removeObserver(int id);
    int observerCount() const { return int(_observers.size()); }

    // Sets the state and tells the observers when it changed (also used by the close path).
    void setState(AppLifecycleState state);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void update();

    QPointer<QWidget> _window;
    std::optional<AppLifecycleState> _state;
    int _nextId = 1;
    std::vector<std::pair<int, Observer>> _observers;
};

} // namespace vx
