#include "src/ui/kit/focus_ring.h"

#include "src/ui/kit/theme.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>

#include <algorithm>
#include <vector>

namespace vx {

namespace {

// The style's focus frame is a square drawn on top of whatever shape the control has, for a
// click as for a key: the ring takes its place.
class NoFocusFrameStyle final : public QProxyStyle {
public:
    explicit NoFocusFrameStyle(const QString &base) : QProxyStyle(base) {}

    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget) const override
    {
        if (element == PE_FrameFocusRect)
            return;
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
};

// Lies over the focused control, inside its bounds, and lets every click through.
class FocusRingOverlay final : public QWidget {
public:
    FocusRingOverlay()
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const QWidget *control = parentWidget();
        if (!control)
            return;
        const QMargins inset = control->property(kFocusInsetProperty).value<QMargins>();
        const QRectF box = QRectF(rect()).marginsRemoved(QMarginsF(inset));
        const QVariant asked = control->property(kFocusRadiusProperty);
        QPainter painter(this);
        paintFocusRing(painter, box, asked.isValid() ? asked.toReal() : kDefaultFocusRadius);
    }
};

bool fromKeyboard(Qt::FocusReason reason)
{
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
}

bool leftForAWhile(Qt::FocusReason reason)
{
    return reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason;
}

// A closed drop-down chooses the first entry that starts with the text typed on it: in a player
// whose letters are keys, T on the subtitle language made it Turkish and saved that. Typed text
// does nothing on a closed drop-down and goes no further (it is no player key there either); the
// keys that open it (Space, F4, Alt+Down, Enter) and the arrows keep working, and the open list
// keeps its own search, which only moves the row the keys stand on.
bool typedOnClosedSelect(QObject *watched, const QKeyEvent &key)
{
    auto *box = qobject_cast<QComboBox *>(watched);
    if (!box || box->isEditable() || key.key() == Qt::Key_Space)
        return false;
    const QString text = key.text();
    return !text.isEmpty() && text.front().isPrint();
}

// `watched` as a drop-down whose list is closed and whose value only the list may change (an
// editable one takes text and keys of its own).
QComboBox *closedSelect(QObject *watched)
{
    auto *box = qobject_cast<QComboBox *>(watched);
    return box && !box->isEditable() && box->isEnabled() && !box->view()->isVisible() ? box : nullptr;
}

// A closed drop-down also steps to the entry before or after on Up and Down (Page Up, Page Down,
// Home and End alike) and says so at once as the user's choice: the subtitle language changed
// and its translation restarted under a user who was only turning the volume down, the ring
// having landed on the drop-down by itself. These keys open the list on the current choice
// instead, where they move only the row the keys stand on; the value changes by a choice in the
// list. Ctrl with Up or Down steps nothing and keeps its way.
bool stepsClosedSelect(const QKeyEvent &key)
{
    switch (key.key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
        return !(key.modifiers() & Qt::ControlModifier);
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End:
        return true;
    default:
        return false;
    }
}

// A button that looks like a closed drop-down answers the keys a drop-down does: a plain button
// hands the focus on at an arrow, so Down on what reads as a drop-down moved the ring past it.
// A held key presses it once.
bool keyOnDropDownButton(QObject *watched, const QKeyEvent &key)
{
    auto *button = qobject_cast<QAbstractButton *>(watched);
    if (!button || !button->isEnabled() || !button->property(kDropDownButtonProperty).toBool())
        return false;
    if (stepsClosedSelect(key)) {
        if (!key.isAutoRepeat())
            button->click();
        return true;
    }
    return (key.key() == Qt::Key_Left || key.key() == Qt::Key_Right)
        && (key.modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

void scrollScrollAreasTo(QWidget *widget)
{
    // The innermost area first: an outer one then scrolls to where the inner one put it.
    for (QWidget *w = widget->parentWidget(); w && !w->isWindow(); w = w->parentWidget()) {
        auto *scroll = qobject_cast<QScrollArea *>(w);
        if (scroll && scroll->widget() && scroll->widget()->isAncestorOf(widget))
            scroll->ensureWidgetVisible(widget);
    }
}

// A control that takes the focus inside a scroll area is brought into view: out of view, its
// ring shows nowhere and Enter acts on something the user cannot see. A click lands on what is in
// view already, and a window that has its keys back stays where its user scrolled.
void bringIntoView(QWidget *widget, Qt::FocusReason reason)
{
    if (widget->isWindow() || reason == Qt::MouseFocusReason || leftForAWhile(reason))
        return;
    scrollScrollAreasTo(widget);
    // A control laid in just now stands where its layout will put it only once the layout has
    // run: once more then.
    QTimer::singleShot(0, widget, [guard = QPointer<QWidget>(widget)] {
        if (guard && guard->hasFocus())
            scrollScrollAreasTo(guard);
    });
}

class FocusRings final : public QObject {
public:
    FocusRings()
    {
        connect(&currentTheme(), &ChangeNotifier::changed, this, [this] {
            if (_ring)
                _ring->update();
        });
    }

    bool shownOn(const QWidget *widget) const { return ringOn(widget) && widget->hasFocus(); }

    bool heldFor(const QWidget *widget) const
    {
        if (!widget)
            return false;
        // Not asked of the focus: while the focus leaves, the ring is still there to be seen.
        if (ringOn(widget))
            return true;
        const QWidget *window = widget->window();
        return std::any_of(_windows.begin(), _windows.end(), [&](const WindowFocus &state) {
            return state.window == window && state.returnTo == widget;
        });
    }

    void give(QWidget *widget, bool ring)
    {
        WindowFocus &state = windowOf(widget);
        if (widget->hasFocus()) {
            // No focus event comes for the widget that has it already.
            if (ring && state.keyboard && !shownOn(widget))
                focusIn(widget, Qt::OtherFocusReason, true);
            return;
        }
        _promised = ring ? widget : nullptr;
        widget->setFocus(Qt::OtherFocusReason);
        _promised = nullptr;
        // An inactive window only notes its focus widget: the ring comes back with its keys.
        if (ring && !widget->hasFocus() && widget->window()->focusWidget() == widget)
            state.returnTo = widget;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::KeyPress:
            if (watched->isWidgetType())
                windowOf(static_cast<QWidget *>(watched)).keyboard = true;
            if (typedOnClosedSelect(watched, *static_cast<QKeyEvent *>(event))) {
                event->accept();
                return true;
            }
            if (QComboBox *box = closedSelect(watched); box && stepsClosedSelect(*static_cast<QKeyEvent *>(event))) {
                event->accept();
                box->showPopup();
                return true;
            }
            if (keyOnDropDownButton(watched, *static_cast<QKeyEvent *>(event))) {
                event->accept();
                return true;
            }
            return activate(watched, static_cast<QKeyEvent *>(event));
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::TouchBegin:
        case QEvent::TabletPress:
            // The pointer is this window's input now: a focus it moves, or one the window hands
            // back when it returns, is no keyboard focus (a click may come while the window
            // waits inactive, and then no focus event tells of it).
            if (watched->isWidgetType()) {
                WindowFocus &state = windowOf(static_cast<QWidget *>(watched));
                state.keyboard = false;
                state.returnTo = nullptr;
                state.picked = nullptr;
            }
            return false;
        case QEvent::Wheel:
            // The wheel steps a closed drop-down as Down does, also one that passes under the
            // pointer while the page scrolls: it goes on to what lies around the drop-down.
            if (closedSelect(watched)) {
                event->ignore();
                return true;
            }
            return false;
        case QEvent::WindowActivate:
            // Sent before Qt hands the window's focus out.
            if (watched->isWidgetType() && static_cast<QWidget *>(watched)->isWindow()) {
                auto *window = static_cast<QWidget *>(watched);
                WindowFocus &state = windowOf(window);
                state.qtMayPick = !state.activatedBefore && window->focusWidget() == nullptr;
                state.activatedBefore = true;
            }
            return false;
        case QEvent::FocusIn:
            if (watched->isWidgetType()) {
                auto *widget = static_cast<QWidget *>(watched);
                const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
                bringIntoView(widget, reason);
                focusIn(widget, reason, watched == _promised);
            }
            return false;
        case QEvent::FocusOut:
            if (watched == _target)
                focusOut(static_cast<QFocusEvent *>(event)->reason());
            return false;
        case QEvent::Resize:
            if (watched == _target && _ring && _ring->parentWidget() == _target)
                _ring->setGeometry(_target->rect());
            return false;
        default:
            return false;
        }
    }

private:
    bool ringOn(const QWidget *widget) const
    {
        return widget && _target == widget && _ring && _ring->parentWidget() == widget && !_ring->isHidden();
    }

    void focusIn(QWidget *widget, Qt::FocusReason reason, bool promised = false)
    {
        // Another window (a dialog, a menu) takes the keys for a while: the ring comes back with
        // them.
        if (ringOn(_target) && widget->window() != _target->window())
            windowOf(_target).returnTo = _target;
        WindowFocus &state = windowOf(widget);
        const bool restored = leftForAWhile(reason) && widget == state.returnTo;
        // The window the ring left holds the focus again (the dialog's own focus is no return).
        state.returnTo = nullptr;
        // A window that gets its keys for the first time with no control focused hands them to
        // the first control of its chain, silently. No one chose it, and the first Tab would
        // start past it (at a fresh start, past "Veltrano ▾"): the window keeps its keys itself,
        // so Tab starts where reading starts. A focus the program or the user put is left alone.
        const bool picked = reason == Qt::ActiveWindowFocusReason && state.qtMayPick && !widget->isWindow();
        state.picked = picked ? widget : nullptr;
        state.qtMayPick = false;
        if (picked) {
            QTimer::singleShot(0, widget, [this, guard = QPointer<QWidget>(widget)] {
                if (!guard)
                    return;
                WindowFocus &now = windowOf(guard);
                if (now.picked == guard && guard->hasFocus() && !ringOn(guard)) {
                    now.picked = nullptr;
                    guard->clearFocus();
                }
            });
        }
        // A window (a menu, a dialog) shows its own focus; a barrier only holds keys. Tab moves
        // the focus on also when the focused control goes away after a click: only a move the
        // window's last input was a key for marks.
        const bool wanted = !widget->isWindow() && !widget->property(kNoFocusRingProperty).toBool()
            && (((fromKeyboard(reason) || promised) && state.keyboard) || restored);
        if (!wanted) {
            hide();
            return;
        }
        if (!_ring)
            _ring = new FocusRingOverlay;
        _target = widget;
        if (_ring->parentWidget() != widget)
            _ring->setParent(widget);
        _ring->setGeometry(widget->rect());
        _ring->raise();
        _ring->show();
        _ring->update();
    }

    void focusOut(Qt::FocusReason reason)
    {
        // Another window or a menu took the keys for a while: the ring comes back with them.
        if (leftForAWhile(reason) && ringOn(_target))
            windowOf(_target).returnTo = _target;
        hide();
    }

    void hide()
    {
        _target = nullptr;
        if (_ring)
            _ring->hide();
    }

    // Enter acts on the focused button or drop-down as Space does (a push button in a dialog
    // already takes it as the dialog's own).
    static bool activate(QObject *watched, QKeyEvent *key)
    {
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
            || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier || key->isAutoRepeat()
            || watched != QApplication::focusWidget())
            return false;
        auto *widget = static_cast<QWidget *>(watched);
        if (!widget->isEnabled() || qobject_cast<QDialog *>(widget->window()))
            return false;
        if (auto *box = qobject_cast<QComboBox *>(widget)) {
            if (box->isEditable())
                return false;
            box->showPopup();
            return true;
        }
        auto *button = qobject_cast<QAbstractButton *>(widget);
        if (!button)
            return false;
        if (auto *push = qobject_cast<QPushButton *>(button); push && (push->isDefault() || push->autoDefault()))
            return false;
        button->click();
        return true;
    }

    // What each window last had from its user, and where its ring was when it lost the keys for
    // a while. Kept per window: a key pressed in one window says nothing of a focus moved in
    // another, and a window's return brings back only its own ring.
    struct WindowFocus {
        QPointer<QWidget> window;
        bool keyboard = false;
        QPointer<QWidget> returnTo;
        bool activatedBefore = false;
        // The window is getting its keys for the first time with no focus widget (none the
        // program set while it waited): the focus that follows is one Qt chose.
        bool qtMayPick = false;
        // The control Qt chose as the window first had its keys, until the focus is taken off it.
        QPointer<QWidget> picked;
    };

    WindowFocus &windowOf(const QWidget *widget)
    {
        QWidget *window = widget->window();
        std::erase_if(_windows, [](const WindowFocus &state) { return state.window.isNull(); });
        const auto found = std::find_if(_windows.begin(), _windows.end(),
                                        [window](const WindowFocus &state) { return state.window == window; });
        if (found != _windows.end())
            return *found;
        _windows.push_back({window, false, nullptr, false, false, nullptr});
        return _windows.back();
    }

    QPointer<FocusRingOverlay> _ring;
    QPointer<QWidget> _target;
    // The widget giveFocus is handing the focus to with the ring.
    QPointer<QWidget> _promised;
    std::vector<WindowFocus> _windows;
};

FocusRings *rings = nullptr;

} // namespace

