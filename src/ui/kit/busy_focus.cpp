#include "src/ui/kit/busy_focus.h"

#include "src/ui/kit/focus_ring.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QWidget>

#include <utility>

namespace vx {

namespace {

// Lies over the busy control and holds its focus: no stop of Tab's, never clicked, and the keys
// that press a control go nowhere. Every other key goes on up, as from the control itself.
class FocusStandIn final : public QWidget {
public:
    explicit FocusStandIn(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("vxBusyFocus"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // A policy all the same: without one it could not take its place in the focus chain.
        setFocusPolicy(Qt::ClickFocus);
    }

    // Hands the focus to the next stop, as disabling the control would have.
    void handOn() { focusNextPrevChild(true); }

protected:
    void keyPressEvent(QKeyEvent *event) override { event->setAccepted(presses(event)); }
    void keyReleaseEvent(QKeyEvent *event) override { event->setAccepted(presses(event)); }

private:
    static bool presses(const QKeyEvent *event)
    {
        return event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space;
    }
};

bool byTheUser(Qt::FocusReason reason)
{
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::MouseFocusReason
        || reason == Qt::ShortcutFocusReason;
}

} // namespace

class BusyFocusKeeper final : public QObject {
public:
    BusyFocusKeeper(QWidget *control, QWidget *focus)
        : QObject(control->parentWidget())
        , _control(control)
        , _focus(focus)
        , _ring(focusRingHeld(focus))
        , _standIn(new FocusStandIn(control->parentWidget()))
    {
        // The ring follows the shape the control paints.
        for (const char *shape : {kFocusRadiusProperty, kFocusInsetProperty})
            _standIn->setProperty(shape, focus->property(shape));
        place();
        _standIn->show();
        _standIn->raise();
        // Tab from the stand-in goes where Tab from the control would.
        QWidget::setTabOrder(focus, _standIn);
        control->installEventFilter(this);
        focus->installEventFilter(this);
        qApp->installEventFilter(this);
        giveFocus(_standIn, _ring);
    }

    ~BusyFocusKeeper() override { delete _standIn; }

    void release()
    {
        if (std::exchange(_released, true))
            return;
        // After what is already queued: a dialog that closed has its own moves of the focus
        // waiting (the window's return, a screen taking its keys back), and the focus goes back
        // to the control after them, not before them to be taken away again.
        QMetaObject::invokeMethod(this, &BusyFocusKeeper::giveBack, Qt::QueuedConnection);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::FocusIn:
            // The user put the focus somewhere else meanwhile: it stays there. A focus the window
            // or a screen moved (a dialog closing, the window coming back) is not the user's.
            if (watched != _standIn && watched->isWidgetType() && _standIn
                && static_cast<QWidget *>(watched)->window() == _standIn->window()
                && byTheUser(static_cast<QFocusEvent *>(event)->reason()))
                _moved = true;
            break;
        case QEvent::Move:
        case QEvent::Resize:
            if (watched == _control || watched == _focus)
                place();
            break;
        default:
            break;
        }
        return false;
    }

private:
    void place()
    {
        if (_standIn && _focus && _standIn->parentWidget())
            _standIn->setGeometry(QRect(_focus->mapTo(_standIn->parentWidget(), QPoint(0, 0)), _focus->size()));
    }

    bool standInHolds() const { return _standIn && _standIn->window()->focusWidget() == _standIn; }

    void giveBack()
    {
        // Still on the stand-in, the focus was never the user's to move: the Tabs went round a
        // dialog the work opened, which gave it back as it closed.
        if ((!_moved || standInHolds()) && _focus && _focus->isEnabled())
            giveFocus(_focus, _ring);
        // The control cannot take it (still disabled, hidden): the focus moves on.
        if (standInHolds())
            _standIn->handOn();
        deleteLater();
    }

    QPointer<QWidget> _control;
    QPointer<QWidget> _focus;
    bool _ring;
    QPointer<FocusStandIn> _standIn;
    bool _moved = false;
    bool _released = false;
};

BusyFocus::BusyFocus(QWidget *control)
{
    if (!control || !control->parentWidget())
        return;
    QWidget *focus = control->window()->focusWidget();
    if (focus && (focus == control || control->isAncestorOf(focus)))
        _keeper = new BusyFocusKeeper(control, focus);
}

BusyFocus::~BusyFocus()
{
    release();
}

void BusyFocus::release()
{
    if (_keeper)
        _keeper->release();
}

} // namespace vx
