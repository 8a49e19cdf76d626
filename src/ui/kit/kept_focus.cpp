#include "src/ui/kit/kept_focus.h"

#include "src/ui/kit/focus_ring.h"

#include <QApplication>
#include <QWidget>

#include <algorithm>

namespace vx {

namespace {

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
    for (QWidget *w = root->nextInFocusChain(); w && w != root; w = w->nextInFocusChain()) {
        if (!root->isAncestorOf(w) || !(w->focusPolicy() & Qt::TabFocus))
            continue;
        if (reachableOnly && !(w->isVisible() && w->isEnabled()))
            continue;
        stops.push_back(w);
    }
    return stops;
}

KeptFocus keepFocus(const std::vector<QWidget *> &units)
{
    KeptFocus kept;
    if (units.empty() || !units.front())
        return kept;
    // The window's own focus widget: while another window (a browser, a file dialog) is in front,
    // the application has none, and the window still knows where its focus will be.
    QWidget *focus = units.front()->window()->focusWidget();
    if (!focus)
        return kept;
    const std::vector<QWidget *> outer = outerOf(units);
    for (size_t i = 0; i < outer.size(); ++i) {
        QWidget *unit = outer[i];
        if (unit != focus && !unit->isAncestorOf(focus))
            continue;
        kept.index = int(i);
        const QString name = unit->objectName();
        const bool unique = !name.isEmpty()
            && std::count_if(outer.begin(), outer.end(), [&](QWidget *w) { return w->objectName() == name; }) == 1;
        if (unique)
            kept.unit = name;
        if (focus != unit)
            kept.inner = focus->objectName();
        kept.ring = focusRingHeld(focus);
        return kept;
    }
    return kept;
}

bool restoreFocus(const KeptFocus &kept, const std::vector<QWidget *> &units)
{
    if (!kept.kept())
        return false;
    const std::vector<QWidget *> outer = outerOf(units);
    if (outer.empty())
        return false;
    QWidget *unit = nullptr;
    bool same = false;
    const auto named = [&](QWidget *w) { return w->objectName() == kept.unit; };
    // A name tells the unit only when one unit has it, among the new ones as among the old.
    if (!kept.unit.isEmpty() && std::count_if(outer.begin(), outer.end(), named) == 1) {
        unit = *std::find_if(outer.begin(), outer.end(), named);
        same = true;
    }
    if (!unit)
        unit = outer[size_t(std::min<int>(kept.index, int(outer.size()) - 1))];
    QWidget *target = nullptr;
    if (same && !kept.inner.isEmpty()) {
        for (QWidget *w : unit->findChildren<QWidget *>(kept.inner)) {
            if (takesFocus(w)) {
                target = w;
                break;
            }
        }
    }
    if (!target && takesFocus(unit))
        target = unit;
    if (!target) {
        const std::vector<QWidget *> inside = tabStopsUnder(unit, false);
        const auto first = std::find_if(inside.begin(), inside.end(), [](QWidget *w) { return w->isEnabled(); });
        if (first != inside.end())
            target = *first;
    }
    if (!target)
        return false;
    giveFocus(target, kept.ring);
    return target->window()->focusWidget() == target;
}

void retire(QWidget *widget)
{
    if (!widget)
        return;
    widget->hide();
    widget->setParent(nullptr);
    widget->deleteLater();
}

} // namespace vx
