#include "src/ui/player/desktop_shortcuts.h"

#include "base/clock.h"
#include "base/spawn.h"
#include "src/i18n/ui_text.h"
#include "src/ui/kit/choice_focus.h"
#include "src/ui/kit/dialogs.h"
#include "src/ui/kit/focus_ring.h"
#include "src/ui/kit/navigator.h"
#include "src/ui/kit/theme.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QSet>
#include <QTimer>
#include <QWheelEvent>

#include <utility>

namespace vx {

namespace {

constexpr Qt::KeyboardModifiers kExactModifiers
    = Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier;
constexpr Qt::KeyboardModifiers kCharacterForbidden = Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

} // namespace

namespace {

bool isControl(const QWidget *widget)
{
    return qobject_cast<const QAbstractButton *>(widget) || qobject_cast<const QComboBox *>(widget)
        || qobject_cast<const QAbstractSlider *>(widget) || qobject_cast<const QLineEdit *>(widget)
        || qobject_cast<const QAbstractItemView *>(widget);
}

// The stops under `widget` as they read: down its layouts, a scrolling body's content where the
// body stands, then whatever lies in no layout. Widgets made elsewhere and laid in later (the
// export controls the screen hands the panel) would otherwise keep their place in the window's
// focus chain, ahead of the panel's header.
void collectInReadingOrder(QWidget *widget, QWidget *root, std::vector<QWidget *> &stops, QSet<QWidget *> &seen);

void collectLayout(QLayout *layout, QWidget *root, std::vector<QWidget *> &stops, QSet<QWidget *> &seen)
{
    std::vector<QWidget *> last;
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem *item = layout->itemAt(i);
        if (QWidget *child = item->widget()) {
            if (child->property(kTabAfterItsLineProperty).toBool())
                last.push_back(child);
            else
                collectInReadingOrder(child, root, stops, seen);
        } else if (QLayout *inner = item->layout()) {
            collectLayout(inner, root, stops, seen);
        }
    }
    for (QWidget *child : last)
        collectInReadingOrder(child, root, stops, seen);
}

void collectInReadingOrder(QWidget *widget, QWidget *root, std::vector<QWidget *> &stops, QSet<QWidget *> &seen)
{
    if (seen.contains(widget) || (widget != root && widget->isWindow()))
        return;
    seen.insert(widget);
    // Every choice of a set keeps its place, the ones that are no stop now included: the stop
    // moves with the choice.
    if (widget != root && ((widget->focusPolicy() & Qt::TabFocus) || choiceInSet(widget)) && !widget->focusProxy())
        stops.push_back(widget);
    // A drop-down or a spin box is one stop with the parts it is made of.
    if (qobject_cast<QComboBox *>(widget) || qobject_cast<QAbstractSpinBox *>(widget))
        return;
    if (auto *scroll = qobject_cast<QScrollArea *>(widget); scroll && scroll->widget())
        collectInReadingOrder(scroll->widget(), root, stops, seen);
    if (QLayout *layout = widget->layout())
        collectLayout(layout, root, stops, seen);
    for (QObject *child : widget->children()) {
        if (auto *w = qobject_cast<QWidget *>(child))
            collectInReadingOrder(w, root, stops, seen);
    }
}

} // namespace

namespace {

// True when `widget` or one of its ancestors carries `property` set to true.
bool insideMarked(const QWidget *widget, const char *property)
{
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        if (w->property(property).toBool())
            return true;
    }
    return false;
}

} // namespace

bool insideCaptionInspector(const QWidget *widget)
{
    return insideMarked(widget, kCaptionInspectorProperty);
}

