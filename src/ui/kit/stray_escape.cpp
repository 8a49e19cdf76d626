/*
 * Watches the whole application's events and claims a plain Escape bound for a widget outside the
 * owner in the same window, running the callback only on the key press itself.
 */
#include "src/ui/kit/stray_escape.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

namespace vx {

StrayEscape::StrayEscape(QWidget *owner, std::function<bool()> onTop, std::function<void()> back)
    : QObject(owner), _owner(owner), _onTop(std::move(onTop)), _back(std::move(back))
{
    qApp->installEventFilter(this);
}

bool StrayEscape::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::ShortcutOverride)
        return false;
    auto *key = static_cast<QKeyEvent *>(event);
    if (key->key() != Qt::Key_Escape || key->modifiers() != Qt::NoModifier || !takes(watched))
        return false;
    key->accept();
    if (type == QEvent::KeyPress)
        _back();
    return true;
}

bool StrayEscape::takes(QObject *receiver) const
{
    // Qt hands a key to the QWindow before the focused widget, and this filter sees both; refusing
    // non-widgets keeps the cast below valid and the callback to one run per press.
    if (!_owner || !receiver->isWidgetType() || !_owner->isVisible())
        return false;
    auto *widget = static_cast<QWidget *>(receiver);
    if (widget == _owner || _owner->isAncestorOf(widget) || widget->window() != _owner->window())
        return false;
    if (QApplication::activePopupWidget() || QWidget::keyboardGrabber())
        return false;
    return _onTop();
}

} // namespace vx
