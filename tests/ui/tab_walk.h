// Walks a screen with Tab as a keyboard user does, tells which controls a click reaches there,
// and whether the focus ring shows on the screen where the focus is.
#pragma once

#include "src/ui/kit/focus_ring.h"
#include "src/ui/kit/theme.h"
#include "tests/support/run_task.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace vx::test {

// Presses Tab (Shift+Tab when `forward` is false) on whatever holds the focus of `window` until
// the focus comes back to where the first press left it: the stops, in order. Gives up after
// `limit` presses (the last entry is then the one it stopped on).
inline std::vector<QWidget *> tabStops(QWidget *window, bool forward = true, int limit = 150)
{
    std::vector<QWidget *> stops;
    for (int i = 0; i < limit; ++i) {
        QWidget *at = window->focusWidget() ? window->focusWidget() : window;
        QTest::keyClick(at, Qt::Key_Tab, forward ? Qt::NoModifier : Qt::ShiftModifier);
        QWidget *now = window->focusWidget();
        if (!stops.empty() && now == stops.front())
            return stops;
        stops.push_back(now);
    }
    return stops;
}

// Presses Tab until `target` has the focus; false when it never does.
inline bool tabTo(QWidget *window, QWidget *target, int limit = 150)
{
    for (int i = 0; i < limit && window->focusWidget() != target; ++i)
        QTest::keyClick(window->focusWidget() ? window->focusWidget() : window, Qt::Key_Tab);
    return window->focusWidget() == target;
}

// Whether `w` is a control a user acts on: a button, drop-down, slider (the seek bar among them),
// text field, list, or whatever shows the pointing hand (cards, rows, pills).
inline bool isControl(const QWidget *w)
{
    return qobject_cast<const QAbstractButton *>(w) || qobject_cast<const QComboBox *>(w) || w->inherits("vx::SeekBar")
        || qobject_cast<const QAbstractSlider *>(w) || qobject_cast<const QLineEdit *>(w)
        || qobject_cast<const QAbstractItemView *>(w)
        || (w->testAttribute(Qt::WA_SetCursor) && w->cursor().shape() == Qt::PointingHandCursor);
}

// The controls under `scope` that a click acts on: the visible, enabled ones.
inline std::vector<QWidget *> clickableControls(QWidget *scope)
{
    std::vector<QWidget *> found;
    for (QWidget *w : scope->findChildren<QWidget *>()) {
        if (!w->isVisible() || !w->isEnabled() || w->window() != scope->window())
            continue;
        if (isControl(w))
            found.push_back(w);
    }
    return found;
}

inline bool nearColour(QColor a, QColor b, int tolerance = 40)
{
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) <= tolerance;
}

// Whether the window shows the accent ring on `stop`: the pixel just inside the top edge of the
// shape the ring follows, read from the window's own image (so a fade or a cover over the stop
// counts), is the accent. Waits for a fade-in to end.
inline bool showsFocusRing(QWidget *stop)
{
    if (!stop || !focusRingShown(stop))
        return false;
    const QMargins inset = stop->property(kFocusInsetProperty).value<QMargins>();
    const QPoint probe(inset.left() + (stop->width() - inset.left() - inset.right()) / 2, inset.top() + 1);
    QWidget *window = stop->window();
    const QPoint at = stop->mapTo(window, probe);
    const QColor accent = currentTheme().roles().primary;
    return waitUntil(
        [&] { return nearColour(window->grab(QRect(at, QSize(1, 1))).toImage().pixelColor(0, 0), accent); },
        std::chrono::seconds(10));
}

} // namespace vx::test