void focusControlsByTabOnly(QWidget *root)
{
    if (!root)
        return;
    QList<QWidget *> widgets = root->findChildren<QWidget *>();
    widgets.prepend(root);
    for (QWidget *widget : std::as_const(widgets)) {
        // Popups (a drop-down's list) are windows of their own and keep their keys.
        if (widget->window() != root->window())
            continue;
        // The panel and its scrolling body only hold controls: a ring around either tells the
        // user nothing. Tab goes into them, and the body scrolls to what Tab reaches.
        if (widget == root ? !isControl(root) : qobject_cast<QScrollArea *>(widget) != nullptr) {
            widget->setFocusPolicy(Qt::NoFocus);
            continue;
        }
        if (!(widget->focusPolicy() & Qt::ClickFocus) || widget->testAttribute(Qt::WA_InputMethodEnabled))
            continue;
        widget->setFocusPolicy(Qt::TabFocus);
    }
    std::vector<QWidget *> stops;
    QSet<QWidget *> seen;
    collectInReadingOrder(root, root, stops, seen);
    for (size_t i = 1; i < stops.size(); ++i)
        QWidget::setTabOrder(stops[i - 1], stops[i]);
}

// ---- activators and dispatch ----

KeyActivator KeyActivator::key(Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    KeyActivator activator;
    activator._named = true;
    activator._key = key;
    activator._modifiers = modifiers & kExactModifiers;
    return activator;
}

KeyActivator KeyActivator::character(QChar character)
{
    KeyActivator activator;
    activator._named = false;
    activator._character = character;
    return activator;
}

bool KeyActivator::accepts(const QKeyEvent &event) const
{
    const Qt::KeyboardModifiers held = event.modifiers() & kExactModifiers;
    if (_named)
        return event.key() == _key && held == _modifiers;
    return !(held & kCharacterForbidden) && event.text() == QString(_character);
}

DesktopPlayerShortcuts::DesktopPlayerShortcuts(QWidget *page, std::vector<KeyBinding> bindings)
    : QObject(page), _page(page), _bindings(std::move(bindings))
{
    setObjectName(QString::fromLatin1(kDebugLabel));
    // The page holds the player's keys, but it is no stop of Tab's: a ring around the whole
    // picture would show the user nothing. Tab from the page moves on to the controls.
    page->setFocusPolicy(Qt::ClickFocus);
    page->installEventFilter(this);
    // Keys that land outside the page are looked at too (see eventFilter).
    qApp->installEventFilter(this);
    if (page->isVisible() && !page->isAncestorOf(page->window()->focusWidget())) {
        _focusedOnce = true;
        page->setFocus(Qt::OtherFocusReason);
    }
}

const KeyBinding *DesktopPlayerShortcuts::bindingFor(const QKeyEvent &event) const
{
    // The event bubbles up from the window's focus widget (valid even while the window is not
    // the active one, as in tests).
    if (!_page || insideCaptionInspector(_page->window()->focusWidget()))
        return nullptr;
    for (const KeyBinding &binding : _bindings) {
        if (binding.activator.accepts(event))
            return &binding;
    }
    return nullptr;
}

bool DesktopPlayerShortcuts::wouldTake(const QKeyEvent &event) const
{
    return bindingFor(event) != nullptr;
}

bool DesktopPlayerShortcuts::dispatch(QKeyEvent &event)
{
    const KeyBinding *binding = bindingFor(event);
    if (!binding)
        return false;
    event.accept();
    // The action may close the screen, and this object with it.
    const std::function<void()> action = binding->action;
    action();
    return true;
}

bool DesktopPlayerShortcuts::strayKey(QObject *receiver) const
{
    if (!_page || !receiver->isWidgetType() || !_page->isVisible())
        return false;
    auto *widget = static_cast<QWidget *>(receiver);
    // The page's own keys reach it by bubbling up; other windows and text fields keep theirs, and
    // so does a control that wears the ring: the keyboard stands there on purpose (Tab took it
    // there, or a screen it opened gave it back), and its keys are for what it is, also the ones
    // it leaves alone on their way up through what holds it (Escape or M on "Veltrano ▾").
    if (widget == _page || _page->isAncestorOf(widget) || widget->window() != _page->window()
        || widget->testAttribute(Qt::WA_InputMethodEnabled) || focusRingShown(widget)
        || focusRingShown(widget->window()->focusWidget()))
        return false;
    return !dialogOpen();
}

