// Where the pieces of one line of text stand across once it is laid out in a paragraph of a given
// direction, as painting lays it out: for checks of what a right-to-left interface shows first.
#pragma once

#include <QFont>
#include <QString>
#include <QStringList>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <vector>

namespace vx::test {

// The left edge of each piece (found by its first occurrence in `text`), in the order given; -1
// for a piece that is not in the text.
inline std::vector<double> leftEdges(const QString &text, const QStringList &pieces, Qt::LayoutDirection direction,
                                     const QFont &font = QFont())
{
    QTextLayout layout(text, font);
    QTextOption option;
    option.setTextDirection(direction);
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(1e6);
    layout.endLayout();
    std::vector<double> edges;
    for (const QString &piece : pieces) {
        const qsizetype at = text.indexOf(piece);
        if (at < 0) {
            edges.push_back(-1);
            continue;
        }
        double left = 1e9;
        for (qsizetype i = at; i < at + piece.size(); ++i)
            left = std::min({left, line.cursorToX(int(i), QTextLine::Leading), line.cursorToX(int(i), QTextLine::Trailing)});
        edges.push_back(left);
    }
    return edges;
}

// Whether the pieces stand left to right in the order given.
inline bool readsInOrder(const QString &text, const QStringList &pieces, Qt::LayoutDirection direction)
{
    const std::vector<double> edges = leftEdges(text, pieces, direction);
    return std::find(edges.begin(), edges.end(), -1.0) == edges.end() && std::is_sorted(edges.begin(), edges.end())
        && std::adjacent_find(edges.begin(), edges.end()) == edges.end();
}

} // namespace vx::test
