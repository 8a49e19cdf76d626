#include "src/ui/player/controls_fade.h"

#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>

namespace vx {

ControlsFade::ControlsFade(QWidget *child, QWidget *parent)
    : QWidget(parent), _child(child), _effect(new QGraphicsOpacityEffect(this)), _fade(new QPropertyAnimation(this))
{
    setAttribute(Qt::WA_NoSystemBackground);
    if (_child) {
        _child->setParent(this);
        _child->setGeometry(rect());
        _child->show();
        _effect->setOpacity(1.0);
        // Drawn through the effect only while it is not fully opaque: an opaque effect would
        // still send every frame of the controls through an offscreen copy.
        _effect->setEnabled(false);
        _child->setGraphicsEffect(_effect);
    }
    _fade->setTargetObject(_effect);
    _fade->setPropertyName("opacity");
    _fade->setDuration(kControlsFadeMs);
    connect(_fade, &QPropertyAnimation::finished, this, [this] {
        if (_shown && _effect)
            _effect->setEnabled(false);
        // Transparent, not hidden: an animation inside would still repaint the picture beneath
        // it every frame.
        if (!_shown && !_outOfSight) {
            _outOfSight = true;
            emit outOfSightChanged(true);
        }
    });
}

void ControlsFade::setShown(bool shown)
{
    if (shown == _shown)
        return;
    _shown = shown;
    // Hidden, the wrapper and everything in it are skipped when the window looks for the widget
    // under the pointer, so clicks and drags reach the picture.
    setAttribute(Qt::WA_TransparentForMouseEvents, !shown);
    if (shown && _outOfSight) {
        _outOfSight = false;
        emit outOfSightChanged(false);
    }
    emit shownChanged(shown);
    if (!_child)
        return;
    const double from = _effect->isEnabled() ? _effect->opacity() : 1.0;
    _fade->stop();
    _effect->setOpacity(from);
    _effect->setEnabled(true);
    _fade->setStartValue(from);
    _fade->setEndValue(targetOpacity());
    _fade->start();
}

double ControlsFade::opacity() const
{
    if (!_child)
        return targetOpacity();
    return _effect->isEnabled() ? _effect->opacity() : 1.0;
}

void ControlsFade::resizeEvent(QResizeEvent *)
{
    if (_child)
        _child->setGeometry(rect());
}

} // namespace vx
