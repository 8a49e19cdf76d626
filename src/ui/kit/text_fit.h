// Measuring text against the room a label has. Thread contract: UI thread only.
#pragma once

#include <QFontMetricsF>
#include <QString>

namespace vx {

// The widest run of `text` that a line may not be broken inside (a word, or a CJK character),
// in `metrics`: the least width a wrapping label needs to show it uncut.
qreal widestUnbreakable(const QString &text, const QFontMetricsF &metrics);

// The width a short wrapping label (a row's name) is given: its whole text on one line when that
// fits within `bound`, else `bound`, and never less than its widest unbreakable run. A label in a
// script without spaces may break between any two characters; measured by its longest run only,
// it would stand one character to a line.
qreal labelWidthWithin(const QString &text, const QFontMetricsF &metrics, qreal bound);

} // namespace vx
