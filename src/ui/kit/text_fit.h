// Measuring text against the room a label has. Thread contract: UI thread only.
#pragma once

#include <QFontMetricsF>
#include <QString>

namespace vx {

// The widest run of `text` that a line may not be broken inside (a word, or a CJK character),
// in `metrics`: the least width a wrapping label needs to show it uncut.
qreal widestUnbreakable(const QString &text, const QFontMetricsF &metrics);

} // namespace vx
