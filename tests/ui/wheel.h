// A mouse wheel turned in a test as the window system turns it.
#pragma once

#include <QApplication>
#include <QWheelEvent>
#include <QWidget>
#include <QtTest/qtestspontaneevent.h>

namespace vx::test {

// One notch of a mouse wheel turned towards the user over the middle of `target`, delivered as
// the window system delivers it (so it travels on to the parents when the target leaves it).
inline void wheelDownOver(QWidget *target)
{
    const QPointF at = QRectF(target->rect()).center();
    QWheelEvent wheel(at, target->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&wheel);
    // Not sendEvent, which would make it a synthetic event again (those do not travel on).
    QApplication::instance()->notify(target, &wheel);
}

} // namespace vx::test
