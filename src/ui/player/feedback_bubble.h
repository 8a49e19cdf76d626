// The feedback bubble over the video: the previewed position while seeking, or a short flash
// (volume, captions on or off, a seek) with an optional second line. It takes no pointer input.
// Refreshed from the status model on each change.
// Thread contract: UI thread only.
#pragma once

#include "src/ui/player/player_status.h"

#include <QPointer>
#include <QWidget>

class QLabel;

namespace vx {

class StatusIconView;

inline constexpr int kBubbleRadius = 12;
inline constexpr int kBubbleDetailWidth = 520;

class FeedbackBubble : public QWidget {
    Q_OBJECT
public:
    explicit FeedbackBubble(PlayerStatusModel *model, QWidget *parent = nullptr);

    void refresh();
    const std::optional<FeedbackBubbleContent> &content() const { return _content; }
    QLabel *textLabel() const { return _text; }
    QLabel *detailLabel() const { return _detail; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QPointer<PlayerStatusModel> _model;
    std::optional<FeedbackBubbleContent> _content;
    StatusIconView *_sign;
    QLabel *_text;
    QLabel *_detail;
};

} // namespace vx
