// The fading wrapper of the player's controls: shows its child at full or no opacity, animating
// the change over 180 ms. While hidden, pointer input passes through it to whatever lies below
// (the picture's gestures); the child stays in the widget and accessibility tree, and its
// animations are told to rest (outOfSightChanged) so nobody repaints what cannot be seen.
// Thread contract: UI thread only.
#pragma once

#include <QPointer>
#include <QWidget>

class QGraphicsOpacityEffect;
class QPropertyAnimation;

namespace vx {

inline constexpr int kControlsFadeMs = 180;

class ControlsFade : public QWidget {
    Q_OBJECT
public:
    // Takes `child` over and keeps it covering the whole wrapper.
    explicit ControlsFade(QWidget *child, QWidget *parent = nullptr);

    void setShown(bool shown);
    bool shown() const { return _shown; }
    // The child's opacity now (0..1), mid-fade included.
    double opacity() const;
    // The opacity the current fade ends at.
    double targetOpacity() const { return _shown ? 1.0 : 0.0; }
    QWidget *child() const { return _child; }
    // True once a fade-out has ended (nothing of the controls shows), false from the moment they
    // start to show again: what animates inside them may rest meanwhile.
    bool outOfSight() const { return _outOfSight; }

signals:
    void outOfSightChanged(bool outOfSight);
    // The controls start to show (true) or to fade out (false).
    void shownChanged(bool shown);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QPointer<QWidget> _child;
    QGraphicsOpacityEffect *_effect;
    QPropertyAnimation *_fade;
    bool _shown = true;
    bool _outOfSight = false;
};

} // namespace vx