bool DesktopPlayerShortcuts::keyForBindingsFirst(QObject *receiver) const
{
    if (!_page || !receiver->isWidgetType())
        return false;
    auto *widget = static_cast<QWidget *>(receiver);
    // Only as the key reaches the focused control itself: on its way up from there the key is one
    // the control left alone, and the page takes it in turn.
    if (widget == _page || !_page->isAncestorOf(widget) || widget != _page->window()->focusWidget()
        || widget->testAttribute(Qt::WA_InputMethodEnabled))
        return false;
    // A focused button takes the arrows to move the focus, and Space to press itself; a slider
    // takes them to step its value. On the player's page they are the player's keys, as they are
    // with no control focused. The caption panel's controls keep theirs.
    return !insideMarked(widget, kOwnKeysProperty);
}

bool DesktopPlayerShortcuts::dialogOpen() const
{
    if (QApplication::activeModalWidget() || QApplication::activePopupWidget())
        return true;
    for (const ModalRoute *route : _page->window()->findChildren<ModalRoute *>()) {
        if (route->isVisible() && !route->isClosed())
            return true;
    }
    return false;
}

bool DesktopPlayerShortcuts::dialogOverPage(QObject *watched) const
{
    if (!_page || !watched->isWidgetType())
        return false;
    auto *widget = static_cast<QWidget *>(watched);
    if (qobject_cast<ModalRoute *>(widget))
        return widget->window() == _page->window();
    // A dialog in a window of its own (the save and open file dialogs) opened over the page's.
    return qobject_cast<QDialog *>(widget) && widget->isWindow() && widget->parentWidget()
        && widget->parentWidget()->window() == _page->window();
}

void DesktopPlayerShortcuts::reclaimFocus(QWidget *given, bool ringGiven)
{
    if (!_page || !_page->isVisible() || dialogOpen())
        return;
    QWidget *focus = _page->window()->focusWidget();
    // Where the dialog gave it back as it closed: to the control it was opened from, also one
    // outside the page (the menu's button of a screen opened from the menu), or to the one a
    // rebuild made in its place.
    if (focus && focus != _page && focus == given)
        return;
    // A dialog window the keyboard opened from a control that is still there goes back to that
    // control, ring and all, even where a second start put a new video beneath it meanwhile and
    // the window's focus went to that video.
    if (ringGiven && given && given->window() == _page->window() && shownOrShowing(given)) {
        giveFocus(given, true);
        return;
    }
    if (focus && focus != _page && _page->isAncestorOf(focus) && !insideCaptionInspector(focus))
        return;
    if (focus != _page)
        _page->setFocus(Qt::OtherFocusReason);
}

