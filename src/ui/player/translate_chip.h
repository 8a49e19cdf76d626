// The translate chip: a small rounded chip with a sign (or a busy indicator) and a short text,
// in the controls' top row and floating over the video. Its width follows its text and it never
// shrinks below that. Refreshed from the status model on each change.
// Thread contract: UI thread only.
#pragma once

#include "src/ui/player/painted_face.h"
#include "src/ui/player/player_status.h"

#include <QAbstractButton>
#include <QPointer>

namespace vx {

class BusyIndicator;

inline constexpr int kChipHeight = 32;
inline constexpr int kChipSign = 18;

class TranslateChip : public QAbstractButton {
    Q_OBJECT
public:
    explicit TranslateChip(PlayerStatusModel *model, QWidget *parent = nullptr);

    void refresh();
    const std::optional<TranslateChipContent> &content() const { return _content; }
    BusyIndicator *busyIndicator() const { return _busy; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPointer<PlayerStatusModel> _model;
    std::optional<TranslateChipContent> _content;
    BusyIndicator *_busy;
    PaintedFace _face;
    mutable QString _measuredText;
    mutable QString _measuredFont;
    mutable int _textWidth = 0;
};

} // namespace vx
