// The player's timeline: a thin rounded track with the played part, a thumb, and spans over the
// windows whose captions are ready (bright) or being made (pulsing). Click or drag to seek;
// hovering shows a bubble with the time and caption state under the pointer.
// UI thread only.
#pragma once

#include "src/ui/player/seek_marks.h"

#include <QColor>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace vx {

inline constexpr int kSeekBarHeight = 32;
inline constexpr int kSeekPulseMs = 1600; // each way

class SeekHoverBubble;

class SeekBar : public QWidget {
    Q_OBJECT
public:
    using Seek = std::function<void(std::chrono::microseconds)>;
    using Changing = std::function<void(std::optional<std::chrono::microseconds>)>;
    using HoverLabel = std::function<QString(std::chrono::microseconds)>;

    explicit SeekBar(QWidget *parent = nullptr);
    ~SeekBar() override;

    void setPosition(std::chrono::microseconds position);
    void setDuration(std::chrono::microseconds duration); // 0 or less: not known
    void setMarks(std::vector<SegmentMark> marks);
    void setSeek(Seek seek) { _seek = std::move(seek); }
    void setChanging(Changing changing) { _changing = std::move(changing); }
    // None: no bubble.
    void setHoverLabel(HoverLabel label);
    void setAccentColor(QColor accent);
    // The platform's request to disable animations; Qt has no way to ask, so the owner tells.
    void setReducedMotion(bool reduced);
    // While nothing of the bar can be seen (the controls faded out), the pulse rests.
    void setOutOfSight(bool outOfSight);
    // The controls holding the bar show (true) or start to fade out (false). The hover bubble
    // stands on the window, above the controls, so it leaves with them at once rather than stay
    // on the picture while the pointer rests where the bar was; it comes back with them.
    void setControlsShown(bool shown);

    QSize sizeHint() const override { return {240, kSeekBarHeight}; }

    // What the painter draws now; for tests and the controls.
    struct Span {
        double start = 0; // fractions of the duration
        double end = 0;
        bool ready = false;
        friend bool operator==(const Span &, const Span &) = default;
    };
    const std::vector<Span> &spans() const { return _spans; }
    double playedFraction() const;
    double thickness() const;
    bool dragging() const { return _dragFraction.has_value(); }
    bool pulsing() const;
    QColor pendingColor() const;
    // The bubble's place in the bar's coordinates; empty when none shows.
    QRect hoverBubbleRect() const;
    QString hoverBubbleText() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void rebuild();
    void placeBubble();
    int64_t durationMs() const;
    std::chrono::microseconds _at(double fraction) const;
    void _update(double x);
    void _end();

    std::chrono::microseconds _position{0};
    std::chrono::microseconds _duration{0};
    std::vector<SegmentMark> _marks;
    std::vector<Span> _spans;
    Seek _seek;
    Changing _changing;
    HoverLabel _hoverLabel;
    QColor _accent;
    bool _reducedMotion = false;
    bool _outOfSight = false;
    bool _controlsShown = true;

    std::optional<double> _dragFraction;
    bool _hovering = false;
    std::optional<double> _hoverX;
    QVariantAnimation _pulse;
    double _pulseValue = 0;
    QPointer<SeekHoverBubble> _bubble;
};

} // namespace vx
