// Finds the texts a laid-out widget tree cuts: a label narrower than its text (or, when it wraps,
// than a piece of its text that cannot be broken), a label lower than its wrapped lines, and a
// push button narrower than its text. Run it over a tree after the layout settled, per language.
#pragma once

#include <QAbstractButton>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QWidget>

#include <algorithm>

namespace vx::test {

// The widest run of `text` that a line may not be broken inside.
inline int widestUnbreakable(const QString &text, const QFontMetrics &metrics)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Line, text);
    int widest = 0;
    qsizetype start = 0;
    while (finder.toNextBoundary() >= 0) {
        const qsizetype end = finder.position();
        widest = std::max(widest, metrics.horizontalAdvance(text.mid(start, end - start).trimmed()));
        start = end;
        if (end >= text.size())
            break;
    }
    return widest;
}

// The lines a plain-text label shows its text on at its present width (one for a label that does
// not wrap).
inline QStringList shownLines(const QLabel *label)
{
    const QString text = label->text();
    if (!label->wordWrap())
        return {text};
    const int room = label->contentsRect().width() - 2 * label->margin() - 2 * std::max(0, label->indent());
    QTextLayout layout(text, label->font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(room);
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

// "label text (why)" for every text under `root` that is cut; empty when all fit.
inline QStringList cutTexts(QWidget *root)
{
    QStringList cut;
    QList<QWidget *> widgets = root->findChildren<QWidget *>();
    for (QWidget *widget : widgets) {
        if (!widget->isVisibleTo(root) || widget->width() <= 0)
            continue;
        if (auto *label = qobject_cast<QLabel *>(widget)) {
            const QString text = label->text();
            if (text.isEmpty() || label->textFormat() == Qt::RichText || Qt::mightBeRichText(text))
                continue;
            const QFontMetrics metrics(label->font());
            const int room = label->contentsRect().width() - 2 * label->margin() - 2 * std::max(0, label->indent());
            if (label->wordWrap()) {
                if (widestUnbreakable(text, metrics) > room)
                    cut << text + QStringLiteral(" (a word is wider than %1)").arg(room);
                else if (label->heightForWidth(label->width()) > label->height())
                    cut << text + QStringLiteral(" (lines lower than %1)").arg(label->height());
            } else if (metrics.horizontalAdvance(text) > room) {
                cut << text + QStringLiteral(" (wider than %1)").arg(room);
            }
        } else if (auto *button = qobject_cast<QPushButton *>(widget)) {
            const QString text = button->text();
            if (text.isEmpty() || text.contains(u'\n'))
                continue;
            if (button->minimumSizeHint().width() > button->width() && button->sizeHint().width() > button->width())
                cut << text + QStringLiteral(" (button narrower than %1)").arg(button->sizeHint().width());
        }
    }
    return cut;
}

} // namespace vx::test