void installFocusRings()
{
    if (rings || !qApp)
        return;
    QApplication::setStyle(new NoFocusFrameStyle(QApplication::style()->name()));
    rings = new FocusRings;
    rings->setParent(qApp);
    qApp->installEventFilter(rings);
}

void paintFocusRing(QPainter &painter, const QRectF &box, qreal asked)
{
    if (box.width() < 2 * kFocusRingWidth || box.height() < 2 * kFocusRingWidth)
        return;
    const ThemeRoles &t = currentTheme().roles();
    const qreal radius = std::clamp<qreal>(asked, 0, std::min(box.width(), box.height()) / 2);
    const auto rounded = [&](qreal in) {
        QPainterPath path;
        path.addRoundedRect(box.adjusted(in, in, -in, -in), std::max<qreal>(0, radius - in),
                            std::max<qreal>(0, radius - in));
        return path;
    };
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath edge = rounded(0);
    const QPainterPath ring = rounded(kFocusRingWidth);
    painter.fillPath(edge.subtracted(ring), t.primary);
    // A line of the surface just inside, so the ring still reads on a control filled with the
    // accent itself.
    painter.fillPath(ring.subtracted(rounded(kFocusRingWidth + 1.5)), t.surface);
    painter.restore();
}

void setFocusShape(QWidget *widget, qreal radius, QMargins inset)
{
    widget->setProperty(kFocusRadiusProperty, radius);
    widget->setProperty(kFocusInsetProperty, QVariant::fromValue(inset));
}

