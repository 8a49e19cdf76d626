// Keyboard focus made visible: a ring in the look's accent, drawn inside the control that holds
// the focus along the shape the control paints, while the focus came from the keyboard (Tab,
// Shift+Tab, a shortcut), the way a browser's :focus-visible works. A click that focuses a
// control leaves no mark, and the style's own square focus frame is drawn nowhere. Enter acts on
// a focused button or drop-down as Space does, a closed drop-down takes no typed text and opens
// its list on the keys that would step its value (Up, Down, Page Up, Page Down, Home, End) and
// lets the wheel pass on (a button drawn as one opens its sheet on those keys), and a control
// that takes the focus inside a scroll area is scrolled into view.
// Thread contract: UI thread only.
#pragma once

#include <QMargins>
#include <QPointer>
#include <QWidget>

class QPainter;

namespace vx {

// The corner radius of the shape a control paints (a real number; the ring follows it, and a
// radius past half the height makes a pill). Unset: kDefaultFocusRadius.
inline constexpr char kFocusRadiusProperty[] = "vxFocusRadius";
// Where that shape lies inside the widget, as QMargins (a sidebar entry paints its box 2 pixels
// in from the top and bottom).
inline constexpr char kFocusInsetProperty[] = "vxFocusInset";
// Set to true on a widget that takes the focus only to hold keys for what it covers (a modal
// route's barrier): it never wears the ring.
inline constexpr char kNoFocusRingProperty[] = "vxNoFocusRing";
// Set to true on a button drawn as a closed drop-down (what it holds and a chevron) that opens a
// sheet to choose from: the keys that open a drop-down's list press it, and the arrows across
// leave the focus on it, as they do on a drop-down.
inline constexpr char kDropDownButtonProperty[] = "vxDropDownButton";

inline constexpr qreal kDefaultFocusRadius = 8;
inline constexpr qreal kFocusRingWidth = 2;

// Once for the application (later calls do nothing): follows the focus, draws the ring, keeps the
// style's focus frame away, lets Enter act and keeps every closed drop-down's value to a choice
// in its list. applyTheme calls it.
void installFocusRings();

// Names the shape the ring follows on `widget`.
void setFocusShape(QWidget *widget, qreal radius, QMargins inset = {});

// Paints the ring along `box`, its corners rounded by `radius`: the keyboard's mark also where no
// widget holds the focus (the row the keys stand on in an open list).
void paintFocusRing(QPainter &painter, const QRectF &box, qreal radius);

// True while `widget` holds the focus and the ring shows on it.
bool focusRingShown(const QWidget *widget);
// True while the ring shows on `widget`, or waits to come back to it when its window, inactive
// now (a browser or a file dialog in front), has the keys again.
bool focusRingHeld(const QWidget *widget);

// Puts the focus on `widget` for the user, where a screen that was rebuilt, a dialog that closed
// or a screen that was left hands it on. With `ring` it is marked as the keyboard's own move
// would be: the ring shows when the window's last input was a key, at once or, while the window
// waits inactive, when it has the keys again. A widget laid into a shown one that the event loop
// has not shown yet is shown first (the focus given to a hidden widget would come later, with no
// reason the ring knows). Does nothing for a disabled widget or one hidden on purpose.
void giveFocus(QWidget *widget, bool ring);
// True while `widget` is shown, or laid into a shown widget and about to show from the event loop.
bool shownOrShowing(const QWidget *widget);

// Where the focus of the window a dialog window (a file dialog) stands over was as it opened, and
// whether the keyboard stood there (the ring showed there, or waited for the window to have the
// keys again). Kept on the dialog itself: what was beneath it may be replaced before it closes.
struct DialogOpener {
    QPointer<QWidget> widget;
    bool ring = false;
};
// Notes `focus` as where `dialog` was opened from. The file picker, which opens every dialog
// window, notes it as it opens one.
void noteDialogOpener(QObject *dialog, QWidget *focus);
// What was noted; nothing when nothing was.
DialogOpener dialogOpener(const QObject *dialog);

} // namespace vx
