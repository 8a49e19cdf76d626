/*
 * Derives the application state from one watched window and tells observers when it changes.
 * Window events lead to update(), which reads the window's present condition instead of trusting
 * the event, and setState() drops repeats. Once setState() has been given detached, window events
 * no longer change the state.
 */
#include "src/app/app_lifecycle.h"

#include <QEvent>
#include <QWidget>

namespace vx {

AppLifecycle::AppLifecycle(QObject *parent) : QObject(parent)
{}

AppLifecycle::~AppLifecycle()
{
    if (_window)
        _window->removeEventFilter(this);
}

void AppLifecycle::watch(QWidget *window)
{
    if (_window == window)
        return;
    if (_window)
        _window->removeEventFilter(this);
    _window = window;
    if (_window)
        _window->installEventFilter(this);
    // Reads the window at once, so the state does not wait for its next event.
    update();
}

int AppLifecycle::addObserver(Observer observer)
{
    const int id = _nextId++;
    _observers.emplace_back(id, std::move(observer));
    return id;
}

void AppLifecycle::removeObserver(int id)
{
    std::erase_if(_observers, [id](const auto &entry) { return entry.first == id; });
}

void AppLifecycle::setState(AppLifecycleState state)
{
    if (_state == state)
        return;
    _state = state;
    // A copy: an observer may remove itself or add another while hearing of the change.
    const auto observers = _observers;
    // Walking the copy means an observer removed during this round is still called in it, and one
    // added is not.
    for (const auto &[id, observer] : observers) {
        if (observer)
            observer(state);
    }
}

bool AppLifecycle::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _window) {
        switch (event->type()) {
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::WindowStateChange:
        case QEvent::WindowActivate:
        case QEvent::WindowDeactivate:
        case QEvent::ActivationChange:
            update();
            break;
        default:
            break;
        }
    }
    // The base filter returns false, so the window still receives the event.
    return QObject::eventFilter(watched, event);
}

void AppLifecycle::update()
{
    if (!_window || (_state == AppLifecycleState::detached))
        return;
    // Hidden or minimised is tested before focus; a visible window without focus is inactive,
    // which isBackground does not count as background.
    if (!_window->isVisible() || _window->isMinimized())
        setState(AppLifecycleState::hidden);
    else if (_window->isActiveWindow())
        setState(AppLifecycleState::resumed);
    else
        setState(AppLifecycleState::inactive);
}

} // namespace vx
