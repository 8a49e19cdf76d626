// The caption panel's status line: the caption status or how far ready captions run ahead of the
// playhead (small, at most two lines, red for a failure), and the whole-video button when it is
// offered. Nothing at all when it has neither. Refreshed from the status model on each change,
// which the screen makes on every position report.
// Thread contract: UI thread only.
#pragma once

#include "src/ui/player/player_status.h"

#include <QPointer>
#include <QWidget>

class QPushButton;

namespace vx {

// Text laid out on at most `maxLines` lines, the last one cut with an ellipsis.
class ClampedText : public QWidget {
    Q_OBJECT
public:
    explicit ClampedText(int maxLines, QWidget *parent = nullptr);
    void setText(const QString &text);
    void setColor(const QColor &color);
    const QString &text() const { return _text; }
    // The lines as painted at the current width.
    QStringList visibleLines() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QStringList linesAt(int width) const;

    int _maxLines;
    QString _text;
    QColor _color;
};

class PlayerStatusLine : public QWidget {
    Q_OBJECT
public:
    explicit PlayerStatusLine(PlayerStatusModel *model, QWidget *parent = nullptr);

    void refresh();
    const StatusLineContent &content() const { return _content; }
    ClampedText *textView() const { return _text; }
    QPushButton *actionButton() const { return _button; }

protected:
    void changeEvent(QEvent *event) override;

private:
    QPointer<PlayerStatusModel> _model;
    StatusLineContent _content;
    ClampedText *_text;
    QPushButton *_button;
};

} // namespace vx
