// The player screen's keyboard and mouse plumbing that does not need the screen itself: key
// activators and the ordered bindings that dispatch key events bubbling up from the focused
// widget, the single/double click on the picture, the wheel over the picture, a one-shot delay
// on the screen's clock, and the keyboard-shortcuts dialog.
// Thread contract: UI thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QKeyEvent;

namespace vx {

class Clock;
class ModalRoute;

// Times and steps of the player screen's keys, clicks and flashes.
inline constexpr std::chrono::milliseconds kFlashDuration{700};
inline constexpr std::chrono::milliseconds kCaptionsHiddenFlashDuration{4000};
inline constexpr std::chrono::milliseconds kControlsHideDelay{4000};
inline constexpr int kKeySeekSeconds = 10;
inline constexpr int kVolumeStep = 5;
inline constexpr char kVolumePreference[] = "vx.desktop.volume";

// The caption inspector's root widget carries this dynamic property (set to true). Keys typed
// anywhere inside it stay with its fields and never reach the player's bindings.
inline constexpr char kCaptionInspectorProperty[] = "vxCaptionInspector";
// True when `widget` or one of its ancestors carries the property.
bool insideCaptionInspector(const QWidget *widget);
// Set to true on a part of the player's page whose controls answer their own keys first (the
// caption panel: its drop-downs, switches and fields): the player's keys reach it only as the
// keys its controls leave alone. Everywhere else on the page the player's keys come first.
inline constexpr char kOwnKeysProperty[] = "vxOwnKeys";
// Set to true on a part of a line whose stops Tab reaches after the rest of the line (a row's
// label with its ⓘ: the row's own control comes first).
inline constexpr char kTabAfterItsLineProperty[] = "vxTabAfterItsLine";

// The controls under `root` (itself included) take the keyboard focus through Tab only, as a
// desktop player's side panel does: a click on a button, switch, slider, drop-down or on the
// panel itself leaves the keys where they were, with the player. Text fields still take a click,
// since a click into one is to type. `root`, unless it is a control itself, and the scroll areas
// under it take no focus at all: Tab stops at controls only, and in reading order (down the
// layouts, a part marked kTabAfterItsLineProperty after the rest of its line), wherever the
// controls were made. Widgets added under `root` later need another call.
void focusControlsByTabOnly(QWidget *root);

// What one key binding answers to. Every activator also answers the repeats of a held key.
class KeyActivator {
public:
    // A named key with exactly these modifiers held (of Control, Shift, Alt and Meta; Num Lock
    // and the keypad flag are not looked at).
    static KeyActivator key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    // A typed character with none of Control, Alt and Meta held (Shift is not looked at, since
    // typing the character may need it).
    static KeyActivator character(QChar character);

    bool accepts(const QKeyEvent &event) const;

private:
    KeyActivator() = default;
    bool _named = true;
    Qt::Key _key = Qt::Key_unknown;
    Qt::KeyboardModifiers _modifiers;
    QChar _character;
};

struct KeyBinding {
    KeyActivator activator;
    std::function<void()> action;
};

// Dispatches the key events that reach `page` (from its focused descendant upwards, or sent to
// the page itself): the first binding, in order, that accepts the event runs and the event goes
// no further; an event no binding accepts travels on to the enclosing widgets. Keys typed inside
// the caption inspector are left alone. The page takes the keyboard focus the first time it is
// shown, so the keys work without a click first. While the page shows and no dialog, menu, text
// field or control wearing the focus ring has the keys, a bound key that lands elsewhere in the
// page's window is the page's too, and the focus comes back to the page; it comes back as well
// when a dialog over the page closes, a route of its window or a dialog window of its own (the
// file dialogs). A control of the page the keyboard stands on (a button of the controls bar,
// ring and all) hands the bound keys to the bindings before it acts on them itself, outside a
// part marked kOwnKeysProperty; Enter, Tab and the keys no binding takes stay the control's.
// Lives as long as the page (its child).
class DesktopPlayerShortcuts : public QObject {
    Q_OBJECT
public:
    static constexpr char kDebugLabel[] = "desktop-player-shortcuts";

    DesktopPlayerShortcuts(QWidget *page, std::vector<KeyBinding> bindings);

    // Runs the binding for a key press; true when one took it.
    bool dispatch(QKeyEvent &event);
    // True when a binding would take this event (answers a shortcut override, so a window
    // shortcut on the same key never steals it from the player).
    bool wouldTake(const QKeyEvent &event) const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    const KeyBinding *bindingFor(const QKeyEvent &event) const;
    // A key event for `receiver` that belongs to the page although it landed outside it.
    bool strayKey(QObject *receiver) const;
    // A key event for `receiver`, a control of the page that holds the focus, that the bindings
    // see before the control does.
    bool keyForBindingsFirst(QObject *receiver) const;
    // A dialog, sheet or menu has the keys now.
    bool dialogOpen() const;
    // `watched` is a dialog over the page: a modal route in its window, or a dialog window opened
    // from it.
    bool dialogOverPage(QObject *watched) const;
    // Gives the page the focus again after a dialog over it closed, unless the focus is on the
    // page's own controls (outside the caption panel's fields) or on `given`, where the dialog
    // gave it back (the panel's export button after its save dialog, the menu's button after a
    // screen opened from the menu). With `ringGiven`, `given` takes it back with the ring while
    // it is there.
    void reclaimFocus(QWidget *given, bool ringGiven);

    QPointer<QWidget> _page;
    std::vector<KeyBinding> _bindings;
    bool _focusedOnce = false;
};

// One pending delayed action at a time, timed on a Clock so tests move time by hand. Starting
// again replaces the pending action and its time; stop() drops it; destroying the delay drops it
// too. Keeps at most one sleeper per delay however often it restarts (the controls' hide delay
// restarts on every mouse move).
class ClockDelay {
public:
    explicit ClockDelay(Clock &clock);
    ~ClockDelay();
    ClockDelay(const ClockDelay &) = delete;
    ClockDelay &operator=(const ClockDelay &) = delete;

    void start(std::chrono::milliseconds delay, std::function<void()> action);
    void stop();
    bool isActive() const;

    // Shared with the sleeper, which outlives the delay until it wakes.
    struct State;

private:
    std::shared_ptr<State> _state;
};

// Clicks on the picture: one click acts after the click window unless a second click within it
// makes a double click; a third click begins a new sequence.
class DesktopClicks {
public:
    static constexpr std::chrono::milliseconds clickWindow{300};

    DesktopClicks(Clock &clock, std::function<void()> onSingle, std::function<void()> onDouble);

    void click();
    // Drops a pending single click.
    void dispose();
    bool pending() const { return _pending.isActive(); }

private:
    std::function<void()> _onSingle;
    std::function<void()> _onDouble;
    ClockDelay _pending;
};

// The wheel over the picture: a scroll with a vertical part gives +1 (away from the user, up)
// or -1 (towards the user, down) and is taken; a horizontal-only scroll is left alone. Only
// scrolls no inner view took arrive here (the caption plate takes its own for its size).
class VideoWheel : public QObject {
    Q_OBJECT
public:
    VideoWheel(QWidget *area, std::function<void(int direction)> onStep);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::function<void(int)> _onStep;
};

// The rows of the keyboard-shortcuts dialog: the keys as written on them, and what they do.
struct ShortcutRow {
    QString keys;
    QString description;
};
std::vector<ShortcutRow> desktopShortcutRows();

// Opens the keyboard-shortcuts dialog over the navigator `context` stands in; null when it
// stands in none. Focus goes back to `context` when the dialog closes.
ModalRoute *showDesktopShortcuts(QWidget *context);

} // namespace vx
