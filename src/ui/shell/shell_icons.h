// The signs of the shell's entries and buttons, drawn with the painter on a 24-unit grid so that
// they look the same on every machine (no icon theme is assumed).
// Thread contract: UI thread only.
#pragma once

#include <QColor>
#include <QIcon>
#include <QRectF>

class QPainter;

namespace vx {

enum class ShellIcon { folder, library, tasks, account, settings, upload, play, close, pause, resume };

void paintShellIcon(QPainter &painter, const QRectF &box, ShellIcon icon, const QColor &color);
// The sign as an icon of `side` pixels, for buttons and menu entries.
QIcon shellIcon(ShellIcon icon, const QColor &color, int side = 24);

} // namespace vx