bool DesktopPlayerShortcuts::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != _page) {
        // A dialog over the page closed: the focus went on to whatever came next (a field of the
        // caption panel, the title bar), not back to the page. Once it has settled, the page
        // takes it back.
        if (event->type() == QEvent::Hide && dialogOverPage(watched)) {
            // A route says where it gave the focus back, which a sheet opened from it and closed
            // meanwhile (the theme's or the language's picker in Settings) never changes, and
            // which follows a control rebuilt while it stood. A dialog window gives it back where
            // the window's focus stood as it opened, as the file picker noted on it (noted on the
            // dialog: a second start may put another page in this one's place before it closes).
            auto *route = qobject_cast<ModalRoute *>(watched);
            const DialogOpener opener = route ? DialogOpener{route->focusBefore(), false} : dialogOpener(watched);
            QTimer::singleShot(0, this, [this, opener] { reclaimFocus(opener.widget, opener.ring); });
            return false;
        }
        const QEvent::Type type = event->type();
        if (type != QEvent::KeyPress && type != QEvent::ShortcutOverride)
            return false;
        auto *key = static_cast<QKeyEvent *>(event);
        // A control of the page the keyboard reached (Tab to the play button): the player's keys
        // work there as they do anywhere on the page, and the focus stays on the control.
        const bool onControl = keyForBindingsFirst(watched);
        // A dialog that closed, or a view that went away under the focus, leaves the focus on
        // whatever came next in the window (the title bar's menu button, or nothing at all): the
        // player's keys still belong to the player while it is what the window shows, and the
        // page takes the focus back.
        if ((!onControl && !strayKey(watched)) || !wouldTake(*key))
            return false;
        if (type == QEvent::ShortcutOverride) {
            key->accept();
            return true;
        }
        if (!onControl)
            _page->setFocus(Qt::OtherFocusReason);
        return dispatch(*key);
    }
    switch (event->type()) {
    case QEvent::ShortcutOverride: {
        auto *key = static_cast<QKeyEvent *>(event);
        if (!wouldTake(*key))
            return false;
        key->accept();
        return true;
    }
    case QEvent::KeyPress:
        return dispatch(*static_cast<QKeyEvent *>(event));
    case QEvent::Show:
        if (!_focusedOnce) {
            _focusedOnce = true;
            if (!_page->isAncestorOf(_page->window()->focusWidget()))
                _page->setFocus(Qt::OtherFocusReason);
        }
        return false;
    default:
        return false;
    }
}

// ---- delays and clicks ----

struct ClockDelay::State {
    Clock *clock = nullptr;
    bool active = false;
    int64_t due = 0;
    std::function<void()> action;
    // The sleeper that counts (an older one exits when it wakes) and when it wakes.
    uint64_t epoch = 0;
    bool sleeping = false;
    int64_t wakeAt = 0;
};

namespace {

QCoro::Task<void> sleepUntilDue(std::weak_ptr<ClockDelay::State> weak, Clock *clock, uint64_t epoch, int64_t ms);

} // namespace

ClockDelay::ClockDelay(Clock &clock) : _state(std::make_shared<State>())
{
    _state->clock = &clock;
}

ClockDelay::~ClockDelay()
{
    stop();
}

void ClockDelay::start(std::chrono::milliseconds delay, std::function<void()> action)
{
    State &s = *_state;
    const int64_t ms = std::max<int64_t>(0, delay.count());
    s.active = true;
    s.due = s.clock->monotonicMs() + ms;
    s.action = std::move(action);
    // A sleeper that wakes early sleeps the rest; one that would wake too late is replaced.
    if (s.sleeping && s.wakeAt <= s.due)
        return;
    s.sleeping = true;
    s.wakeAt = s.due;
    spawn(sleepUntilDue(_state, s.clock, ++s.epoch, ms));
}

void ClockDelay::stop()
{
    _state->active = false;
    _state->action = nullptr;
}

bool ClockDelay::isActive() const
{
    return _state->active;
}

namespace {

QCoro::Task<void> sleepUntilDue(std::weak_ptr<ClockDelay::State> weak, Clock *clock, uint64_t epoch, int64_t ms)
{
    for (;;) {
        QCoro::Task<void> nap = clock->sleep(ms);
        co_await std::move(nap);
        std::function<void()> action;
        {
            const std::shared_ptr<ClockDelay::State> s = weak.lock();
            if (!s || s->epoch != epoch)
                co_return;
            if (!s->active) {
                s->sleeping = false;
                co_return;
            }
            const int64_t now = s->clock->monotonicMs();
            if (now < s->due) {
                ms = s->due - now;
                s->wakeAt = s->due;
                continue;
            }
            s->active = false;
            s->sleeping = false;
            action = std::exchange(s->action, nullptr);
        }
        // Run with no hold on the state: the action may destroy the delay's owner.
        if (action)
            action();
        co_return;
    }
}

} // namespace

DesktopClicks::DesktopClicks(Clock &clock, std::function<void()> onSingle, std::function<void()> onDouble)
    : _onSingle(std::move(onSingle)), _onDouble(std::move(onDouble)), _pending(clock)
{}

