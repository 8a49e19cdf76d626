/*
 * Measures text piece by piece between Qt's line-break positions.
 */
#include "src/ui/kit/text_fit.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace vx {

qreal widestUnbreakable(const QString &text, const QFontMetricsF &metrics)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Line, text);
    qreal widest = 0;
    qsizetype start = 0;
    while (finder.toNextBoundary() >= 0) {
        const qsizetype end = finder.position();
        // A piece keeps its trailing space ("ab cd" gives "ab " and "cd"), which trimming leaves
        // out.
        widest = std::max(widest, metrics.horizontalAdvance(text.mid(start, end - start).trimmed()));
        start = end;
        if (end >= text.size())
            break;
    }
    return widest;
}

qreal labelWidthWithin(const QString &text, const QFontMetricsF &metrics, qreal bound)
{
    // Text 200, bound 120: a widest run of 40 gives 120, one of 150 gives 150.
    return std::max(widestUnbreakable(text, metrics), std::min(metrics.horizontalAdvance(text), bound));
}

} // namespace vx
