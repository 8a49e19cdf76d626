/*
 * Shows a notice in a host and keeps hold of it until it closes, so it can be closed at any
 * moment: a close() that comes before the notice is visible only sets `_closePending`, and the
 * becameVisible handler carries it out.
 */
#include "src/ui/player/resume_snack.h"

#include "src/i18n/ui_text.h"

namespace vx {

QString resumeSnackText(double positionSeconds)
{
    return UiText::resumedFrom(UiText::_clock(positionSeconds));
}

void ResumeSnack::show(const QString &text, std::function<bool()> mayRun, std::function<void()> startOver,
                       NoticeHost *host)
{
    _visible = false;
    _closePending = false;
    NoticeHost *target = host ? host : _nearest.data();
    if (!target)
        return;
    // `mayRun` is asked at the press, not when the notice is shown, and an empty one counts as no.
    auto action = [mayRun = std::move(mayRun), startOver = std::move(startOver)] {
        if (mayRun && mayRun() && startOver)
            startOver();
    };
    std::shared_ptr<ShownNotice> notice = target->showNotice(text, UiText::startOver(), std::move(action));
    _current = notice;
    _messenger = target;
    if (!notice)
        return;
    ShownNotice *raw = notice.get();
    // A replaced notice can still signal, so both handlers compare their own pointer with
    // `_current`.
    QObject::connect(raw, &ShownNotice::becameVisible, &_context, [this, raw] {
        if (_current.get() != raw)
            return;
        _visible = true;
        if (_closePending) {
            _closePending = false;
            std::shared_ptr<ShownNotice> closing = std::move(_current);
            closing->close();
        }
    });
    QObject::connect(raw, &ShownNotice::closed, &_context, [this, raw] {
        if (_current.get() == raw)
            _current.reset();
    });
}

void ResumeSnack::close()
{
    if (!_current)
        return;
    if (!_messenger) {
        _current.reset();
        return;
    }
    if (_visible) {
        // Moved out first, so the notice stays alive through close() while `_current` is already
        // empty.
        std::shared_ptr<ShownNotice> closing = std::move(_current);
        closing->close();
        return;
    }
    _closePending = true;
}

} // namespace vx