void DesktopClicks::click()
{
    if (!_pending.isActive()) {
        _pending.start(clickWindow, [this] {
            if (_onSingle)
                _onSingle();
        });
        return;
    }
    _pending.stop();
    if (_onDouble)
        _onDouble();
}

void DesktopClicks::dispose()
{
    _pending.stop();
}

// ---- wheel ----

VideoWheel::VideoWheel(QWidget *area, std::function<void(int)> onStep) : QObject(area), _onStep(std::move(onStep))
{
    area->installEventFilter(this);
}

bool VideoWheel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != parent() || event->type() != QEvent::Wheel)
        return false;
    auto *wheel = static_cast<QWheelEvent *>(event);
    const int dy = wheel->angleDelta().y() != 0 ? wheel->angleDelta().y() : wheel->pixelDelta().y();
    if (dy == 0)
        return false;
    wheel->accept();
    if (_onStep)
        _onStep(dy > 0 ? 1 : -1);
    return true;
}

// ---- the shortcuts dialog ----

std::vector<ShortcutRow> desktopShortcutRows()
{
    return {
        {QStringLiteral("Space"), UiText::playPause()},
        {QStringLiteral("\u2190 / \u2192"), UiText::seekTen()},
        {QStringLiteral("\u2191 / \u2193"), UiText::volume()},
        {QStringLiteral("M"), UiText::mute()},
        {QStringLiteral("C"), UiText::toggleCaptions()},
        {QStringLiteral("F"), UiText::fullscreen()},
        {QStringLiteral("T"), UiText::translationPanel()},
        {QStringLiteral("Esc"), UiText::exitFullscreen()},
        {QStringLiteral("Backspace / Alt+\u2190"), UiText::library()},
        {QStringLiteral("?"), UiText::shortcuts()},
    };
}

ModalRoute *showDesktopShortcuts(QWidget *context)
{
    Navigator *navigator = context ? Navigator::of(context) : nullptr;
    if (!navigator)
        return nullptr;
    const ThemeRoles &theme = currentTheme().roles();
    auto *content = new QWidget;
    auto *grid = new QGridLayout(content);
    grid->setContentsMargins(24, 4, 24, 16);
    grid->setHorizontalSpacing(20);
    grid->setVerticalSpacing(10);
    const QString capStyle
        = QStringLiteral("QLabel { color: %1; background: %2; border: 1px solid %3; "
                         "border-radius: 5px; padding: 2px 8px; }")
              .arg(theme.onSurface.name(), theme.surfaceContainerHighest.name(), theme.outlineVariant.name());
    int row = 0;
    for (const ShortcutRow &shortcut : desktopShortcutRows()) {
        auto *keys = new QLabel(shortcut.keys, content);
        keys->setTextFormat(Qt::PlainText);
        keys->setStyleSheet(capStyle);
        auto *what = new QLabel(shortcut.description, content);
        what->setTextFormat(Qt::PlainText);
        QPalette palette = what->palette();
        palette.setColor(QPalette::WindowText, theme.onSurfaceVariant);
        what->setPalette(palette);
        grid->addWidget(keys, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
        grid->addWidget(what, row, 1, Qt::AlignLeft | Qt::AlignVCenter);
        ++row;
    }
    grid->setColumnStretch(1, 1);
    ModalRoute *route = openAdaptiveSheet(*navigator, content, UiText::shortcuts());
    // The player's keys work again at once when the dialog goes, unless the dialog gave the keys
    // back where they were as it opened (the menu's button, for the dialog opened from the menu).
    QPointer<QWidget> back(context);
    QObject::connect(route, &ModalRoute::closed, context, [back, route] {
        QWidget *given = route->focusBefore();
        if (back && !(given && back->window()->focusWidget() == given))
            back->setFocus(Qt::OtherFocusReason);
    });
    return route;
}

} // namespace vx
