/*
 * Carries the keyboard focus over a rebuild of a screen's widgets. keepFocus runs while the old
 * units still stand in the window and turns widget pointers into places made of an index and
 * names; restoreFocus runs on the new units and turns those places back into widgets. Both first
 * reduce their list with outerOf, so an index means the same before and after. Targets that open
 * routes and pushed pages hold for their own closing are carried along in the same way.
 */
#include "src/ui/kit/kept_focus.h"

#include "src/ui/kit/focus_ring.h"
#include "src/ui/kit/navigator.h"

#include <QApplication>
#include <QWidget>

#include <algorithm>

namespace vx {

namespace {

// Keeps the order and drops nulls and nested units: {card, its button, null, add} becomes {card,
// add}, so add has index 1.
std::vector<QWidget *> outerOf(const std::vector<QWidget *> &units)
{
    std::vector<QWidget *> outer;
    for (QWidget *unit : units) {
        if (unit && std::none_of(units.begin(), units.end(),
                                 [unit](QWidget *other) { return other && other != unit && other->isAncestorOf(unit); }))
            outer.push_back(unit);
    }
    return outer;
}

// Visibility is not asked: a widget just laid in by a rebuild is not shown yet.
bool takesFocus(const QWidget *widget)
{
    return widget->focusPolicy() != Qt::NoFocus && widget->isEnabled();
}

} // namespace

std::vector<QWidget *> tabStopsUnder(const QWidget *root, bool reachableOnly)
{
    std::vector<QWidget *> stops;
    if (!root)
        return stops;
    // The focus chain is a ring through the whole window: widgets outside `root` are stepped over,
    // and coming back to `root` ends the walk, so `root` itself is not among the stops.
    for (QWidget *w = root->nextInFocusChain(); w && w != root; w = w->nextInFocusChain()) {
        if (!root->isAncestorOf(w) || !(w->focusPolicy() & Qt::TabFocus))
            continue;
        if (reachableOnly && !(w->isVisible() && w->isEnabled()))
            continue;
        stops.push_back(w);
    }
    return stops;
}

namespace {

FocusPlace placeOf(const QWidget *widget, const std::vector<QWidget *> &outer)
{
    FocusPlace place;
    if (!widget)
        return place;
    for (size_t i = 0; i < outer.size(); ++i) {
        QWidget *unit = outer[i];
        if (unit != widget && !unit->isAncestorOf(widget))
            continue;
        place.index = int(i);
        const QString name = unit->objectName();
        const bool unique = !name.isEmpty()
            && std::count_if(outer.begin(), outer.end(), [&](QWidget *w) { return w->objectName() == name; }) == 1;
        if (unique)
            place.unit = name;
        // Stays empty when the unit itself has the focus, which sends widgetAt to the unit or its
        // first stop.
        if (widget != unit)
            place.inner = widget->objectName();
        return place;
    }
    return place;
}

QWidget *widgetAt(const FocusPlace &place, const std::vector<QWidget *> &outer)
{
    if (place.index < 0 || outer.empty())
        return nullptr;
    QWidget *unit = nullptr;
    bool same = false;
    const auto named = [&](QWidget *w) { return w->objectName() == place.unit; };
    // A name tells the unit only when one unit has it, among the new ones as among the old.
    if (!place.unit.isEmpty() && std::count_if(outer.begin(), outer.end(), named) == 1) {
        unit = *std::find_if(outer.begin(), outer.end(), named);
        same = true;
    }
    // Index 4 among 3 new units gives min(4, 2) = 2, the last one.
    if (!unit)
        unit = outer[size_t(std::min<int>(place.index, int(outer.size()) - 1))];
    // In a unit found only by position, an equal inner name would belong to a different entry.
    if (same && !place.inner.isEmpty()) {
        for (QWidget *w : unit->findChildren<QWidget *>(place.inner)) {
            if (takesFocus(w))
                return w;
        }
    }
    if (takesFocus(unit))
        return unit;
    const std::vector<QWidget *> inside = tabStopsUnder(unit, false);
    const auto first = std::find_if(inside.begin(), inside.end(), [](QWidget *w) { return w->isEnabled(); });
    return first != inside.end() ? *first : nullptr;
}

} // namespace

KeptFocus keepFocus(const std::vector<QWidget *> &units)
{
    KeptFocus kept;
    if (units.empty() || !units.front())
        return kept;
    const std::vector<QWidget *> outer = outerOf(units);
    // The window's own focus widget: while another window (a browser, a file dialog) is in front,
    // the application has none, and the window still knows where its focus will be.
    QWidget *focus = units.front()->window()->focusWidget();
    kept.place = placeOf(focus, outer);
    if (kept.kept())
        kept.ring = focusRingHeld(focus);
    // Gathered even when the focus is in none of the units, as while a dialog holds it.
    if (Navigator *navigator = Navigator::of(units.front())) {
        for (ModalRoute *route : navigator->modalRoutes()) {
            const FocusPlace place = placeOf(route->focusBefore(), outer);
            if (place.index >= 0)
                kept.returns.push_back({route, place, route->ringBefore()});
        }
        for (QWidget *page : navigator->pushedPages()) {
            const FocusPlace place = placeOf(navigator->focusBefore(page), outer);
            if (place.index >= 0)
                kept.returns.push_back({nullptr, place, navigator->ringBefore(page), page});
        }
    }
    return kept;
}

bool restoreFocus(const KeptFocus &kept, const std::vector<QWidget *> &units)
{
    const std::vector<QWidget *> outer = outerOf(units);
    Navigator *navigator = outer.empty() ? nullptr : Navigator::of(outer.front());
    // The pointers clear themselves when a route or page is deleted in between; such an entry is
    // skipped.
    for (const KeptFocus::Return &back : kept.returns) {
        QWidget *target = widgetAt(back.place, outer);
        if (target && back.route)
            back.route->setFocusBefore(target, back.ring);
        else if (target && back.page && navigator)
            navigator->setFocusBefore(back.page, target, back.ring);
    }
    QWidget *target = kept.kept() ? widgetAt(kept.place, outer) : nullptr;
    if (!target)
        return false;
    giveFocus(target, kept.ring);
    // Asks the window, not the application, so it also holds while the window is inactive.
    return target->window()->focusWidget() == target;
}

void retire(QWidget *widget)
{
    if (!widget)
        return;
    // Hiding moves the focus off the widget, so keepFocus has to come before this.
    widget->hide();
    widget->setParent(nullptr);
    // Without a parent nothing else would free it.
    widget->deleteLater();
}

} // namespace vx