bool focusRingShown(const QWidget *widget)
{
    return rings && rings->shownOn(widget);
}

bool focusRingHeld(const QWidget *widget)
{
    return rings && rings->heldFor(widget);
}

bool shownOrShowing(const QWidget *widget)
{
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        if (w->isVisible())
            return true;
        if (w->isWindow() || (w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide)))
            return false;
    }
    return false;
}

void giveFocus(QWidget *widget, bool ring)
{
    if (!widget || !widget->isEnabled())
        return;
    // Up to the first shown ancestor, everything the event loop has yet to show (in a window
    // not shown at all, the focus is only noted for when it shows).
    std::vector<QWidget *> unshown;
    bool shownAbove = false;
    for (QWidget *w = widget; w; w = w->parentWidget()) {
        if (w->isVisible()) {
            shownAbove = true;
            break;
        }
        if (w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide))
            return;
        if (w->isWindow())
            break;
        unshown.push_back(w);
    }
    if (shownAbove) {
        for (auto it = unshown.rbegin(); it != unshown.rend(); ++it) {
            if ((*it)->isHidden())
                (*it)->show();
        }
    }
    if (rings)
        rings->give(widget, ring);
    else
        widget->setFocus(Qt::OtherFocusReason);
}

namespace {

constexpr char kOpenerProperty[] = "vxDialogOpener";
constexpr char kOpenerRingProperty[] = "vxDialogOpenerRing";

} // namespace

void noteDialogOpener(QObject *dialog, QWidget *focus)
{
    if (!dialog)
        return;
    dialog->setProperty(kOpenerProperty, QVariant::fromValue(QPointer<QWidget>(focus)));
    dialog->setProperty(kOpenerRingProperty, focusRingHeld(focus));
}

DialogOpener dialogOpener(const QObject *dialog)
{
    if (!dialog)
        return {};
    return {dialog->property(kOpenerProperty).value<QPointer<QWidget>>(),
            dialog->property(kOpenerRingProperty).toBool()};
}

} // namespace vx
