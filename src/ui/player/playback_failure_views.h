// What the video layer shows when playback fails: the banner near the top of the video (a red
// box with the message and a close button) and, while the picture cannot be decoded and the
// controls are hidden, the notice that sound and translation go on without it. Both refresh from
// the status model on each change; the notice takes no pointer input.
// Thread contract: UI thread only.
#pragma once

#include "src/ui/player/player_status.h"

#include <QPointer>
#include <QWidget>

class QLabel;
class QToolButton;

namespace vx {

class StatusIconView;

// The banner's alarm red, its distance below the top of the safe area and from the sides.
inline const QColor kBannerColor{185, 28, 28, 230};
inline constexpr int kBannerTop = 56;
inline constexpr int kBannerSideMargin = 16;
// The notice's hint wraps at this width.
inline constexpr int kUndecodableHintWidth = 420;
inline constexpr int kUndecodableTitleWidth = 560;

// Sizes a word-wrapped label to its text, at most `maxWidth` wide.
void fitWrapped(QLabel *label, int maxWidth);

class FailureBanner : public QWidget {
    Q_OBJECT
public:
    explicit FailureBanner(PlayerStatusModel *model, QWidget *parent = nullptr);
    void refresh();
    // Centres the banner near the top of `area` (the video area in the parent's coordinates).
    void place(const QRect &area);
    QLabel *textLabel() const { return _text; }
    QToolButton *closeButton() const { return _close; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPointer<PlayerStatusModel> _model;
    QLabel *_text;
    QToolButton *_close;
};

class UndecodableNotice : public QWidget {
    Q_OBJECT
public:
    explicit UndecodableNotice(PlayerStatusModel *model, QWidget *parent = nullptr);
    void refresh();
    // Centred horizontally, above the middle of `area` by 35 % of its half-height.
    void place(const QRect &area);
    QLabel *titleLabel() const { return _title; }
    QLabel *hintLabel() const { return _hint; }

private:
    QPointer<PlayerStatusModel> _model;
    StatusIconView *_icon;
    QLabel *_title;
    QLabel *_hint;
};

} // namespace vx
