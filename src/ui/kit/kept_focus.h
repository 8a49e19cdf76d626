// The keyboard's way through a screen that builds its controls anew: the Tab stops under a
// widget, where the focus stood among them before a rebuild and where it goes after, and the
// retirement of the widgets a rebuild replaced.
// Thread contract: UI thread only.
#pragma once

#include <QPointer>
#include <QString>

#include <vector>

class QWidget;

namespace vx {

class ModalRoute;

// The widgets under `root` that Tab stops at, in the order of the focus chain. With
// `reachableOnly`, only those shown and enabled now; without, also those a rebuild has just laid
// in, which the event loop shows later.
std::vector<QWidget *> tabStopsUnder(const QWidget *root, bool reachableOnly);

// A place among a screen's units (its stops, or entries that hold stops). A unit inside another
// listed one (a card's remove button) counts as the outer one.
struct FocusPlace {
    int index = -1; // among the outer units; -1: in none
    QString unit; // the outer unit's object name, when no other unit has it
    QString inner; // the object name of the widget inside that unit
};

// Where the focus of the window stood among a screen's units, and where the dialogs and pages open
// over the screen give it back to when they close (a dialog opened from a unit that is built again while
// it is up, as the library's sidebar is on a change of language in Settings).
struct KeptFocus {
    FocusPlace place;
    bool ring = false; // the ring showed, or waited to come back with the window's keys
    struct Return {
        QPointer<ModalRoute> route;
        FocusPlace place;
        bool ring = false;
        QPointer<QWidget> page; // a page pushed over the screen, where there is no route
    };
    std::vector<Return> returns;
    bool kept() const { return place.index >= 0; }
};

KeptFocus keepFocus(const std::vector<QWidget *> &units);

// Gives the focus to the unit built in the place of the kept one: the one of the same name,
// else the one at the same place in the list (the last when the list got shorter). Inside a unit
// found by its name, the widget of the inner name, else the unit itself or its first stop. The
// ring comes back with it when it showed. The dialogs and pages that gave the focus back to a unit
// give it back to the one built in its place. False when nothing took the focus.
bool restoreFocus(const KeptFocus &kept, const std::vector<QWidget *> &units);

// A widget a rebuild replaced goes from the event loop (it may be what asked for the rebuild).
// Until then it is out of the window, and so out of its focus chain: Tab cannot stop on it, the
// focus does not wander through what is going, and its deletion later cannot relink the chain the
// rebuild has just ordered.
void retire(QWidget *widget);

} // namespace vx
